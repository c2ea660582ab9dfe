// The recovery of a draining route: while its stored footage plays out, a
// returning encoder may continue the stream. A recovery ends exactly once:
// claimed by that encoder's publish, or ended with a reason, which closes
// the buffer so that the rest goes out and the stream ends.
#include "core/app.h"
#include "core/internal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr Nanos kRecoverStep = 2s;
// kOBSStepLimit bounds one step's OBS connection and requests.
constexpr auto kOBSStepLimit = 6s;
// kSecondLook is how long a step waits before looking for an OBS process
// whose WebSocket did not answer once more.
constexpr auto kSecondLook = 500ms;

}  // namespace

bool App::armRecoveryLocked(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s) {
  const std::string mode = store_->Get().automation.recover.mode;
  if (mode != "hint" && mode != "auto") return false;
  const Nanos left = s->reader->Applied();
  if (left <= 0ns) return false;
  auto rec = std::make_shared<recovery>();
  rec->route = r->cfg.id;
  rec->mode = mode;
  rec->started = engine::Now();
  rec->deadline = rec->started + left.count();
  r->rec = rec;
  logs::Printf("[Recover:%s] source gone, %s of footage left to play - watching OBS (%s)", rec->route.c_str(),
               FormatDuration(std::chrono::round<std::chrono::seconds>(left)).c_str(), mode.c_str());
  tasks_.Spawn(asio::make_strand(opts_.Executor), "recovery", watchRecovery(shared_from_this(), r, s, rec));
  return true;
}

asio::awaitable<void> App::watchRecovery(std::shared_ptr<App> app, std::shared_ptr<route> r,
                                         std::shared_ptr<session> s, std::shared_ptr<recovery> rec) {
  for (;;) {
    const bool ended = co_await app->recoverTick(r, s, rec);
    if (ended) break;
    app->notify();
    asio::steady_timer tick(co_await asio::this_coro::executor, kRecoverStep);
    auto woke = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          rec->cancel->AsyncWait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1 || rec->cancel->Fired()) {
      app->endRecovery(r, s, rec, "cancelled");
      break;
    }
  }
  rec->cancel->Fire();
}

asio::awaitable<bool> App::recoverTick(std::shared_ptr<route> r, std::shared_ptr<session> s,
                                       std::shared_ptr<recovery> rec) {
  bool own = false;
  {
    std::lock_guard lk(r->mu);
    own = r->rec == rec && r->tail == s;
  }
  if (!own) {
    endRecovery(r, s, rec, "taken over");
    co_return true;
  }
  if (engine::Now() >= rec->deadline) {
    endRecovery(r, s, rec, "the delayed footage ran out");
    co_return true;
  }
  const bool running = co_await offThread([this] { return obsRunning(); });
  if (!running) {
    rec->set("waiting", true);
    co_return false;
  }
  // One bound for the connection and every request of this step; ended
  // early with the recovery.
  const relay::Context ctx(rec->cancel, relay::Context::Clock::now() + kOBSStepLimit);
  auto [c, cerr] = co_await OBSConnect(ctx);
  if (cerr) {
    if (rec->seenGone()) co_return false;
    // OBS may be shutting down: look again shortly before giving up on it.
    asio::steady_timer look(co_await asio::this_coro::executor, kSecondLook);
    co_await (look.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              rec->cancel->AsyncWait(asio::as_tuple(asio::use_awaitable)));
    if (rec->cancel->Fired()) co_return false;
    const bool still = co_await offThread([this] { return obsRunning(); });
    if (still) {
      endRecovery(r, s, rec, "OBS is still running");
      co_return true;
    }
    rec->set("waiting", true);
    co_return false;
  }
  auto [live, lerr] = co_await c.Streaming(ctx);
  if (!lerr && live) {
    rec->set("resuming", false);
  } else if (!rec->seenGone()) {
    c.Close();
    endRecovery(r, s, rec, "OBS stopped the stream");
    co_return true;
  } else if (rec->mode == "auto") {
    rec->set("starting", false);
    notify();
    const relay::Error err = co_await obsResumeStream(ctx, c);
    if (err) {
      logs::Printf("[Recover:%s] cannot start the stream in OBS: %s", rec->route.c_str(),
                   logs::Field(err.Message()).c_str());
      rec->fail(err.Message());
    } else {
      logs::Printf("[Recover:%s] OBS is back, stream started again", rec->route.c_str());
      rec->set("resuming", false);
    }
  } else {
    rec->set("ready", false);
  }
  c.Close();
  co_return false;
}

bool App::endRecovery(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s,
                      const std::shared_ptr<recovery>& rec, const std::string& reason) {
  // Claimed before the watcher is woken: else the watcher, ending on the
  // cancel, could claim it first and end it under its own reason.
  const bool won = rec->claim();
  rec->cancel->Fire();
  {
    std::lock_guard lk(r->mu);
    if (r->rec == rec) r->rec = nullptr;
  }
  if (!won) return false;
  s->buf->Close();
  logs::Printf("[Recover:%s] %s - the remaining footage goes out and the stream ends", rec->route.c_str(),
               reason.c_str());
  Emit("recover_ended", {{"route", rec->route}, {"reason", reason}});
  notify();
  return true;
}

std::error_code App::CancelRecovery() {
  std::vector<std::shared_ptr<route>> list;
  {
    std::lock_guard lk(mu_);
    list = routeListLocked();
  }
  bool ended = false;
  for (const auto& r : list) {
    std::shared_ptr<recovery> rec;
    std::shared_ptr<session> tail;
    {
      std::lock_guard lk(r->mu);
      rec = r->rec;
      tail = r->tail;
    }
    if (!rec || !tail) continue;
    // A returning encoder may have claimed it first; then it did not end here.
    if (endRecovery(r, tail, rec, "cancelled by the user")) ended = true;
  }
  return ended ? std::error_code{} : ErrNoRecovery;
}

std::optional<RecoveryState> firstRecovery(const std::vector<std::shared_ptr<route>>& routes, std::int64_t now) {
  for (const auto& r : routes) {
    std::lock_guard lk(r->mu);
    if (r->rec) return r->rec->status(now);
  }
  return std::nullopt;
}

std::optional<RecoveryState> App::Recovery() const {
  std::vector<std::shared_ptr<route>> list;
  {
    std::lock_guard lk(mu_);
    list = routeListLocked();
  }
  return firstRecovery(list, engine::Now());
}

}  // namespace core
