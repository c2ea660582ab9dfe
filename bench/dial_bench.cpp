// dial_bench: how fast the client side of our RTMP library turns tags into
// chunks and writes them to a loopback TCP socket: DialRTMP to an
// in-process server, then a stream of 30 fps video (25 KB frames, a 200 KB
// keyframe every 2 s) and audio (400 B, 47 a second) as fast as the socket
// takes it, flushed after every video frame as the publisher does when it
// has nothing more due. Prints MB/s and tags/s. --smoke runs briefly.
#include "relay/dialer.h"
#include "rtmp/testing/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// serve answers the exchange with the scripted server, then only drains.
void serve(int lfd, std::atomic<std::uint64_t>& drained) {
  int fd = ::accept(lfd, nullptr, nullptr);
  if (fd < 0) return;
  rtmp::testing::ScriptedServer srv(rtmp::testing::Script{});
  std::vector<std::uint8_t> buf(1 << 20);
  bool published = false;
  for (;;) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (!published) {
      auto out = srv.Feed(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
      if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      published = srv.Commands().size() >= 5;
    }
    drained += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  auto duration = smoke ? std::chrono::milliseconds(300) : std::chrono::milliseconds(3000);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::atomic<std::uint64_t> drained{0};
  std::thread server(serve, lfd, std::ref(drained));

  asio::io_context ioc;
  std::string url = "rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live/bench";
  auto video = common::MakeBody(std::vector<std::uint8_t>(25000, 0x27));
  auto key = common::MakeBody(std::vector<std::uint8_t>(200000, 0x17));
  auto audio = common::MakeBody(std::vector<std::uint8_t>(400, 0xAF));
  std::uint64_t tags = 0, bytes = 0;
  double seconds = 0;
  std::string failure;

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [up, err] = co_await relay::DialRTMP(relay::Context(Clock::now() + std::chrono::seconds(10)), url);
        if (err) {
          failure = "dial: " + err.Message();
          co_return;
        }
        auto start = Clock::now();
        std::uint32_t ts = 0;
        for (int frame = 0; Clock::now() - start < duration; frame++) {
          up.NC->SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
          const auto& v = frame % 60 == 0 ? key : video;
          auto ec = co_await up.Conn->WriteTag(rtmp::MsgVideo, ts, v);
          bytes += v->size();
          tags++;
          if (!ec && frame % 2 == 0) {
            ec = co_await up.Conn->WriteTag(rtmp::MsgAudio, ts, audio);
            bytes += audio->size();
            tags++;
          }
          if (!ec) ec = co_await up.Writer->Flush();
          if (ec) {
            failure = "write: " + ec.message();
            break;
          }
          ts += 33;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        up.NC->Close();
      },
      asio::detached);
  ioc.run();
  server.join();
  ::close(lfd);
  if (!failure.empty()) {
    std::fprintf(stderr, "dial_bench: %s\n", failure.c_str());
    return 1;
  }
  std::printf(
      "dial_bench: chunk-encode + write to loopback TCP: %.0f MB/s of tag bodies, %.0f tags/s (%llu tags, %.2f s)\n",
      static_cast<double>(bytes) / seconds / 1e6, static_cast<double>(tags) / seconds,
      static_cast<unsigned long long>(tags), seconds);
  std::printf("dial_bench: a 6 Mbit/s stream is 0.75 MB/s\n");
  return 0;
}
