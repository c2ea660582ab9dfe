#include "api/departure.h"
#include "api/testing/server.h"
#include "common/testing/sanitizer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

namespace api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using testing::Client;
using testing::exchange;
using testing::Harness;
using testing::request;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// sleeper answers after d; entered, when given, counts the requests that
// reached it.
Handler sleeper(std::chrono::milliseconds d, std::atomic<int>* entered = nullptr) {
  return [d, entered](const Request&, Response& w) -> asio::awaitable<void> {
    if (entered) ++*entered;
    co_await sleepFor(d);
    writeJSON(w, 200, {{"slept", d.count()}});
  };
}

// echo answers the decoded body back, or readJSON's own 400.
asio::awaitable<void> echo(const Request& r, Response& w) {
  nlohmann::ordered_json got;
  if (!readJSON(w, r, [&](const nlohmann::ordered_json& v) {
        got = v;
        return std::optional<common::JSONError>();
      }))
    co_return;
  writeJSON(w, 200, got);
}

// closeTime is how long the server takes to end cl's connection; max when
// it does not within the client's timeout.
Clock::duration closeTime(Client& cl) {
  const auto start = Clock::now();
  return cl.closed() ? Clock::now() - start : Clock::duration::max();
}

// getFrom sends GET target from another thread; the reply lands in out.
std::thread getFrom(std::uint16_t port, std::string target, std::optional<testing::Reply>& out,
                    std::chrono::milliseconds timeout = 10s) {
  return std::thread([port, target, &out, timeout] {
    Client c(port, timeout);
    c.send(request("GET", target, "127.0.0.1"));
    out = c.read();
  });
}

asio::awaitable<void> ok(const Request&, Response& w) {
  writeJSON(w, 200, {{"ok", true}});
  co_return;
}

TEST(Server, RouterOverTheWire) {
  Harness h;
  struct {
    const char* method;
    const char* target;
    int status;
    const char* header;
    const char* value;
    const char* body;
  } cases[] = {
      {"DELETE", "/api/v1/config", 405, "Allow", "GET, HEAD, PATCH", "Method Not Allowed\n"},
      {"GET", "/app", 301, "Location", "/app/", ""},
      {"GET", "/a/../api/v1/state?x=1", 301, "Location", "/api/v1/state?x=1", ""},
      {"GET", "//evil.example/x", 301, "Location", "/evil.example/x", ""},
      {"GET", "/nothing", 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api/v1/%zz", 400, "Connection", "close", nullptr},
      {"GET", "/api/v1/state", 200, "Content-Type", "application/json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = exchange(h.port(), request(c.method, c.target, "127.0.0.1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header(c.header), c.value);
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
  }

  // HEAD gives the GET answer's headers without its body; the connection
  // stays usable, which it would not if a body followed.
  Client cl(h.port());
  ASSERT_TRUE(cl.send(request("HEAD", "/api/v1/state", "127.0.0.1")));
  auto head = cl.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_GT(std::stoul(head->header("Content-Length")), 100u);
  ASSERT_TRUE(cl.send(request("GET", "/nothing", "127.0.0.1")));
  auto next = cl.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
}

TEST(Server, MalformedRequestsAreRefused) {
  Harness h;
  const std::string big(70 * 1024, 'a');
  struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon here\r\n\r\n", 400},
      {"header over 64 KiB", request("GET", "/", "127.0.0.1", {"X-Big: " + big}), 431},
      {"HTTP/1.1 without Host", "GET /api/v1/state HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", request("GET", "/api/v1/state", "127.0.0.1", {"Host: 127.0.0.1"}), 400},
      {"Host with a blank", request("GET", "/api/v1/state", "local host"), 400},
      {"asterisk for GET", request("GET", "*", "127.0.0.1"), 400},
      {"authority form", request("CONNECT", "127.0.0.1:443", "127.0.0.1"), 400},
      {"bad escape", request("GET", "/api/v1/logs/%G0", "127.0.0.1"), 400},
      {"HTTP/1.0 without Host", "GET /api/v1/state HTTP/1.0\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(h.port());
    ASSERT_TRUE(cl.send(c.raw));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    cl.shutdownSend();  // as a client does once told to close; the server stops draining
    EXPECT_TRUE(cl.closed());
  }
}

Router bodyRouter() {
  Router r;
  r.Add("POST", "/echo", echo, DefaultBodyLimit);
  r.Add("POST", "/small", echo, 16);
  r.Add("POST", "/ignore", ok);
  r.Add("GET", "/state", ok);
  return r;
}

TEST(Server, BodyLimits) {
  Harness h(bodyRouter());
  // The limit is inclusive; one byte more is the route's own 400 and the
  // connection closes after the answer.
  struct {
    const char* name;
    std::string raw;
    int status;
    bool closes;
  } cases[] = {
      {"at the limit", request("POST", "/small", "127.0.0.1", {}, "\"0123456789abcd\""), 200, false},
      {"over the limit", request("POST", "/small", "127.0.0.1", {}, "\"0123456789abcde\""), 400, true},
      {"chunked over the limit",
       "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n\"012345678\r\na\r\n9abcdefgh\"\r\n0\r\n\r\n",
       400, true},
      {"chunked within", "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n[12]\r\n0\r\n\r\n",
       200, false},
      {"broken chunk", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
      {"empty body", request("POST", "/echo", "127.0.0.1", {"Content-Length: 0"}), 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(h.port());
    ASSERT_TRUE(cl.send(c.raw));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_NE(r->body.find("\"error\":\"invalid_json\""), std::string::npos) << r->body;
    }
    EXPECT_EQ(r->header("Connection") == "close", c.closes);
  }
  Client cl(h.port());
  ASSERT_TRUE(cl.send(request("POST", "/small", "127.0.0.1", {}, "[1,2,3,4,5,6,7,8,9]")));
  EXPECT_EQ(cl.read()->body, "{\"error\":\"invalid_json\",\"detail\":\"http: request body too large\"}\n");
}

TEST(Server, IgnoredBodiesAreDrainedOrCloseTheConnection) {
  Harness h(bodyRouter());
  // A small body nobody reads is drained: the next request on the same
  // connection is served.
  Client cl(h.port());
  ASSERT_TRUE(cl.send(request("POST", "/ignore", "127.0.0.1", {}, std::string(1000, 'x'))));
  ASSERT_TRUE(cl.send(request("GET", "/state", "127.0.0.1")));
  auto a = cl.read(), b = cl.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 200);
  EXPECT_NE(a->header("Connection"), "close");

  // Refused requests drain too.
  ASSERT_TRUE(cl.send(request("POST", "/nothing", "127.0.0.1", {}, std::string(1000, 'x'))));
  ASSERT_TRUE(cl.send(request("GET", "/state", "127.0.0.1")));
  EXPECT_EQ(cl.read()->status, 404);
  EXPECT_EQ(cl.read()->status, 200);

  // A larger one is not waited for: the answer says close.
  Client big(h.port());
  ASSERT_TRUE(big.send(request("POST", "/ignore", "127.0.0.1", {"Content-Length: 5000000"})));
  auto r = big.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(big.closed());
}

TEST(Server, ExpectContinue) {
  Harness h(bodyRouter());
  // A route that reads its body invites it.
  Client cl(h.port());
  ASSERT_TRUE(cl.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n"));
  auto cont = cl.read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(cl.send("[1,2,3]"));
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[1,2,3]\n");

  // Too large already by its length, or ignored: answered at once, no 100,
  // and the connection closes.
  for (const char* target : {"/small", "/ignore"}) {
    SCOPED_TRACE(target);
    Client c2(h.port());
    ASSERT_TRUE(c2.send(std::string("POST ") + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
    auto a = c2.read();
    ASSERT_TRUE(a);
    EXPECT_NE(a->status, 100);
    EXPECT_EQ(a->header("Connection"), "close");
  }
}

// curl writes a 2 MiB body as fast as it can; the answer must reach it
// every time rather than a reset.
TEST(Server, OversizedBodyAnswerReachesCurl) {
  Harness h(bodyRouter());
  common::testing::TempDir dir("zd-api-curl");
  const auto file = dir / "big.json";
  common::testing::WriteFile(file, "[\"" + std::string(2 << 20, 'a') + "\"]");
  const std::string url = "http://127.0.0.1:" + std::to_string(h.port()) + "/echo";
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    // Runs wait for 100 Continue, send at once, or send chunked (so the
    // server reads up to the limit before it answers).
    const char* modes[] = {"", "-H 'Expect:'", "-H 'Expect:' -H 'Transfer-Encoding: chunked'"};
    const std::string expect = modes[i % 3];
    const std::string cmd = "curl -sS --max-time 10 -o - -w ' %{http_code}' " + expect +
                            " -H 'Content-Type: application/json' --data-binary @" + file.string() + " " + url +
                            " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char b[4096];
    while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
    ::pclose(p);
    if (out == "{\"error\":\"invalid_json\",\"detail\":\"http: request body too large\"}\n 400") ++answered;
    else ADD_FAILURE() << "run " << i << ": " << out;
  }
  EXPECT_EQ(answered, 20);
}

TEST(Server, GoneFiresWhenTheClientLeaves) {
  std::promise<bool> gone;
  auto fut = gone.get_future();
  std::atomic<bool> entered{false};
  Router r;
  r.Add("GET", "/wait", [&gone, &entered](const Request& req, Response& w) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 5s);
    auto res = co_await (req.Gone->AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                         t.async_wait(asio::as_tuple(asio::use_awaitable)));
    gone.set_value(res.index() == 0 && req.Gone->Fired());
    writeJSON(w, 200, nullptr);
  });
  Harness h(std::move(r));
  {
    Client cl(h.port());
    ASSERT_TRUE(cl.send(request("GET", "/wait", "127.0.0.1")));
    // The client leaves while the handler waits, not before it starts.
    ASSERT_TRUE(core::testing::WaitFor([&] { return entered.load(); }));
  }
  ASSERT_EQ(fut.wait_for(common::testing::Scaled(4s)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// The server reads a request without the reactor when its bytes are
// already there; the readiness that the reactor saw for them can still
// reach the departure watch that starts next. The watch has to take it for
// what it is and go on waiting for the client's close. One thread runs the
// steps in a fixed order: the reactor polls (and sees the bytes), the read
// takes them, the watch starts, the stale readiness arrives.
TEST(Server, DepartureSurvivesAStaleReadWakeUp) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ioc);
  client.connect(acc.local_endpoint());
  tcp::socket sock = acc.accept();
  sock.non_blocking(true);
  sock.async_wait(tcp::socket::wait_write, [](boost::system::error_code) {});  // registers it with the reactor
  ioc.run_one();
  ioc.restart();
  auto work = asio::make_work_guard(ioc);

  asio::write(client, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
  pollfd pfd{sock.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
  std::optional<bool> gone;
  asio::cancellation_signal stop;
  const bool over = false;
  asio::post(ioc, [&] {
    char b[64];
    boost::system::error_code ec;
    sock.read_some(asio::buffer(b), ec);
    ASSERT_FALSE(ec);
    asio::co_spawn(ioc, WaitDeparture(sock, stop.slot(), over), [&](std::exception_ptr, bool g) { gone = g; });
  });
  while (ioc.poll() > 0) {
  }
  EXPECT_FALSE(gone.has_value()) << "the watch ended on a wake-up with nothing to read";

  client.close();
  for (int i = 0; i < 200 && !gone; i++) ioc.run_one_for(10ms);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(*gone);

  // These end a watch as no departure: a byte from the client, the
  // cancellation, and the handler's end noticed at the next wake-up (its
  // cancellation may have come while no wait was pending).
  enum class end { byte, cancel, over };
  for (const end e : {end::byte, end::cancel, end::over}) {
    tcp::socket c2(ioc);
    c2.connect(acc.local_endpoint());
    tcp::socket s2 = acc.accept();
    std::optional<bool> g2;
    asio::cancellation_signal stop2;
    bool over2 = false;
    asio::co_spawn(ioc, WaitDeparture(s2, stop2.slot(), over2), [&](std::exception_ptr, bool g) { g2 = g; });
    ioc.poll();
    switch (e) {
      case end::byte:
        asio::write(c2, asio::buffer(std::string_view("G")));
        break;
      case end::cancel:
        stop2.emit(asio::cancellation_type::terminal);
        break;
      case end::over:
        over2 = true;
        c2.close();
        break;
    }
    for (int i = 0; i < 200 && !g2; i++) ioc.run_one_for(10ms);
    ASSERT_TRUE(g2.has_value()) << static_cast<int>(e);
    EXPECT_FALSE(*g2) << static_cast<int>(e);
  }
}

TEST(Server, RunBlockingLeavesTheNetworkThreads) {
  Router r;
  r.Add("GET", "/blocking", [](const Request& req, Response& w) -> asio::awaitable<void> {
    const auto here = std::this_thread::get_id();
    auto there = co_await runBlocking(req, [] { return std::this_thread::get_id(); });
    co_await runBlocking(req, [] {});
    writeJSON(w, 200, {{"moved", here != there}});
  });
  Harness h(std::move(r));
  auto reply = exchange(h.port(), request("GET", "/blocking", "127.0.0.1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"moved\":true}\n");
}

// File work has a pool and turns of its own: while every turn is taken
// and the file pool's threads are held up (a slow disk, a pile of
// downloads), a request on the blocking pool still answers, and a further
// file request waits for its turn instead of failing.
TEST(Server, FileWorkLeavesTheBlockingPoolFree) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  auto release = [&] {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  };
  Router r;
  r.Add("GET", "/file", [&](const Request& req, Response& w) -> asio::awaitable<void> {
    Turns::Turn turn = co_await req.FileTurns->Take(req.Gone, FileWorkWait);
    if (!turn) co_return writePlain(w, 503, "no turn");
    co_await runFileWork(req, [&] {
      ++entered;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return released; });
    });
    writePlain(w, 200, "file");
  });
  r.Add("GET", "/control", [](const Request& req, Response& w) -> asio::awaitable<void> {
    co_await runBlocking(req, [] {});
    writePlain(w, 200, "control");
  });
  Harness h(std::move(r));
  std::vector<std::future<std::optional<testing::Reply>>> files;
  for (std::size_t i = 0; i <= FileWorkTurns; ++i) {
    files.push_back(std::async(std::launch::async, [&]() -> std::optional<testing::Reply> {
      Client c(h.port(), 60s);
      if (!c.send(request("GET", "/file", "127.0.0.1"))) return std::nullopt;
      return c.read();
    }));
  }
  const bool held = core::testing::WaitFor([&] { return entered == static_cast<int>(FileWorkTurns); }, 60s);
  auto control = exchange(h.port(), request("GET", "/control", "127.0.0.1"));
  const int enteredWhileHeld = entered;
  release();
  EXPECT_TRUE(held);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->body, "control\n");
  EXPECT_EQ(enteredWhileHeld, static_cast<int>(FileWorkTurns)) << "one more than the turns ran";
  for (auto& f : files) {
    auto reply = f.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "file\n");
  }
  EXPECT_EQ(entered, static_cast<int>(FileWorkTurns) + 1);
}

TEST(Server, HandlerExceptionAnswers500) {
  Router r;
  r.Add("GET", "/throw", [](const Request&, Response&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  Harness h(std::move(r));
  auto reply = exchange(h.port(), request("GET", "/throw", "127.0.0.1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "{\"error\":\"internal_error\"}\n");
}

// The real header limit, once: half a header is dropped after 5 s.
TEST(Server, HalfAHeaderIsDroppedAfterFiveSeconds) {
  Harness h;
  Client cl(h.port());
  ASSERT_TRUE(cl.send("GET /api/v1/state HTTP/1.1\r\nHost: 127"));
  // Not the body's (30 s) or the idle connection's (2 min) limit.
  const auto took = closeTime(cl);
  EXPECT_GE(took, 4s);
  EXPECT_LE(took, 15s);
}

// Between requests the idle limit applies, not the header limit; with the
// figures scaled down: header 300 ms, idle 4 s.
TEST(Server, KeptAliveConnectionWaitsForTheIdleLimit) {
  Harness h(std::nullopt, [](Options& o) {
    o.HeaderTimeout = 300ms;
    o.IdleTimeout = 4s;
  });
  Client cl(h.port());
  ASSERT_TRUE(cl.send(request("GET", "/api/v1/state", "127.0.0.1")));
  ASSERT_EQ(cl.read()->status, 200);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(cl.send(request("GET", "/api/v1/state", "127.0.0.1")));
  ASSERT_EQ(cl.read()->status, 200);
  const auto took = closeTime(cl);
  EXPECT_GE(took, 3s);
  EXPECT_LE(took, 20s);
}

// A client that stops halfway through its body, or never reads its answer,
// loses its connection at the deadline (figures scaled down); others are
// served meanwhile.
TEST(Server, StalledBodyAndUnreadAnswerAreDropped) {
  Router r = bodyRouter();
  r.Add("GET", "/big", [](const Request&, Response& w) -> asio::awaitable<void> {
    w.Body.assign(32 << 20, 'x');
    co_return;
  });
  Harness h(std::move(r), [](Options& o) {
    o.BodyTimeout = 500ms;
    o.WriteTimeout = 500ms;
  });
  Client stalled(h.port());
  ASSERT_TRUE(stalled.send(request("POST", "/echo", "127.0.0.1", {"Content-Length: 1000"}) + "[1,2,3,4,"));
  Client unread(h.port());
  ASSERT_TRUE(unread.send(request("GET", "/big", "127.0.0.1")));
  auto other = exchange(h.port(), request("GET", "/state", "127.0.0.1"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_TRUE(stalled.closed());
  // The answer does not fit the socket buffers: the rest is never sent.
  // Read only once the server has given up on every connection.
  ASSERT_TRUE(core::testing::WaitFor([&] { return h.server().ConnectionTasks() == 0; }));
  auto answer = unread.read();
  EXPECT_FALSE(answer && answer->body.size() == std::size_t{32} << 20);
}

// Idle connections beyond the limit make room for new ones, oldest first;
// when every connection is busy a new one is refused at once.
TEST(Server, OpenConnectionsAreBounded) {
  {
    Harness h(bodyRouter());
    rlimit fds{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
    const std::size_t n = std::min<std::size_t>(10000, fds.rlim_cur - 1000);
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < n; ++i) idle.push_back(std::make_unique<Client>(h.port()));
    auto r = exchange(h.port(), request("GET", "/state", "127.0.0.1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(core::testing::WaitFor([&] { return h.server().ConnectionTasks() <= 256; }));
    EXPECT_TRUE(idle.front()->closed());
  }
  Harness h(bodyRouter(), [](Options& o) { o.MaxConnections = 2; });
  Client a(h.port()), b(h.port());
  for (Client* c : {&a, &b}) {
    // The invitation to send the body shows the request is under way.
    ASSERT_TRUE(c->send(request("POST", "/echo", "127.0.0.1", {"Content-Length: 10", "Expect: 100-continue"})));
    auto cont = c->read();
    ASSERT_TRUE(cont);
    ASSERT_EQ(cont->status, 100);
    ASSERT_TRUE(c->send("[1"));
  }
  auto refused = exchange(h.port(), request("GET", "/state", "127.0.0.1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // The busy ones are unharmed.
  ASSERT_TRUE(a.send("]       "));
  auto ra = a.read();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(ra->body, "[1]\n");
}

TEST(Server, ShutdownFinishesShortRequestsAndAbandonsLongOnes) {
  std::atomic<int> entered{0};
  Router r;
  r.Add("GET", "/short", sleeper(1s, &entered));
  r.Add("GET", "/long", sleeper(60s, &entered));
  r.Add("GET", "/quick", ok);
  Harness h(std::move(r));

  Client idle(h.port());
  ASSERT_TRUE(idle.send(request("GET", "/quick", "127.0.0.1")));
  ASSERT_EQ(idle.read()->status, 200);

  std::optional<testing::Reply> shortReply, longReply;
  std::thread shortClient = getFrom(h.port(), "/short", shortReply);
  std::thread longClient = getFrom(h.port(), "/long", longReply, 90s);
  ASSERT_TRUE(core::testing::WaitFor([&] { return entered == 2; }));
  // The limit, not the long request's minute; the short request's second
  // fits in it however busy the machine is.
  const auto limit = common::testing::Scaled(3s);
  const auto start = Clock::now();
  const auto ec = h.shutdown(limit);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(ec == std::errc::timed_out) << ec.message();
  EXPECT_GE(took, limit - 100ms);
  EXPECT_LE(took, 30s);
  shortClient.join();
  longClient.join();
  ASSERT_TRUE(shortReply);
  EXPECT_EQ(shortReply->status, 200);
  EXPECT_EQ(shortReply->header("Connection"), "close");
  EXPECT_FALSE(longReply);
  EXPECT_TRUE(idle.closed());
  auto served = h.served();
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served);
  // Nothing listens any more.
  Client late(h.port());
  EXPECT_FALSE(late.connected());
}

TEST(Server, ShutdownReturnsOnceRequestsFinish) {
  std::atomic<int> entered{0};
  Router r;
  r.Add("GET", "/short", sleeper(500ms, &entered));
  Harness h(std::move(r));
  std::optional<testing::Reply> reply;
  std::thread client = getFrom(h.port(), "/short", reply);
  ASSERT_TRUE(core::testing::WaitFor([&] { return entered == 1; }));
  // Once the request finishes, long before the limit.
  const auto start = Clock::now();
  EXPECT_FALSE(h.shutdown(30s));
  EXPECT_LE(Clock::now() - start, 15s);
  client.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(Server, ShutdownDoesNotWaitForUpgradedConnections) {
  std::atomic<bool> upgraded{false};
  Router r;
  r.Add("GET", "/upgrade", [&upgraded](const Request&, Response& w) -> asio::awaitable<void> {
    w.Upgrade = [&upgraded](Upgraded&) -> asio::awaitable<void> {
      upgraded = true;
      co_await sleepFor(60s);
    };
    co_return;
  });
  Harness h(std::move(r));
  Client cl(h.port());
  ASSERT_TRUE(cl.send(request("GET", "/upgrade", "127.0.0.1")));
  ASSERT_TRUE(core::testing::WaitFor([&] { return upgraded.load(); }));
  const auto start = Clock::now();
  EXPECT_FALSE(h.shutdown(30s));
  EXPECT_LE(Clock::now() - start, 15s);
}

// Running out of descriptors is transient: accepting pauses and resumes
// once descriptors are free again, and Serve does not return.
TEST(Server, AcceptSurvivesRunningOutOfDescriptors) {
  // UBSan's checks open a pipe to probe memory; with no descriptors left
  // they report objects they cannot read.
  if (common::testing::UnderASan) GTEST_SKIP() << "needs descriptors the sanitizer runtime would lack";
  Harness h;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket comes first; then every descriptor is filled under
  // a lowered limit, so the server's accept finds none. (Freeing one for
  // the client instead would race with the server's own threads.)
  const int clientFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(clientFd, 0);
  rlimit low = saved;
  low.rlim_cur = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    low.rlim_cur = std::max<rlim_t>(low.rlim_cur, std::stoul(e.path().filename().string()) + 1);
  }
  low.rlim_cur += 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; fillers.size() < 4096 && (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  std::optional<testing::Reply> reply;
  {
    Client cl(clientFd, h.port());
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.send(request("GET", "/api/v1/state", "127.0.0.1")));
    std::this_thread::sleep_for(200ms);
    // The limit goes up first, so that nothing the server does on waking
    // finds the descriptors used up again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers) ::close(fd);
    reply = cl.read();
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto again = exchange(h.port(), request("GET", "/api/v1/state", "127.0.0.1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(Server, ListenFailureReturnsAtOnce) {
  Harness taken;
  asio::io_context io;
  Options o;
  common::testing::TempDir dir("zd-api-listen");
  std::optional<config::StoreError> err;
  auto store = config::Store::Open(dir / "config.json", err);
  ASSERT_TRUE(store);
  o.Store = store.get();
  o.Executor = io.get_executor();
  auto srv = Server::New(std::move(o));
  auto fut = asio::co_spawn(io, srv->ListenAndServe(taken.port()), asio::use_future);
  for (const auto end = Clock::now() + common::testing::Scaled(10s);
       fut.wait_for(0s) != std::future_status::ready && Clock::now() < end;)
    io.run_for(20ms);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(fut.get() == std::errc::address_in_use);
}

}  // namespace
}  // namespace api
