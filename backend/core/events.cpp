#include "core/events.h"

namespace core {

nlohmann::ordered_json ToJson(const Event& e) {
  nlohmann::ordered_json j{{"type", e.Type}};
  if (!e.Data.empty()) j["data"] = e.Data;
  return j;
}

Subscription::Subscription(boost::asio::any_io_executor ex, std::weak_ptr<Hub> hub)
    : Changed(ex, 1), Events(ex, EventRoom), hub_(std::move(hub)) {}

void Subscription::Close() {
  if (auto h = hub_.lock()) h->remove(this);
}

std::shared_ptr<Hub> Hub::Make() { return std::shared_ptr<Hub>(new Hub()); }

std::shared_ptr<Subscription> Hub::Subscribe(boost::asio::any_io_executor ex) {
  auto s = std::make_shared<Subscription>(std::move(ex), weak_from_this());
  std::lock_guard lk(mu_);
  subs_.emplace(s.get(), s);
  return s;
}

template <typename Fn>
void Hub::offerLocked(Fn fn) {
  for (auto it = subs_.begin(); it != subs_.end();) {
    // A subscription dropped meanwhile may die with this reference; its
    // destructor takes no hub lock.
    if (auto s = it->second.lock()) {
      fn(*s);
      ++it;
    } else {
      it = subs_.erase(it);
    }
  }
}

void Hub::Notify() {
  std::lock_guard lk(mu_);
  offerLocked([](Subscription& s) { s.Changed.try_send(boost::system::error_code{}); });
}

void Hub::Emit(std::string type, nlohmann::ordered_json data) {
  auto e = std::make_shared<const Event>(Event{std::move(type), std::move(data)});
  std::lock_guard lk(mu_);
  offerLocked([&](Subscription& s) { s.Events.try_send(boost::system::error_code{}, e); });
}

std::size_t Hub::Subscribers() {
  std::lock_guard lk(mu_);
  return subs_.size();
}

void Hub::remove(Subscription* s) {
  std::lock_guard lk(mu_);
  subs_.erase(s);
}

}  // namespace core
