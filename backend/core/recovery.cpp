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
    if (app->recoverTick(r, s, rec)) break;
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

bool App::recoverTick(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s,
                      const std::shared_ptr<recovery>& rec) {
  bool own = false;
  {
    std::lock_guard lk(r->mu);
    own = r->rec == rec && r->tail == s;
  }
  if (!own) {
    endRecovery(r, s, rec, "taken over");
    return true;
  }
  if (engine::Now() >= rec->deadline) {
    endRecovery(r, s, rec, "the delayed footage ran out");
    return true;
  }
  return false;
}

bool App::endRecovery(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s,
                      const std::shared_ptr<recovery>& rec, const std::string& reason) {
  rec->cancel->Fire();
  {
    std::lock_guard lk(r->mu);
    if (r->rec == rec) r->rec = nullptr;
  }
  if (!rec->claim()) return false;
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
