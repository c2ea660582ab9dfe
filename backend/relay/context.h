// Context carries a caller's cancellation and an optional deadline into an
// operation that waits on the network or on other tasks. The operation ends
// early, with the context's error, once the context is cancelled or its
// deadline has passed.
//
//   relay::Context ctx(stop, relay::Context::Clock::now() + 25s);  // stop: a common::Signal
//   auto [up, err] = co_await relay::DialRTMP(ctx, url);
//   if (err.Is(relay::ErrCanceled)) ...                              // stop fired
//
// A Context is a small value; copies share the cancellation. Cancel may be
// called from any thread.
#pragma once

#include "common/signal.h"
#include "relay/ingest.h"

#include <chrono>

namespace relay {

enum class ContextErrc { Canceled = 1, DeadlineExceeded };
const boost::system::error_category& ContextCategory();
inline boost::system::error_code make_error_code(ContextErrc e) { return {static_cast<int>(e), ContextCategory()}; }

// ErrCanceled: "context canceled"; ErrDeadlineExceeded: "context deadline
// exceeded".
inline const boost::system::error_code ErrCanceled = make_error_code(ContextErrc::Canceled);
inline const boost::system::error_code ErrDeadlineExceeded = make_error_code(ContextErrc::DeadlineExceeded);

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline unless given.
  explicit Context(Clock::time_point deadline = Clock::time_point::max()) : Context(common::Signal::Make(), deadline) {}
  // A context cancelled when `cancel` fires.
  explicit Context(common::SignalPtr cancel, Clock::time_point deadline = Clock::time_point::max())
      : cancel_(std::move(cancel)), deadline_(deadline) {}

  void Cancel() const { cancel_->Fire(); }
  const common::SignalPtr& Done() const { return cancel_; }
  // Deadline is time_point::max() when there is none.
  Clock::time_point Deadline() const { return deadline_; }

  // Err is the reason the context has ended at `now`, or no error.
  Error Err(Clock::time_point now) const {
    if (cancel_->Fired()) return Error(ErrCanceled);
    if (now >= deadline_) return Error(ErrDeadlineExceeded);
    return {};
  }

 private:
  common::SignalPtr cancel_;
  Clock::time_point deadline_;
};

}  // namespace relay

template <>
struct boost::system::is_error_code_enum<relay::ContextErrc> : std::true_type {};
