// The task pool of the task commands.
#include "lib/app.h"
#include "lib/lib.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lib {

boost::asio::thread_pool& TaskPool() {
  // Downloads and hotkey registration may wait on the network or the X
  // server; four threads keep one slow command from holding up the others.
  static boost::asio::thread_pool pool(4);
  return pool;
}

void RunTask(std::function<void()> fn) { boost::asio::post(TaskPool(), std::move(fn)); }

}  // namespace lib
