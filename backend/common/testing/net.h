// Loopback sockets for tests that play a client or a server by hand:
// DialLoopback (or ConnectLoopback, with a socket made earlier) connects,
// ListenLoopback listens, ClosedPort holds a port where connections are
// refused. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace common::testing {

// ConnectLoopback connects fd, a TCP socket made earlier (say, before a
// test uses up the descriptors), to 127.0.0.1:port, as DialLoopback does.
inline bool ConnectLoopback(int fd, std::uint16_t port, std::chrono::milliseconds readTimeout = {}) {
  if (fd < 0) return false;
  if (readTimeout.count() > 0) {
    timeval tv{static_cast<time_t>(readTimeout.count() / 1000),
               static_cast<suseconds_t>(readTimeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// DialLoopback connects a new socket to 127.0.0.1:port; every read on it
// gives up after readTimeout (zero: never). The socket is the caller's to
// close, also when connected comes back false.
inline int DialLoopback(std::uint16_t port, bool& connected, std::chrono::milliseconds readTimeout = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connected = ConnectLoopback(fd, port, readTimeout);
  return fd;
}

// ListenLoopback listens on 127.0.0.1, or ::1 with v6, at port (0: a free
// one), with SO_REUSEADDR when reuse is set, and sets bound to the port it
// has. It gives -1 when that failed; the socket is the caller's to close.
inline int ListenLoopback(bool v6, std::uint16_t port, bool reuse, int& bound) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// ClosedPort is a port of 127.0.0.1 where connections are refused for as
// long as it lives: a socket bound there without listening, so no other
// program (another test running at the same time) can start listening on
// the number meanwhile, as it could on a port merely found free. Port() is
// 0 when no port could be bound.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace common::testing
