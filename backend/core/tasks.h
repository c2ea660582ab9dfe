// Tasks starts the core's background tasks and counts the running ones, so
// that the system information can report them and tests can wait for them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

namespace core {

class Tasks {
 public:
  // Spawn runs task on ex; it never starts before Spawn returns. An exception that escapes it is logged with the
  // task's name; it ends that task only.
  void Spawn(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<void> task);
  int Count() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace core
