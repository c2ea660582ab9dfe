#include "common/lock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace common {

#ifdef ZD_LOCK_CHECKS

namespace {

thread_local std::vector<LockLevel> held;

[[noreturn]] void fail(const char* what, LockLevel level) {
  std::fprintf(stderr, "lock order violation: %s (level %d)\n", what, static_cast<int>(level));
  std::abort();
}

}  // namespace

void OrderedMutex::lock() {
  for (LockLevel h : held) {
    if (h >= level_) fail("lock taken while holding a lock of the same or an inner level", level_);
  }
  mu_.lock();
  owner_ = std::this_thread::get_id();
  held.push_back(level_);
}

bool OrderedMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  owner_ = std::this_thread::get_id();
  held.push_back(level_);
  return true;
}

void OrderedMutex::unlock() {
  if (owner_ != std::this_thread::get_id()) fail("lock released by another thread", level_);
  owner_ = {};
  auto it = std::find(held.rbegin(), held.rend(), level_);
  if (it != held.rend()) held.erase(std::next(it).base());
  mu_.unlock();
}

bool HoldsOuterLock() {
  return std::any_of(held.begin(), held.end(), [](LockLevel l) { return l < LockLevel::Innermost; });
}

#else

void OrderedMutex::lock() { mu_.lock(); }
bool OrderedMutex::try_lock() { return mu_.try_lock(); }
void OrderedMutex::unlock() { mu_.unlock(); }
bool HoldsOuterLock() { return false; }

#endif

}  // namespace common
