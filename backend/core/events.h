// The event hub: the core's fan-out of change notices to its listeners (the
// live WebSocket connections, one subscription each).
//
// Every change that the State would show signals the hub; a few operations
// also push a typed Event. The hub never waits for a listener: a change
// signal merges into the one already pending, and an event that finds a
// listener's queue of 32 full is dropped for that listener only. Receivers
// are completed by posting to their executor, never inline, so senders may
// signal while holding core locks.
//
//   auto sub = hub->Subscribe(strand);
//   for (;;) {
//     co_await sub->Changed.async_receive(use_awaitable);   // then send a fresh State
//   }
//   ...
//   sub->Close();
#pragma once

#include "common/lock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace core {

// Event is one pushed notice; it is shared read-only by every receiver.
struct Event {
  std::string Type;
  nlohmann::ordered_json Data;  // an object; left out of the JSON when empty
};
nlohmann::ordered_json ToJson(const Event& e);
using EventPtr = std::shared_ptr<const Event>;

class Hub;

class Subscription {
 public:
  using ChangedQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  using EventQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, EventPtr)>;

  static constexpr std::size_t EventRoom = 32;

  Subscription(boost::asio::any_io_executor ex, std::weak_ptr<Hub> hub);

  // Close stops further deliveries; what is queued stays readable. Closing
  // twice does nothing. A subscription that is dropped without Close is
  // forgotten by the hub at its next signal.
  void Close();

  ChangedQueue Changed;  // room for one pending signal
  EventQueue Events;     // room for EventRoom events

 private:
  std::weak_ptr<Hub> hub_;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> Make();

  // Subscribe adds a listener whose queues complete on ex.
  std::shared_ptr<Subscription> Subscribe(boost::asio::any_io_executor ex);
  // Notify offers one change signal to every listener without waiting.
  void Notify();
  // Emit offers the event to every listener without waiting.
  void Emit(std::string type, nlohmann::ordered_json data = nlohmann::ordered_json::object());
  // Subscribers counts the registered listeners (tests: none may linger).
  std::size_t Subscribers();

 private:
  friend class Subscription;
  Hub() = default;
  void remove(Subscription* s);

  // offerLocked calls fn with every live subscription and forgets the
  // dropped ones.
  template <typename Fn>
  void offerLocked(Fn fn);

  common::OrderedMutex mu_{common::LockLevel::Innermost};
  std::map<const Subscription*, std::weak_ptr<Subscription>> subs_;
};

}  // namespace core
