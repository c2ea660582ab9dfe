#include "core/tasks.h"

#include "logs/logs.h"

namespace core {

void Tasks::Spawn(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<void> task) {
  ++*count_;
  // Never started inline: callers may hold locks, and an executor run by
  // this very thread would otherwise run the task's first steps at once.
  auto never = boost::asio::require(std::move(ex), boost::asio::execution::blocking.never);
  boost::asio::co_spawn(std::move(never), std::move(task), [count = count_, name = std::move(name)](std::exception_ptr e) {
    --*count;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logs::Printf("[Main] task %s failed: %s", name.c_str(), x.what());
    } catch (...) {
      logs::Printf("[Main] task %s failed", name.c_str());
    }
  });
}

}  // namespace core
