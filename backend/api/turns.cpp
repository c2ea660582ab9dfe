#include "api/turns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<Turns> Turns::Make(std::size_t n) { return std::make_shared<Turns>(makeKey{}, n); }

Turns::Turns(makeKey, std::size_t n) : free_(n), freed_(common::Signal::Make()) {}

Turns::Turn Turns::takeLocked() {
  --free_;
  return Turn(static_cast<void*>(this), [self = shared_from_this()](void*) { self->giveBack(); });
}

void Turns::giveBack() {
  common::SignalPtr fired;
  {
    std::lock_guard lk(mu_);
    ++free_;
    fired = std::exchange(freed_, common::Signal::Make());
  }
  fired->Fire();
}

asio::awaitable<Turns::Turn> Turns::Take(common::SignalPtr gone, std::chrono::milliseconds limit) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  if (!gone) gone = common::Signal::Make();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  for (;;) {
    common::SignalPtr freed;
    {
      std::lock_guard lk(mu_);
      if (free_ > 0) co_return takeLocked();
      freed = freed_;
    }
    // Every waiter wakes when a turn comes back; one of them takes it and
    // the others wait again.
    const auto woke = co_await (freed->AsyncWait(tuple) || timer.async_wait(tuple) || gone->AsyncWait(tuple));
    if (woke.index() != 0) co_return nullptr;
  }
}

}  // namespace api
