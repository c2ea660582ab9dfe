#include "backend/backend.h"

#include "common/testing/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace backend {
namespace {

using common::testing::TempDir;
using common::testing::WriteFile;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* Toggle = R"({"action":"toggle","source":"hotkey"})";

// listener is a TCP socket listening on a free loopback port.
struct listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~listener() { ::close(fd); }

  // serveOne accepts one connection, reads its request whole (headers and
  // the body its Content-Length gives), answers 200 and closes.
  std::string serveOne() const {
    const int c = ::accept(fd, nullptr, nullptr);
    std::string got;
    char buf[4096];
    for (;;) {
      const auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto cl = got.find("Content-Length: ");
        const std::size_t want = head + 4 + std::stoul(got.substr(cl + 16));
        if (got.size() >= want) break;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
    return got;
  }
};

void writePort(const TempDir& dir, std::uint16_t port) {
  WriteFile(dir / "config.json", R"({"network":{"httpPort":)" + std::to_string(port) + "}}");
}

TEST(Client, SendsExactBytesToThePortReadPerRequest) {
  TempDir dir("zd-shell-client");
  listener a, b;
  writePort(dir, a.port);
  auto sent = std::async(std::launch::async, [&] { return Post(dir.path(), "/api/v1/delay", Toggle); });
  EXPECT_EQ(a.serveOne(), "POST /api/v1/delay HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 37\r\n"
                              "Connection: close\r\n\r\n" + Toggle);
  EXPECT_EQ(sent.get(), std::nullopt);

  // The port changed in the settings: the next request already goes there.
  writePort(dir, b.port);
  sent = std::async(std::launch::async, [&] { return Post(dir.path(), "/api/v1/clip", "{}"); });
  EXPECT_EQ(b.serveOne(), "POST /api/v1/clip HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}");
  EXPECT_EQ(sent.get(), std::nullopt);
}

// Each failure ends the request with one line, after the stage's own
// time-out: connect 2 s, answer 3 s.
TEST(Client, FailuresWriteOneLine) {
  TempDir dir("zd-shell-client");
  const std::string failed = "[Backend] POST /api/v1/delay failed: ";

  std::uint16_t closed;
  {
    listener gone;
    closed = gone.port;
  }
  writePort(dir, closed);
  EXPECT_EQ(Post(dir.path(), "/api/v1/delay", Toggle), failed + "Connection refused");

  {
    listener silent;  // the kernel accepts; nobody ever reads or answers
    writePort(dir, silent.port);
    const auto start = Clock::now();
    EXPECT_EQ(Post(dir.path(), "/api/v1/delay", Toggle), failed + "Connection timed out");
    EXPECT_GE(Clock::now() - start, milliseconds(2900));
  }

  {
    // A full backlog drops the handshake, so the connect itself times out.
    listener full(0);
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(full.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      queued.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) break;  // this one hangs: the queue is full
    }
    writePort(dir, full.port);
    const auto start = Clock::now();
    EXPECT_EQ(Post(dir.path(), "/api/v1/delay", Toggle), failed + "Connection timed out");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(2900));  // not the 3 s of a read
    for (int c : queued) ::close(c);
  }
}

}  // namespace
}  // namespace backend
