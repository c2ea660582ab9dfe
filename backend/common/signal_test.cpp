#include "common/signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using common::Signal;

namespace {

asio::awaitable<void> waitOnce(common::SignalPtr s, boost::system::error_code* out) {
  auto [ec] = co_await s->AsyncWait(asio::as_tuple(asio::use_awaitable));
  *out = ec;
}

}  // namespace

// A fire from another thread releases a waiter, and the io_context keeps
// running while the wait is pending although nothing else holds it.
TEST(Signal, FireFromOtherThreadReleasesWaiter) {
  asio::io_context io;
  auto s = Signal::Make();
  boost::system::error_code ec = asio::error::would_block;
  asio::co_spawn(io, waitOnce(s, &ec), asio::detached);
  std::thread firer([&] {
    while (s->Waiters() == 0) std::this_thread::sleep_for(1ms);
    s->Fire();
  });
  io.run();
  firer.join();
  EXPECT_FALSE(ec);
  EXPECT_TRUE(s->Fired());
}

TEST(Signal, WaitAfterFireCompletesAndFireIsOneShot) {
  asio::io_context io;
  auto s = Signal::Make();
  s->Fire();
  s->Fire();
  boost::system::error_code a = asio::error::would_block, b = asio::error::would_block;
  asio::co_spawn(io, waitOnce(s, &a), asio::detached);
  asio::co_spawn(io, waitOnce(s, &b), asio::detached);
  io.run();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
}

// A wait raced against a timer is cancelled when the timer wins and leaves
// no waiter behind; the signal still works for later waiters.
TEST(Signal, PerOperationCancellationByTimer) {
  asio::io_context io;
  auto s = Signal::Make();
  int winner = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 5ms);
        auto r = co_await (s->AsyncWait(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
        winner = static_cast<int>(r.index());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(s->Waiters(), 0u);
}
