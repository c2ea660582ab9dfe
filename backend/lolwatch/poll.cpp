// The polling loop: one round of requests every few seconds, reported when
// something changed.
#include "lolwatch/lolwatch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace lolwatch {

namespace asio = boost::asio;

Poller New() { return Poller{std::string(DefaultBaseURL), lolwatch::Client{}}; }

asio::awaitable<bool> Poller::get(relay::Context ctx, std::string_view path, std::string& body) const {
  co_return co_await Client.Get(std::move(ctx), BaseURL + std::string(path), body);
}

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

asio::awaitable<gsi::Update> Poller::Poll(relay::Context ctx) const {
  // Each co_await stands alone: the compiler mishandles one inside && or ||.
  gsi::Update u;
  std::string body;
  GameStats stats;
  const bool answered = co_await get(ctx, "/gamestats", body);
  if (!answered || !DecodeGameStats(body, stats)) {
    u.Phase = std::string(gsi::PhaseMenu);
    co_return u;
  }
  u.Phase = std::string(gsi::PhaseLive);
  u.Map = std::move(stats.MapName);
  u.Mode = std::move(stats.GameMode);
  bool end = false;
  const bool events = co_await get(ctx, "/eventdata", body);
  if (events && DecodeEvents(body, end) && end) u.Phase = std::string(gsi::PhaseGameOver);
  std::string name;
  const bool player = co_await get(ctx, "/activeplayername", body);
  if (player && DecodePlayerName(body, name) && !blank(name)) {
    u.Own = true;
    u.Player = std::move(name);
  }
  co_return u;
}

asio::awaitable<void> Poller::Run(relay::Context ctx, Report report) const {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto next = Clock::now();
  std::optional<gsi::Update> last;
  Clock::time_point reported;
  while (true) {
    gsi::Update u = co_await Poll(ctx);
    if (ctx.Done()->Fired()) co_return;
    const auto now = Clock::now();
    if (!last || u.Phase != last->Phase || u.Own != last->Own || now - reported >= Repeat) {
      co_await report(u);
      last = std::move(u);
      reported = now;
    }
    // A poll that took longer than the period does not make the next ones
    // come in a burst.
    next = std::max(next + Every, Clock::now());
    tick.expires_at(next);
    co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              ctx.Done()->AsyncWait(asio::as_tuple(asio::use_awaitable)));
    if (ctx.Done()->Fired()) co_return;
  }
}

}  // namespace lolwatch
