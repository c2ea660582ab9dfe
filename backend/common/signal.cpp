#include "common/signal.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace common {

namespace asio = boost::asio;

struct Signal::makeKey {};

struct Signal::Waiter {
  std::uint64_t id;
  Handler handler;
  // Keeps the waiter's io_context running while the wait is pending: firing
  // usually comes from another thread, after the context ran out of work.
  asio::any_io_executor work;
};

namespace {

// complete posts the waiter's handler to its executor. The cancellation slot
// is cleared there, on the waiter's side, before the handler runs.
void completeWaiter(Signal::Handler h, asio::any_io_executor work, boost::system::error_code ec) {
  auto ex = work;
  asio::post(ex, [h = std::move(h), work = std::move(work), ec]() mutable {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}

}  // namespace

Signal::Signal(makeKey) {}

std::shared_ptr<Signal> Signal::Make() { return std::make_shared<Signal>(makeKey{}); }

void Signal::Fire() {
  std::list<Waiter> ready;
  {
    std::lock_guard lk(mu_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    ready.swap(waiters_);
    while (Hook* h = hooks_) {
      hooks_ = h->next_;
      h->prev_ = h->next_ = nullptr;
      h->Fired();
    }
  }
  for (auto& w : ready) completeWaiter(std::move(w.handler), std::move(w.work), {});
}

bool Signal::Fired() const { return fired_.load(std::memory_order_acquire); }

std::size_t Signal::Waiters() const {
  std::lock_guard lk(mu_);
  std::size_t n = waiters_.size();
  for (const Hook* h = hooks_; h; h = h->next_) n++;
  return n;
}

bool Signal::Attach(Hook& h) {
  std::lock_guard lk(mu_);
  if (fired_) return false;
  h.prev_ = nullptr;
  h.next_ = hooks_;
  if (hooks_) hooks_->prev_ = &h;
  hooks_ = &h;
  return true;
}

void Signal::Detach(Hook& h) {
  std::lock_guard lk(mu_);
  if (h.prev_) {
    h.prev_->next_ = h.next_;
  } else if (hooks_ == &h) {
    hooks_ = h.next_;
  } else {
    return;  // not attached here (any more)
  }
  if (h.next_) h.next_->prev_ = h.prev_;
  h.prev_ = h.next_ = nullptr;
}

void Signal::start(Handler h, asio::any_io_executor ex) {
  asio::any_io_executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  auto slot = asio::get_associated_cancellation_slot(h);
  std::unique_lock lk(mu_);
  if (fired_) {
    lk.unlock();
    completeWaiter(std::move(h), std::move(work), {});
    return;
  }
  std::uint64_t id = nextID_++;
  if (slot.is_connected()) {
    std::weak_ptr<Signal> weak = shared_from_this();
    slot.assign([weak, id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
  waiters_.push_back(Waiter{id, std::move(h), std::move(work)});
}

void Signal::cancel(std::uint64_t id) {
  std::list<Waiter> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        gone.splice(gone.begin(), waiters_, it);
        break;
      }
    }
  }
  for (auto& w : gone)
    completeWaiter(std::move(w.handler), std::move(w.work), boost::system::error_code(asio::error::operation_aborted));
}

}  // namespace common
