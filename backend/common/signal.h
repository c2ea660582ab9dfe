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

#include <atomic>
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

  // Hook is a registration for a waiter that runs often and cannot afford
  // an operation per wait: Attach links it, at no allocation, and the
  // signal calls Fired once when it fires, on the firing thread and under
  // the signal's lock. Fired must only hand the news on (post to its
  // owner's executor) and must not call into the signal.
  class Hook {
   public:
    virtual void Fired() = 0;

   protected:
    Hook() = default;
    ~Hook() = default;

   private:
    friend class Signal;
    Hook* prev_ = nullptr;
    Hook* next_ = nullptr;
  };
  // Attach links h; false when the signal has already fired. A hook is
  // attached to one signal at a time.
  bool Attach(Hook& h);
  // Detach unlinks h if it is still attached; once it returns, Fired is
  // not called for h by this signal.
  void Detach(Hook& h);

  // Waiters counts the operations and hooks now waiting (for tests).
  std::size_t Waiters() const;

 private:
  struct Waiter;
  void start(Handler h, boost::asio::any_io_executor ex);
  void cancel(std::uint64_t id);

  mutable std::mutex mu_;
  // Written under mu_; Fired reads it without the lock, as waiters ask
  // it on every turn.
  std::atomic<bool> fired_{false};
  std::uint64_t nextID_ = 0;
  std::list<Waiter> waiters_;
  Hook* hooks_ = nullptr;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace common
