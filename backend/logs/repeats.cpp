// Repeats: one line per interval for each kind of line a peer can repeat.
#include "logs/logs.h"

#include <list>
#include <unordered_map>

namespace logs {

struct Repeats::kinds {
  struct kind {
    std::string key;
    Time passed;            // when its last line passed
    std::uint64_t held = 0;  // lines held back since
  };
  std::list<kind> order;  // seen longest ago first; its keys do not move
  std::unordered_map<std::string_view, std::list<kind>::iterator> index;
};

Repeats::Repeats(std::chrono::steady_clock::duration interval)
    : interval_(interval), kinds_(std::make_unique<kinds>()) {}

Repeats::~Repeats() = default;

bool Repeats::Pass(std::string_view key, Time now, std::uint64_t& held) {
  std::lock_guard lk(mu_);
  kinds& k = *kinds_;
  if (auto at = k.index.find(key); at != k.index.end()) {
    auto it = at->second;
    k.order.splice(k.order.end(), k.order, it);
    if (now - it->passed < interval_) {
      ++it->held;
      return false;
    }
    held = it->held;
    it->held = 0;
    it->passed = now;
    return true;
  }
  if (k.order.size() >= MaxKinds) {
    k.index.erase(k.order.front().key);
    k.order.pop_front();
  }
  auto it = k.order.insert(k.order.end(), kinds::kind{std::string(key), now, 0});
  k.index.emplace(it->key, it);
  held = 0;
  return true;
}

}  // namespace logs
