#include "common/deadline.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct owner : std::enable_shared_from_this<owner> {
  explicit owner(boost::asio::io_context& io) : d(io.get_executor(), *this, &owner::overdue) {}
  void overdue() { overdues++; }
  Deadline<owner> d;
  int overdues = 0;
};

// Operations that each end in time never trip it, however often the due
// time moves on; one left running past its due time does, once.
TEST(Deadline, OnlyAnOverdueOperationTrips) {
  boost::asio::io_context io;
  auto o = std::make_shared<owner>(io);
  boost::asio::steady_timer tick(io);
  int ops = 0;
  std::function<void()> next = [&] {
    o->d.Begin(Clock::now() + 1s);
    tick.expires_after(10ms);
    tick.async_wait([&](boost::system::error_code) {
      EXPECT_FALSE(o->d.End());
      if (++ops < 30) next();
    });
  };
  next();
  io.run_for(5s);
  EXPECT_EQ(ops, 30);
  EXPECT_EQ(o->overdues, 0);

  io.restart();
  o->d.Begin(Clock::now() + 50ms);
  io.run_for(3s);  // an earlier due time moves the timer forward
  EXPECT_EQ(o->overdues, 1);
  EXPECT_TRUE(o->d.End());
}

// A timer set far ahead does not keep its owner, and its owner's end
// leaves nothing to run.
TEST(Deadline, OwnerMayGoWhileTheTimerIsSet) {
  boost::asio::io_context io;
  auto o = std::make_shared<owner>(io);
  o->d.Begin(Clock::now() + 1h);
  std::weak_ptr<owner> weak = o;
  o.reset();
  EXPECT_TRUE(weak.expired());
  io.run_for(100ms);
}

}  // namespace
}  // namespace common
