// DialLoopback: a blocking TCP connection to 127.0.0.1, for tests that play
// a client by hand. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace common::testing {

// DialLoopback connects a new socket to 127.0.0.1:port; every read on it
// gives up after readTimeout (zero: never). The socket is the caller's to
// close, also when connected comes back false.
inline int DialLoopback(std::uint16_t port, bool& connected, std::chrono::milliseconds readTimeout = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (readTimeout.count() > 0) {
    timeval tv{static_cast<time_t>(readTimeout.count() / 1000),
               static_cast<suseconds_t>(readTimeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  return fd;
}

}  // namespace common::testing
