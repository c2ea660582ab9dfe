// The one-request HTTP client of the shell.
#include "backend/backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto ConnectTimeout = std::chrono::seconds(2);
constexpr timeval IOTimeout{3, 0};
constexpr std::size_t ReplyBytes = 16;

// socketFD closes its descriptor when it goes.
struct socketFD {
  int fd = -1;
  ~socketFD() {
    if (fd >= 0) ::close(fd);
  }
};

// connectWithin connects fd (non-blocking) to addr within timeout; 0 or
// the error number.
int connectWithin(int fd, const sockaddr_in& addr, Clock::duration timeout) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// ioError is the error of a failed send or receive; a time-out set with
// SO_SNDTIMEO or SO_RCVTIMEO shows as EAGAIN and is reported as one.
int ioError() { return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno; }

// exchange does everything after the port is known; 0 or the error number.
int exchange(std::uint16_t port, std::string_view path, std::string_view body) {
  socketFD s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (int err = connectWithin(s.fd, addr, ConnectTimeout)) return err;
  // From here on plain blocking calls, bounded by the socket's time-outs.
  if (::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK) != 0) return errno;
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &IOTimeout, sizeof IOTimeout) != 0 ||
      ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &IOTimeout, sizeof IOTimeout) != 0)
    return errno;

  std::string request = "POST ";
  request.append(path);
  request += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n";
  request.append(body);
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ioError();
    if (n == 0) return EIO;  // no progress
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  char reply[ReplyBytes];
  for (;;) {
    const ssize_t n = ::recv(s.fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ioError();
    return 0;  // the first bytes, or the peer's close: either way done
  }
}

}  // namespace

std::optional<std::string> Post(const std::filesystem::path& dataDir, std::string_view path, std::string_view body) {
  const int err = exchange(HTTPPort(LoadConfig(dataDir)), path, body);
  if (err == 0) return std::nullopt;
  std::string line = "[Backend] POST ";
  line.append(path);
  line += " failed: ";
  line += std::error_code(err, std::generic_category()).message();
  return line;
}

void PostInBackground(std::string path, std::string body) {
  std::thread([path = std::move(path), body = std::move(body)] {
    if (auto line = Post(DataDir(), path, body)) std::fprintf(stderr, "%s\n", line->c_str());
  }).detach();
}

}  // namespace backend
