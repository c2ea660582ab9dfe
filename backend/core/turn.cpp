#include "core/turn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace core {

namespace asio = boost::asio;

namespace {

// waitFor waits until mine fires or ctx ends; on a strand of its own, as
// Signal's waits need on an io_context run by several threads.
asio::awaitable<void> waitFor(common::SignalPtr mine, relay::Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, ctx.Deadline());
  co_await (mine->AsyncWait(tuple) || ctx.Done()->AsyncWait(tuple) || timer.async_wait(tuple));
}

}  // namespace

asio::awaitable<std::pair<Turn::Held, relay::Error>> Turn::Take(relay::Context ctx) {
  common::SignalPtr mine;
  {
    std::lock_guard lk(mu_);
    if (!busy_) {
      busy_ = true;
      co_return std::pair{Held(this), relay::Error()};
    }
    mine = common::Signal::Make();
    waiting_.push_back(mine);
  }
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(ex), waitFor(mine, ctx), asio::use_awaitable);
  {
    std::lock_guard lk(mu_);
    if (!mine->Fired()) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), mine));
      relay::Error err = ctx.Err(relay::Context::Clock::now());
      // The timer may end a hair before the clock says so.
      if (!err) err = relay::Error(relay::ErrDeadlineExceeded);
      co_return std::pair{Held(), std::move(err)};
    }
  }
  // The turn is ours, also when the context ended at the same moment.
  co_return std::pair{Held(this), relay::Error()};
}

void Turn::giveBack() {
  std::lock_guard lk(mu_);
  if (waiting_.empty()) {
    busy_ = false;
    return;
  }
  // Fired under the lock (it runs no waiter inline): a waiter whose context
  // ends now sees either its signal fired or itself still in the queue.
  waiting_.front()->Fire();
  waiting_.pop_front();
}

}  // namespace core
