// The live socket's connection. This is the only file that instantiates the
// WebSocket templates.
//
// Every task of a connection runs on the connection's strand and shares
// its state without locks: the writer (the request's task), the reader, a
// pump per hub queue and the write watchdog. The pumps and the reader hand
// over what they got and poke the writer's one wake-up; the writer then
// takes everything that is there, so nothing received is ever dropped by a
// race between waits.
#include "api/live.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <utility>
#include <vector>

#include "api/upgrade.h"
#include "core/app.h"
#include "logs/logs.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// wake is a strand-local wake-up: poke marks it and ends a running wait;
// a poke before the wait is kept.
class wake {
 public:
  explicit wake(const asio::any_io_executor& ex) : timer_(ex) {}
  void poke() {
    poked_ = true;
    timer_.cancel();
  }
  // wait returns once poked or at until.
  asio::awaitable<void> wait(Clock::time_point until) {
    if (!poked_) {
      timer_.expires_at(until);
      co_await timer_.async_wait(tuple);
    }
    poked_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool poked_ = false;
};

// runCommand is a coroutine of its own so that the blocking pool's task
// owns its copies of the arguments.
asio::awaitable<std::optional<std::string>> runCommand(std::shared_ptr<core::App> app, LiveCommand cmd) {
  co_return runLiveCommand(*app, cmd);
}

struct liveConn : std::enable_shared_from_this<liveConn> {
  liveConn(beast::tcp_stream&& s, std::shared_ptr<core::App> a, asio::any_io_executor b)
      : ws(std::move(s)),
        app(std::move(a)),
        blocking(std::move(b)),
        ex(ws.get_executor()),
        writer(ex),
        eventTaken(ex),
        deadline(ex, Clock::time_point::max()) {}

  asio::awaitable<void> run(websocket::request_type req);
  asio::awaitable<void> serve();
  asio::awaitable<void> read();
  asio::awaitable<void> pumpChanges();
  asio::awaitable<void> pumpEvents();
  asio::awaitable<void> watchWrites();
  asio::awaitable<bool> send(const std::string& msg);
  std::string state() const;
  void start(asio::awaitable<void> (liveConn::*task)());
  void ended();

  websocket::stream<beast::tcp_stream> ws;
  const std::shared_ptr<core::App> app;
  const asio::any_io_executor blocking;
  const asio::any_io_executor ex;
  std::shared_ptr<core::Subscription> sub;

  wake writer;                  // poked by every source and by a helper that ends
  wake eventTaken;              // poked by the writer when it took the held event
  asio::steady_timer deadline;  // of the write under way; max between writes

  bool changed = false;             // the hub signalled a change
  core::EventPtr held;              // the event the pump received
  std::deque<std::string> results;  // at most LiveResultRoom
  bool done = false;                // the reader ended
  bool closing = false;             // the writer is on its way out
  int helpers = 0;                  // running reader, pumps, watchdog
};

void liveConn::start(asio::awaitable<void> (liveConn::*task)()) {
  ++helpers;
  asio::co_spawn(ex, (this->*task)(), [self = shared_from_this()](const std::exception_ptr& e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        logs::Printf("[API] live socket task failed: %s", x.what());
      }
    }
    self->ended();
  });
}

void liveConn::ended() {
  --helpers;
  writer.poke();
}

std::string eventMessage(const core::Event& e) {
  return common::WriteJSON(nlohmann::ordered_json{{"type", "event"}, {"data", core::ToJson(e)}}, -1);
}

std::string liveConn::state() const {
  return common::WriteJSON(nlohmann::ordered_json{{"type", "state"}, {"data", core::ToJson(app->Snapshot())}}, -1);
}

// send writes one text message within LiveWriteDeadline; false when the
// connection failed.
asio::awaitable<bool> liveConn::send(const std::string& msg) {
  deadline.expires_after(LiveWriteDeadline);
  auto [ec, n] = co_await ws.async_write(asio::buffer(msg), tuple);
  deadline.expires_at(Clock::time_point::max());
  co_return !ec;
}

// watchWrites closes the socket when a write outlives its deadline; the
// stuck write then fails and the writer ends.
asio::awaitable<void> liveConn::watchWrites() {
  while (!closing) {
    co_await deadline.async_wait(tuple);
    if (!closing && deadline.expiry() <= Clock::now()) {
      beast::get_lowest_layer(ws).close();
      deadline.expires_at(Clock::time_point::max());
    }
  }
}

asio::awaitable<void> liveConn::pumpChanges() {
  for (;;) {
    auto [ec] = co_await sub->Changed.async_receive(tuple);
    if (ec) co_return;
    changed = true;
    writer.poke();
  }
}

// pumpEvents holds one event at a time; the rest wait in the hub's queue,
// which keeps its own bound.
asio::awaitable<void> liveConn::pumpEvents() {
  for (;;) {
    auto [ec, e] = co_await sub->Events.async_receive(tuple);
    if (ec) co_return;
    held = std::move(e);
    writer.poke();
    while (held && !closing) co_await eventTaken.wait(Clock::time_point::max());
    if (closing) co_return;
  }
}

asio::awaitable<void> liveConn::read() {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, tuple);
    // Over the limit the WebSocket layer has already closed with 1009.
    if (ec) break;
    LiveCommand cmd;
    const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (decodeLiveCommand(text, cmd)) break;
    buf.consume(buf.size());
    // Commands may fsync the settings: off the network threads.
    auto [failed, err] = co_await asio::co_spawn(blocking, runCommand(app, cmd), tuple);
    if (closing) break;
    if (failed) err = "internal error";
    if (results.size() < LiveResultRoom) {
      results.push_back(liveResult(cmd.ID, err.value_or("")));
      writer.poke();
    }
  }
  done = true;
}

// serve sends the first state, then whatever the sources hold whenever
// the writer wakes, until the reader ends or a write fails.
asio::awaitable<void> liveConn::serve() {
  if (!co_await send(state())) co_return;
  StateSchedule schedule(Clock::now());
  for (;;) {
    co_await writer.wait(schedule.Next());
    if (done) co_return;
    // Take what is there now; each message is encoded just before its
    // write. The held event came first, what waits in the hub's queue
    // follows.
    const bool sendState = schedule.Step(Clock::now(), std::exchange(changed, false));
    std::vector<core::EventPtr> events;
    if (held) {
      events.push_back(std::move(held));
      held.reset();
      eventTaken.poke();
      while (sub->Events.try_receive(
          [&](boost::system::error_code, core::EventPtr e) { events.push_back(std::move(e)); })) {
      }
    }
    const std::deque<std::string> answers = std::exchange(results, {});
    if (sendState && !co_await send(state())) co_return;
    for (const auto& e : events)
      if (!co_await send(eventMessage(*e))) co_return;
    for (const auto& m : answers)
      if (!co_await send(m)) co_return;
  }
}

asio::awaitable<void> liveConn::run(websocket::request_type req) {
  // Nothing is negotiated: no subprotocol, no compression.
  ws.set_option(websocket::permessage_deflate{});
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.handshake_timeout = LiveWriteDeadline;  // also bounds the closing handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(LiveReadLimit);
  // The handshake's answer, a refusal too, is never sniffed, like every
  // other answer past the guard.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set("X-Content-Type-Options", "nosniff"); }));
  auto [ec] = co_await ws.async_accept(req, tuple);
  if (ec) co_return;  // the WebSocket layer has answered

  sub = app->Subscribe(ex);
  start(&liveConn::watchWrites);
  start(&liveConn::pumpChanges);
  start(&liveConn::pumpEvents);
  start(&liveConn::read);
  try {
    co_await serve();
  } catch (const std::exception& e) {
    logs::Printf("[API] live socket failed: %s", e.what());
  }

  // On the way out, whatever the cause.
  closing = true;
  sub->Close();
  sub->Changed.close();
  sub->Changed.cancel();
  sub->Events.close();
  sub->Events.cancel();
  eventTaken.poke();
  if (done && ws.is_open()) {
    // The reader refused a message that is not a command; the handshake
    // time-out bounds the closing handshake.
    co_await ws.async_close(websocket::close_code::bad_payload, tuple);
  }
  beast::get_lowest_layer(ws).close();
  deadline.cancel();
  while (helpers > 0) co_await writer.wait(Clock::time_point::max());
}

}  // namespace

Handler liveHandler(std::shared_ptr<core::App> app) {
  return [app = std::move(app)](const Request& r, Response& w) -> asio::awaitable<void> {
    w.Upgrade = [app, blocking = r.Blocking](Upgraded& up) -> asio::awaitable<void> {
      // Bytes past the request header would be frames sent before the
      // handshake's answer; no client does that, so they are dropped.
      auto c = std::make_shared<liveConn>(std::move(up.Stream), app, blocking);
      co_await c->run(std::move(up.Request));
    };
    co_return;
  };
}

}  // namespace api
