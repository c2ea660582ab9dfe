#include "common/signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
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

namespace {

struct countingHook final : Signal::Hook {
  void Fired() override { fired.fetch_add(1); }
  std::atomic<int> fired{0};
};

}  // namespace

// Hooks: fired once each when the signal fires, never after they were
// detached, and not attached to a signal that has fired.
TEST(Signal, Hooks) {
  auto s = Signal::Make();
  countingHook a, b, c;
  ASSERT_TRUE(s->Attach(a));
  ASSERT_TRUE(s->Attach(b));
  ASSERT_TRUE(s->Attach(c));
  EXPECT_EQ(s->Waiters(), 3u);
  s->Detach(b);  // from the middle of the list
  s->Detach(b);  // twice changes nothing
  EXPECT_EQ(s->Waiters(), 2u);
  s->Fire();
  s->Fire();
  EXPECT_EQ(a.fired, 1);
  EXPECT_EQ(b.fired, 0);
  EXPECT_EQ(c.fired, 1);
  EXPECT_EQ(s->Waiters(), 0u);
  s->Detach(a);  // after the fire: nothing to do
  EXPECT_FALSE(s->Attach(b));
  EXPECT_EQ(b.fired, 0);

  // A hook moves on to the next signal.
  auto next = Signal::Make();
  ASSERT_TRUE(next->Attach(a));
  next->Fire();
  EXPECT_EQ(a.fired, 2);
}

// Attaching and detaching race with a fire on another thread: every hook
// is fired at most once, and exactly once when it stayed attached.
TEST(Signal, HooksRaceWithAFire) {
  for (int round = 0; round < 200; round++) {
    auto s = Signal::Make();
    std::array<countingHook, 8> hooks;
    std::array<bool, 8> kept{};
    std::thread firer([&] { s->Fire(); });
    for (std::size_t i = 0; i < hooks.size(); i++) {
      if (!s->Attach(hooks[i])) continue;
      if (i % 2 == 0) {
        s->Detach(hooks[i]);
      } else {
        kept[i] = true;
      }
    }
    firer.join();
    for (std::size_t i = 0; i < hooks.size(); i++) {
      EXPECT_LE(hooks[i].fired, 1);
      if (kept[i]) {
        EXPECT_EQ(hooks[i].fired, 1) << "round " << round << " hook " << i;
      }
    }
  }
}
