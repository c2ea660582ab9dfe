// DialRTMP against in-process servers on loopback: a scripted RTMP server
// on a thread of its own, silent and closing peers, refused ports.
#include "relay/dialer.h"
#include "common/testing/net.h"
#include "common/testing/slowdown.h"
#include "relay/testing/nginx.h"
#include "rtmp/error.h"
#include "rtmp/testing/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rtmp::testing::Info;
using rtmp::testing::Script;
using rtmp::testing::ScriptBytes;
using rtmp::testing::ScriptedServer;
using Clock = std::chrono::steady_clock;

// FakeServer listens on a loopback port and hands the first connection to
// a function on a thread of its own.
class FakeServer {
 public:
  explicit FakeServer(bool v6 = false, int port = 0) {
    fd_ = common::testing::ListenLoopback(v6, static_cast<std::uint16_t>(port), true, port_);
  }
  ~FakeServer() {
    if (t_.joinable()) t_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Serve runs f on the first connection accepted within 5 s.
  void Serve(std::function<void(int)> f) {
    t_ = std::thread([this, f = std::move(f)] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted = true;
      f(c);
      ::close(c);
    });
  }
  void Join() {
    if (t_.joinable()) t_.join();
  }
  std::atomic<bool> accepted{false};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread t_;
};

// readFor reads from fd for up to `wait`, feeding `sink`; returns true when
// the peer closed. A server that reads until the client closes passes a
// limit scaled for the machine (common::testing::Scaled): the limit only
// ends a client that never closes.
bool readFor(int fd, std::chrono::milliseconds wait, const std::function<void(const ScriptBytes&)>& sink) {
  auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    sink(ScriptBytes(buf, buf + n));
  }
  return false;
}

void sendAll(int fd, const ScriptBytes& b) {
  for (std::size_t pos = 0; pos < b.size();) {
    auto n = ::send(fd, b.data() + pos, b.size() - pos, MSG_NOSIGNAL);
    if (n <= 0) return;
    pos += static_cast<std::size_t>(n);
  }
}

// scripted plays srv on the connection until the client closes it or
// `closeAfter` has passed since the publish was answered. After the publish
// it sends `pings` ping requests, one every 20 ms.
std::function<void(int)> scripted(ScriptedServer& srv, std::optional<std::chrono::milliseconds> closeAfter = {},
                                  int pings = 0) {
  return [&srv, closeAfter, pings](int fd) {
    auto end = Clock::now() + common::testing::Scaled(10s);
    std::optional<Clock::time_point> closeAt;
    int pinged = 0;
    while (Clock::now() < end && !(closeAt && Clock::now() >= *closeAt)) {
      bool closed = readFor(fd, 20ms, [&](const ScriptBytes& in) { sendAll(fd, srv.Feed(in)); });
      if (closed) return;
      bool published = srv.Commands().size() >= 5;
      if (published && pinged < pings) {
        // A type-0 header on chunk stream 2: user control, 6 bytes.
        ScriptBytes ping = {0x02, 0, 0, 0, 0, 0, 6, rtmp::MsgUserControl, 0, 0, 0, 0};
        auto body = rtmp::UserControlBody(6, static_cast<std::uint32_t>(pinged++));
        ping.insert(ping.end(), body.begin(), body.end());
        sendAll(fd, ping);
      }
      if (closeAfter && !closeAt && published && pinged == pings) closeAt = Clock::now() + *closeAfter;
    }
  };
}

class Dial : public ::testing::Test {
 protected:
  DialResult dial(Context ctx, const std::string& url, DialLimits lim = {}) { return io_.Dial(ctx, url, lim); }

  testing::IoRunner io_;
  asio::io_context& ioc_ = io_.Ioc;
};

TEST_F(Dial, URLsThatDoNotParseOrNameAnotherScheme) {
  for (const char* url : {"", "rtmp://", "::", "rtmp://h:0/a/b", "rtmp://[::1/a/b"}) {
    auto [up, err] = dial(Context(), url);
    EXPECT_TRUE(err.Is(ErrInvalidURL)) << url;
    EXPECT_EQ(err.Message(), "invalid destination URL") << url;
    EXPECT_FALSE(up.Conn);
  }
  FakeServer srv;
  ASSERT_TRUE(srv.Ok());
  std::atomic<bool> closed{false};
  srv.Serve([&](int fd) { closed = readFor(fd, common::testing::Scaled(5s), [](const ScriptBytes&) {}); });
  auto [up, err] = dial(Context(), "http://" + srv.Addr() + "/a/b");
  EXPECT_TRUE(err.Is(ErrUnsupportedScheme));
  EXPECT_EQ(err.Message(), "unsupported scheme \"http\"");
  srv.Join();
  EXPECT_TRUE(srv.accepted);  // the TCP connection came first, and was closed again
  EXPECT_TRUE(closed);
}

TEST_F(Dial, PortsByScheme) {
  // Without a port: 1935 for rtmp, 443 for rtmps; skipped where those are
  // taken or may not be bound.
  for (auto [scheme, port] : {std::pair{"rtmp", 1935}, std::pair{"rtmps", 443}}) {
    FakeServer srv(false, port);
    if (!srv.Ok()) {
      std::cout << "port " << port << " not available, skipped\n";
      continue;
    }
    srv.Serve([](int fd) { readFor(fd, common::testing::Scaled(5s), [](const ScriptBytes&) {}); });
    auto [up, err] = dial(Context(Clock::now() + 300ms), std::string(scheme) + "://127.0.0.1/live/k");
    srv.Join();
    EXPECT_TRUE(srv.accepted) << scheme;
    EXPECT_TRUE(err) << scheme;
  }
  // An IPv6 literal with its port.
  FakeServer v6(true);
  if (!v6.Ok()) GTEST_SKIP() << "no IPv6 loopback";
  ScriptedServer script(Script{});
  v6.Serve(scripted(script));
  auto [up, err] = dial(Context(), "rtmp://[::1]:" + std::to_string(v6.Port()) + "/live/k1");
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(up.NC);
  up.NC->Close();
  v6.Join();
  EXPECT_EQ(script.Commands().at(0)[2].Get("tcUrl")->String, "rtmp://[::1]:" + std::to_string(v6.Port()) + "/live");
}

TEST_F(Dial, RefusedPort) {
  const common::testing::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  auto [up, err] = dial(Context(), "rtmp://127.0.0.1:" + std::to_string(closed.Port()) + "/live/k");
  EXPECT_TRUE(err.Is(asio::error::connection_refused)) << err.Message();
  EXPECT_EQ(err.Message(), err.Code().message());  // the network error as it is
}

TEST_F(Dial, AnswersOfTheServer) {
  struct Case {
    const char* name;
    Script script;
    boost::system::error_code is;
    const char* text;
  };
  Script noCode;
  noCode.PublishInfo = rtmp::Value::Object({{"level", rtmp::Value::Str("status")}});
  Script noisy;
  noisy.Noise = true;
  noisy.ChunkSize = 128;
  Case cases[] = {
      {"connect _error", rtmp::testing::ConnectRejected(), rtmp::Errc::ConnectRejected,
       "publish handshake: connect rejected: NetConnection.Connect.Rejected no such app"},
      {"publish level error", rtmp::testing::PublishBadName(), rtmp::Errc::Rejected,
       "publish handshake: publish rejected: NetStream.Publish.BadName Already publishing"},
      {"publish denied", rtmp::testing::PublishDenied(), ErrPublishRefused,
       "publish refused: NetStream.Publish.Denied not allowed"},
      {"answer without a code", noCode, {}, ""},
      {"noise around the answers", noisy, {}, ""},
  };
  for (const auto& c : cases) {
    FakeServer srv;
    ScriptedServer script(c.script);
    srv.Serve(scripted(script));
    auto [up, err] = dial(Context(), "rtmp://" + srv.Addr() + "/live/k1");
    EXPECT_EQ(err.Code(), c.is) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
    EXPECT_EQ(static_cast<bool>(up.Conn), !err) << c.name;
    if (up.NC) up.NC->Close();
    srv.Join();  // ends when the connection is closed
  }
}

TEST_F(Dial, HandshakeFailuresAndTheContext) {
  struct Case {
    const char* name;
    std::function<bool(int)> server;  // true when the client closed the connection
    std::function<Context()> ctx;
    DialLimits lim;
    boost::system::error_code is;
    const char* text;
  };
  auto closeAfterC1 = [](int fd) {
    std::size_t got = 0;
    readFor(fd, common::testing::Scaled(5s), [&](const ScriptBytes& b) {
      got += b.size();
      if (got >= 1537) ::shutdown(fd, SHUT_RDWR);
    });
    return true;
  };
  auto silent = [](int fd) { return readFor(fd, common::testing::Scaled(5s), [](const ScriptBytes&) {}); };
  auto cancelSoon = [this] {
    Context c;
    auto t = std::make_shared<asio::steady_timer>(ioc_, 150ms);
    t->async_wait([c, t](boost::system::error_code) { c.Cancel(); });
    return c;
  };
  DialLimits shortExchange;
  shortExchange.Exchange = 300ms;
  Case cases[] = {
      {"server closes in the handshake",
       closeAfterC1,
       [] { return Context(); },
       {},
       asio::error::eof,
       "publish handshake: End of file"},
      {"server never answers", silent, [] { return Context(); }, shortExchange, rtmp::Errc::Timeout,
       "publish handshake: i/o timeout"},
      {"context deadline first",
       silent,
       [] { return Context(Clock::now() + 300ms); },
       {},
       ErrDeadlineExceeded,
       "context deadline exceeded"},
      {"context cancelled mid-exchange", silent, cancelSoon, {}, ErrCanceled, "context canceled"},
  };
  for (const auto& c : cases) {
    FakeServer srv;
    std::atomic<bool> closedBy{false};
    srv.Serve([&, f = c.server](int fd) { closedBy = f(fd); });
    auto start = Clock::now();
    auto [up, err] = dial(c.ctx(), "rtmp://" + srv.Addr() + "/live/k1", c.lim);
    auto took = Clock::now() - start;
    EXPECT_EQ(err.Code(), c.is) << c.name << ": " << err.Message();
    EXPECT_EQ(err.Message(), c.text) << c.name;
    EXPECT_LT(took, 3s) << c.name;
    srv.Join();
    EXPECT_TRUE(closedBy) << c.name;  // our side closed the connection
  }
}

TEST_F(Dial, WritesTagsAnswersPingsAndNoticesTheClose) {
  FakeServer srv;
  Script sc;
  sc.ChunkSize = 4096;
  ScriptedServer script(sc);
  srv.Serve(scripted(script, 500ms));
  auto [up, err] = dial(Context(), "rtmp://" + srv.Addr() + "/live/k1?x=1");
  ASSERT_FALSE(err) << err.Message();

  auto video = common::MakeBody(std::vector<std::uint8_t>(150000, 0x17));
  auto audio = common::MakeBody({0xAF, 0x01, 0x21});
  auto ec = io_.Do([&, &up = up]() -> asio::awaitable<boost::system::error_code> {
    up.NC->SetWriteDeadline(Clock::now() + common::testing::Scaled(10s));
    if (auto e = co_await up.Conn->WriteTag(rtmp::MsgVideo, 0x1000000, video)) co_return e;
    if (auto e = co_await up.Conn->WriteTag(rtmp::MsgAudio, 0x1000001, audio)) co_return e;
    if (auto e = co_await up.Conn->WriteTag(rtmp::MsgDataAMF0, 0, audio)) co_return e;
    std::vector<std::uint8_t> ping = rtmp::UserControlBody(6, 99);
    if (auto e = co_await up.Conn->WriteRaw(2, rtmp::MsgUserControl, 0, 0, ping)) co_return e;
    co_return co_await up.Writer->Flush();
  });
  EXPECT_FALSE(ec) << ec.message();
  auto closed = up.Conn->Closed();
  io_.RunUntil([&] { return closed->Fired(); }, 5s);
  EXPECT_TRUE(closed->Fired());  // the server hung up 500 ms after the publish
  EXPECT_EQ(up.Conn->ReadErr(), asio::error::eof);
  up.NC->Close();
  srv.Join();

  std::vector<rtmp::Message> tags;
  for (const auto& m : script.Received) {
    if (m.Type == rtmp::MsgVideo || m.Type == rtmp::MsgAudio || m.Type == rtmp::MsgDataAMF0 ||
        m.Type == rtmp::MsgUserControl) {
      tags.push_back(m);
    }
  }
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].ChunkStream, 6u);
  EXPECT_EQ(tags[0].Timestamp, 0x1000000u);
  EXPECT_EQ(*tags[0].Body, *video);
  EXPECT_EQ(tags[0].StreamID, 1u);
  EXPECT_EQ(tags[1].ChunkStream, 4u);
  EXPECT_EQ(tags[1].Timestamp, 0x1000001u);
  EXPECT_EQ(tags[2].ChunkStream, 4u);
  EXPECT_EQ(tags[3].ChunkStream, 2u);
  EXPECT_EQ(tags[3].StreamID, 0u);
  EXPECT_EQ(*tags[3].Body, rtmp::UserControlBody(6, 99));
}

// Bytes from the server that we have not read yet when we close must not
// turn the close into a reset, which makes the server drop the last bytes
// we sent before it read them.
TEST_F(Dial, CloseWithUnreadBytesLosesNothing) {
  FakeServer srv;
  ScriptedServer script(Script{});
  std::size_t videoBytes = 0;
  bool reset = false;
  std::atomic<bool> pinged{false};
  srv.Serve([&](int fd) {
    auto run = scripted(script, 0ms, 10);  // the pings stay unread: the test does not run the io_context
    run(fd);
    pinged = true;
    std::this_thread::sleep_for(300ms);  // the client writes and closes meanwhile; nothing read yet
    ScriptBytes pending;
    auto end = Clock::now() + common::testing::Scaled(5s);
    while (Clock::now() < end) {
      std::uint8_t buf[65536];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) reset = errno == ECONNRESET;
      if (n <= 0) break;
      pending.insert(pending.end(), buf, buf + n);
    }
    script.Feed(pending);  // parsed on from where the exchange left off
    for (const auto& m : script.Received) {
      if (m.Type == rtmp::MsgVideo) videoBytes += m.Body->size();
    }
  });
  auto [up, err] = dial(Context(), "rtmp://" + srv.Addr() + "/live/k1");
  ASSERT_FALSE(err) << err.Message();
  // The pings arrive and wait in our receive queue.
  for (const auto end = Clock::now() + common::testing::Scaled(10s); !pinged && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pinged);
  auto big = common::MakeBody(std::vector<std::uint8_t>(1 << 20, 9));
  auto ec = io_.Do([&, &up = up]() -> asio::awaitable<boost::system::error_code> {
    up.NC->SetWriteDeadline(Clock::now() + common::testing::Scaled(10s));
    if (auto e = co_await up.Conn->WriteTag(rtmp::MsgVideo, 0, big)) co_return e;
    auto e = co_await up.Writer->Flush();
    up.NC->Close();
    co_return e;
  });
  EXPECT_FALSE(ec) << ec.message();
  io_.RunUntil([&] { return false; }, 600ms);  // the close lingers until the server closes
  srv.Join();
  EXPECT_FALSE(reset);
  EXPECT_EQ(videoBytes, std::size_t{1} << 20);
}

// A flush that does not wait: it writes what the socket takes and leaves
// the rest, in order, for the next flush; a failure sticks for that flush.
TEST_F(Dial, TryFlushWritesWhatTheSocketTakes) {
  FakeServer srv;
  ScriptedServer script(Script{});
  // Tag i's byte j is pattern(i, j), so that a piece sent from the wrong
  // place shows.
  auto pattern = [](int i, std::size_t j) { return static_cast<std::uint8_t>((i * 31 + j * 7) % 251); };
  std::vector<common::Body> videos;
  std::atomic<bool> filled{false};
  srv.Serve([&](int fd) {
    scripted(script, 0ms)(fd);
    // Nothing read until the client has found the socket full.
    for (const auto end = Clock::now() + common::testing::Scaled(30s); !filled && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ScriptBytes pending;
    // Everything until the client closes after its flush: 16 MiB through a
    // loaded machine's loopback may take long.
    readFor(fd, common::testing::Scaled(60s), [&](const ScriptBytes& in) { pending.insert(pending.end(), in.begin(), in.end()); });
    script.Feed(pending);
    for (const auto& m : script.Received)
      if (m.Type == rtmp::MsgVideo) videos.push_back(m.Body);
  });
  auto [up, err] = dial(Context(), "rtmp://" + srv.Addr() + "/live/k1");
  ASSERT_FALSE(err) << err.Message();
  up.NC->SetWriteDeadline(Clock::now() + common::testing::Scaled(10s));
  constexpr int kTags = 64;
  constexpr std::size_t kTagBytes = 256 << 10;  // 16 MiB in all: more than the socket holds
  auto small = common::MakeBody(std::vector<std::uint8_t>(1000, 0));
  ASSERT_FALSE(up.Conn->PutTag(rtmp::MsgVideo, 0, small));
  EXPECT_TRUE(up.Writer->TryFlush());
  EXPECT_EQ(up.Writer->Buffered(), 0u);
  for (int i = 1; i <= kTags; i++) {
    std::vector<std::uint8_t> bytes(kTagBytes);
    for (std::size_t j = 0; j < bytes.size(); j++) bytes[j] = pattern(i, j);
    auto body = common::MakeBody(std::move(bytes));
    ASSERT_FALSE(up.Conn->PutTag(rtmp::MsgVideo, static_cast<std::uint32_t>(i), body));
  }
  const std::size_t queued = up.Writer->Buffered();
  EXPECT_FALSE(up.Writer->TryFlush());
  EXPECT_GT(up.Writer->Buffered(), 0u);
  EXPECT_LT(up.Writer->Buffered(), queued);
  filled = true;
  auto ec = io_.Do([&, &up = up]() -> asio::awaitable<boost::system::error_code> {
    auto e = co_await up.Writer->Flush();
    up.NC->Close();
    co_return e;
  });
  EXPECT_FALSE(ec) << ec.message();
  io_.RunUntil([&] { return false; }, 300ms);
  srv.Join();
  ASSERT_EQ(videos.size(), std::size_t{kTags + 1});
  EXPECT_EQ(*videos[0], *small);
  for (int i = 1; i <= kTags; i++) {
    ASSERT_EQ(videos[i]->size(), kTagBytes) << i;
    std::size_t wrong = 0;
    for (std::size_t j = 0; j < kTagBytes; j++) wrong += (*videos[i])[j] != pattern(i, j);
    EXPECT_EQ(wrong, 0u) << "tag " << i;
  }
}

TEST_F(Dial, TryFlushAfterTheDeadlineOrTheEnd) {
  FakeServer srv;
  ScriptedServer script(Script{});
  srv.Serve(scripted(script, 0ms));  // hangs up right after the publish
  auto [up, err] = dial(Context(), "rtmp://" + srv.Addr() + "/live/k1");
  ASSERT_FALSE(err) << err.Message();
  srv.Join();
  auto body = common::MakeBody(std::vector<std::uint8_t>(1000, 1));

  up.NC->SetWriteDeadline(Clock::now() - 1ms);
  ASSERT_FALSE(up.Conn->PutTag(rtmp::MsgVideo, 0, body));
  EXPECT_FALSE(up.Writer->TryFlush());
  EXPECT_EQ(up.Writer->Buffered(), body->size() + 12);  // nothing written after the deadline

  // Writing to a peer that has gone fails within a few writes, and the
  // flush then reports it.
  up.NC->SetWriteDeadline(Clock::now() + common::testing::Scaled(10s));
  bool failed = false;
  for (int i = 0; i < 50 && !failed; i++) {
    ASSERT_FALSE(up.Conn->PutTag(rtmp::MsgVideo, 0, body));
    failed = !up.Writer->TryFlush();
    if (!failed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(failed);
  auto ec = io_.Do([&up = up]() -> asio::awaitable<boost::system::error_code> { co_return co_await up.Writer->Flush(); });
  EXPECT_TRUE(ec);
  EXPECT_FALSE(up.Writer->TryFlush());
  up.NC->Abort();
}

// The dial, the writes and the background reader's ping answers all run on
// one strand of an io_context with two threads.
TEST_F(Dial, OnAStrandOfAThreadPool) {
  FakeServer srv;
  ScriptedServer script(Script{});
  srv.Serve(scripted(script, 300ms, 20));
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  std::promise<boost::system::error_code> result;
  common::SignalPtr closed;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto [up, err] = co_await DialRTMP(Context(Clock::now() + 10s), "rtmp://" + srv.Addr() + "/live/k1");
        if (err) {
          result.set_value(err.Code());
          co_return;
        }
        closed = up.Conn->Closed();
        auto body = common::MakeBody(std::vector<std::uint8_t>(3000, 1));
        boost::system::error_code ec;
        for (std::uint32_t i = 0; i < 200 && !ec; i++) {
          if (i % 20 == 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          up.NC->SetWriteDeadline(Clock::now() + common::testing::Scaled(10s));
          ec = co_await up.Conn->WriteTag(rtmp::MsgVideo, i * 33, body);
          if (!ec && i % 10 == 0) ec = co_await up.Writer->Flush();
        }
        if (!ec) ec = co_await up.Writer->Flush();
        co_await closed->AsyncWait(asio::as_tuple(asio::use_awaitable));
        up.NC->Close();
        result.set_value(ec);
      },
      asio::detached);
  std::thread a([&] { ioc.run(); }), b([&] { ioc.run(); });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(common::testing::Scaled(10s)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  a.join();
  b.join();
  srv.Join();
  int videos = 0, pongs = 0;
  for (const auto& m : script.Received) {
    videos += m.Type == rtmp::MsgVideo;
    pongs += m.Type == rtmp::MsgUserControl;
  }
  EXPECT_EQ(videos, 200);
  EXPECT_EQ(pongs, 20);
}

}  // namespace
}  // namespace relay
