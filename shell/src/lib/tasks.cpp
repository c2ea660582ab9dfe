// The task pool of the task commands.
#include "lib/lib.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lib {

void RunTask(std::function<void()> fn) {
  // Downloads and hotkey registration may wait on the network or the X
  // server; four threads keep one slow command from holding up the others.
  static boost::asio::thread_pool pool(4);
  boost::asio::post(pool, std::move(fn));
}

}  // namespace lib
