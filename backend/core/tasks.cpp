#include "core/tasks.h"

#include "logs/logs.h"

#include <boost/asio/post.hpp>

namespace core {

void Tasks::Spawn(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<void> task) {
  ++*count_;
  auto done = [count = count_, name = std::move(name)](std::exception_ptr e) {
    --*count;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logs::Printf("[Main] task %s failed: %s", name.c_str(), x.what());
    } catch (...) {
      logs::Printf("[Main] task %s failed", name.c_str());
    }
  };
  // Never started inline: callers may hold locks, and an executor run by
  // this very thread would otherwise run the task's first steps at once.
  // The task itself keeps the plain executor: awaitable operators
  // misbehave on one that forbids blocking.
  auto held = std::make_shared<boost::asio::awaitable<void>>(std::move(task));
  boost::asio::post(ex, [ex, held, done = std::move(done)]() mutable {
    boost::asio::co_spawn(ex, std::move(*held), std::move(done));
  });
}

}  // namespace core
