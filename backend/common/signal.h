// Signal: a one-shot broadcast that Asio coroutines can await.
//
// A waiter takes the current signal of whatever it watches, looks at the
// state, and then awaits the signal; the owner fires it on the next change
// and installs a fresh one. Firing never runs a waiter inline: every waiting
// operation is posted to its own executor, so firing under a lock is safe.
// Each wait honours per-operation cancellation (it ends with
// operation_aborted), so it combines with timers through awaitable
// operators. As for any cancellable operation, a waiter on an io_context
// run by several threads must run on a strand:
//
//   auto sig = buffer.Wake();
//   if (nothing to do) {
//     co_await (sig->AsyncWait(use_awaitable) || timer.async_wait(use_awaitable));
//   }
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace common {

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  static std::shared_ptr<Signal> Make();

 private:
  struct makeKey;

 public:
  // Only Make can call it: it builds the signal and its count in one
  // allocation.
  explicit Signal(makeKey);

  // Fire completes every waiter and every later wait at once. Only the first
  // call does anything.
  void Fire();
  bool Fired() const;

  // AsyncWait completes with no error once the signal has fired, or with
  // operation_aborted when its cancellation slot is triggered first.
  template <typename CompletionToken>
  auto AsyncWait(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          self->start(Handler(std::move(handler)), std::move(ex));
        },
        token);
  }

  // Waiters counts the operations now waiting (for tests).
  std::size_t Waiters() const;

 private:
  struct Waiter;
  void start(Handler h, boost::asio::any_io_executor ex);
  void cancel(std::uint64_t id);

  mutable std::mutex mu_;
  bool fired_ = false;
  std::uint64_t nextID_ = 0;
  std::list<Waiter> waiters_;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace common
