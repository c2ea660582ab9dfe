// Deadline ends an operation of its owner that outlasts its due time. The
// due time moves on with every operation (now + a limit), so one timer
// serves them all: it is moved only when it would go off too late, one
// that goes off early during an operation sets itself again, and one that
// goes off between operations does nothing. A stream of operations costs
// no timer work per operation. Header-only.
//
//   class conn : public std::enable_shared_from_this<conn> {
//     common::Deadline<conn> write_{ex, *this, &conn::Abort};
//     ... write_.Begin(Clock::now() + 10s); co_await ...; if (write_.End()) timed out;
//   };
//
// Everything runs on the owner's executor. The owner is shared; the timer
// holds it weakly, so a timer set far ahead keeps nothing alive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace common {

template <typename Owner>
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point Never = Clock::time_point::max();

  // overdue is called on the owner when an operation passes its due time.
  Deadline(const boost::asio::any_io_executor& ex, Owner& owner, void (Owner::*overdue)())
      : timer_(ex), owner_(owner), overdue_(overdue) {}

  // Begin starts an operation due by t (Never: no limit).
  void Begin(Clock::time_point t) {
    active_ = true;
    passed_ = false;
    Move(t);
  }
  // Move changes the due time of the operation under way, or of the next.
  void Move(Clock::time_point t) {
    due_ = t;
    if (t == Never || (armed_ && timer_.expiry() <= t)) return;
    arm();
  }
  // End ends the operation; true when it passed its due time.
  bool End() {
    active_ = false;
    return passed_;
  }
  bool Active() const { return active_; }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_at(due_);  // a wait it replaces ends as aborted
    timer_.async_wait([weak = owner_.weak_from_this(), this](boost::system::error_code ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;  // this went with its owner
      armed_ = false;
      if (!active_ || due_ == Never) return;
      if (Clock::now() < due_) {
        arm();
        return;
      }
      passed_ = true;
      (owner_.*overdue_)();
    });
  }

  boost::asio::steady_timer timer_;
  Owner& owner_;
  void (Owner::*overdue_)();
  Clock::time_point due_ = Never;
  bool armed_ = false;
  bool active_ = false;
  bool passed_ = false;
};

}  // namespace common
