#include "common/lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace common {
namespace {

TEST(OrderedMutex, InOrderNestingWorks) {
  OrderedMutex route{LockLevel::Route}, reader{LockLevel::Reader}, buffer{LockLevel::Buffer};
  std::lock_guard a(route);
  std::lock_guard b(reader);
  std::lock_guard c(buffer);
#ifdef ZD_LOCK_CHECKS
  EXPECT_TRUE(HoldsOuterLock());
#endif
}

#ifdef ZD_LOCK_CHECKS
TEST(OrderedMutexDeathTest, InversionAborts) {
  OrderedMutex reader{LockLevel::Reader}, buffer{LockLevel::Buffer};
  EXPECT_DEATH(
      {
        std::lock_guard b(buffer);
        std::lock_guard a(reader);
      },
      "lock order violation");
}

TEST(OrderedMutexDeathTest, UnlockFromAnotherThreadAborts) {
  EXPECT_DEATH(
      {
        OrderedMutex route{LockLevel::Route};
        route.lock();
        std::thread([&] { route.unlock(); }).join();
      },
      "released by another thread");
}

TEST(OrderedMutex, TryLockMayGoOutOfOrder) {
  OrderedMutex clip{LockLevel::Clip}, app{LockLevel::Application};
  std::lock_guard a(app);
  ASSERT_TRUE(clip.try_lock());
  clip.unlock();
  EXPECT_TRUE(HoldsOuterLock());
}
#endif

}  // namespace
}  // namespace common
