// Turn lets operations on another program's state (OBS's stream service,
// its files) run one at a time. Take waits until no one else holds the
// turn, within the caller's context, and gives the turn back when the Held
// it returned goes; waiters are served in the order they came.
//
//   auto [held, err] = co_await turn.Take(ctx);
//   if (err) co_return err;   // the context ended first: relay::ErrCanceled or ErrDeadlineExceeded
//   ... read, change, write ...
#pragma once

#include "common/signal.h"
#include "relay/context.h"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace core {

class Turn {
 public:
  // Held is the turn, given back when it goes; a default Held holds
  // nothing.
  class Held {
   public:
    Held() = default;
    ~Held() {
      if (t_) t_->giveBack();
    }
    Held(Held&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
    Held& operator=(Held&& o) noexcept {
      if (this != &o) {
        if (t_) t_->giveBack();
        t_ = std::exchange(o.t_, nullptr);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class Turn;
    explicit Held(Turn* t) : t_(t) {}
    Turn* t_ = nullptr;
  };

  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Take must not be awaited by a holder of the turn. The Turn must
  // outlive every Held.
  boost::asio::awaitable<std::pair<Held, relay::Error>> Take(relay::Context ctx);

 private:
  // giveBack hands the turn to the first waiter, or frees it.
  void giveBack();

  std::mutex mu_;
  bool busy_ = false;
  std::deque<common::SignalPtr> waiting_;  // fired when the turn is theirs
};

}  // namespace core
