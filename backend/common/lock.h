// OrderedMutex: a mutex with a place in the backend's lock order.
//
// Locks are taken outermost first: clip, application, route, recovery,
// publisher, reader, buffer, and last the innermost ones (settings store,
// event hub, log hub, meters), under which no other lock is taken. With
// ZD_LOCK_CHECKS (debug and test builds) a lock taken out of that order, or
// released by another thread than the one that took it (what a lock held
// across co_await looks like), aborts the process with a message.
//
//   common::OrderedMutex mu{common::LockLevel::Route};
//   std::lock_guard lk(mu);
#pragma once

#include <mutex>
#include <thread>

namespace common {

enum class LockLevel : int {
  Clip = 1,
  Application,
  Route,
  Recovery,
  Publisher,
  Reader,
  Buffer,
  Innermost,
};

class OrderedMutex {
 public:
  explicit OrderedMutex(LockLevel level) : level_(level) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

  void lock();
  void unlock();
  // try_lock never waits, so it may be used out of order (the clip lock).
  bool try_lock();

  LockLevel Level() const { return level_; }

 private:
  std::mutex mu_;
  const LockLevel level_;
  // The holder, kept with ZD_LOCK_CHECKS only (lock.cpp decides: the class
  // is the same in every build).
  [[maybe_unused]] std::thread::id owner_;
};

// HoldsLockAbove tells whether this thread holds an ordered lock outside
// the innermost level (always false without ZD_LOCK_CHECKS).
bool HoldsOuterLock();

}  // namespace common
