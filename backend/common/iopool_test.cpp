#include "common/iopool.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

namespace common {
namespace {

// Each executor of the pool stays on one thread, the next one is another
// thread, and the round comes back to the first.
TEST(IOPool, NextPinsWorkToOneThreadEach) {
  IOPool pool(3);
  ASSERT_EQ(pool.Size(), 3u);
  auto threadOf = [](const boost::asio::any_io_executor& ex) {
    std::promise<std::thread::id> p;
    auto f = p.get_future();
    boost::asio::post(ex, [&p] { p.set_value(std::this_thread::get_id()); });
    return f.get();
  };
  std::vector<boost::asio::any_io_executor> ex;
  for (int i = 0; i < 4; i++) ex.push_back(pool.Next());
  std::set<std::thread::id> seen;
  for (int i = 0; i < 3; i++) {
    const std::thread::id t = threadOf(ex[i]);
    EXPECT_NE(t, std::this_thread::get_id());
    for (int k = 0; k < 20; k++) EXPECT_EQ(threadOf(ex[i]), t);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(threadOf(ex[3]), threadOf(ex[0]));
  pool.Stop();
  pool.Stop();  // again: nothing left to do
}

}  // namespace
}  // namespace common
