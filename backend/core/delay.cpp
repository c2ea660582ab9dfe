// The delay switch, how it reaches the routes, and the emergency cut.
#include "core/app.h"
#include "core/internal.h"

#include <algorithm>

namespace core {

using namespace std::chrono_literals;

namespace {

// Footage kept beyond what the delay needs, so that a keyframe older than
// the delay is still there when the reader looks for it.
constexpr Nanos kRetentionMargin = 4s;

// nextPreset is the preset after current, wrapping to the smallest; the
// smallest when the delay is off. presets is sorted and not empty. A stored
// preset outside the range is refused by the caller; the conversion is
// clamped so that a huge one cannot wrap into the range.
int nextPreset(const std::vector<std::int64_t>& presets, bool on, int current) {
  std::int64_t next = presets.front();
  if (on) {
    auto it = std::upper_bound(presets.begin(), presets.end(), static_cast<std::int64_t>(current));
    if (it != presets.end()) next = *it;
  }
  const int seconds = static_cast<int>(std::clamp<std::int64_t>(next, -1, MaxDelaySeconds + 1));
  return seconds == 0 ? -1 : seconds;
}

bool validSeconds(int seconds) { return seconds >= MinDelaySeconds && seconds <= MaxDelaySeconds; }

}  // namespace

Nanos App::targetForLocked(const config::Route& rc) const {
  return delayOn_ && rc.followDelay ? Nanos(std::chrono::seconds(delaySeconds_)) : 0ns;
}

void App::applyTargetsLocked() {
  const config::Config cfg = store_->Get();
  int active = 0;
  for (const auto& [id, r] : routes_) {
    if (r->hasSession()) ++active;
  }
  const std::int64_t cap = config::MemoryBudgetBytes(cfg.delay) / std::max(active, 1);
  for (const auto& [id, r] : routes_) {
    const Nanos target = targetForLocked(r->cfg);
    Nanos keep = target;
    if (cfg.delay.strategy == "standby" && r->cfg.followDelay) {
      keep = std::max({target, Nanos(std::chrono::seconds(cfg.delay.standbySeconds)),
                       Nanos(std::chrono::seconds(delaySeconds_))});
    }
    r->apply(target, keep + kRetentionMargin, cap);
  }
}

std::error_code App::setDelay(delaySwitch sw, int seconds, std::string_view source,
                              const std::vector<std::int64_t>& presets) {
  if (seconds != 0 && !validSeconds(seconds)) return ErrInvalidDelay;
  bool changed = false, on = false;
  int now = 0;
  {
    std::lock_guard lk(mu_);
    // A flip or a step to the next preset is decided here, under the
    // lock: two presses at the same moment are two flips or two steps.
    if (sw == delaySwitch::next) {
      seconds = nextPreset(presets, delayOn_, delaySeconds_);
      if (!validSeconds(seconds)) return ErrInvalidDelay;
    }
    changed = seconds != 0 && seconds != delaySeconds_;
    if (seconds != 0) delaySeconds_ = seconds;
    switch (sw) {
      case delaySwitch::off: on = false; break;
      case delaySwitch::on: on = true; break;
      case delaySwitch::next: on = true; break;
      case delaySwitch::flip: on = !delayOn_; break;
      case delaySwitch::keep: on = delayOn_; break;
    }
    delayOn_ = on;
    if (source != SourceAutomation) lastManual_ = clock();
    now = delaySeconds_;
    applyTargetsLocked();
  }
  logs::Printf("[Delay] %.*s -> on=%s %ds", static_cast<int>(source.size()), source.data(), on ? "true" : "false",
               now);
  if (changed) {
    auto err = store_->Update([now](config::Config& c) -> std::optional<config::StoreError> {
      c.delay.seconds = now;
      return std::nullopt;
    });
    if (err) logs::Printf("[Delay] persist: %s", err->message.c_str());
  }
  notify();
  return {};
}

std::error_code App::ToggleDelay(std::string_view source) { return setDelay(delaySwitch::flip, 0, source); }

std::error_code App::EnableDelay(int seconds, std::string_view source) {
  return setDelay(delaySwitch::on, seconds, source);
}

std::error_code App::DisableDelay(std::string_view source) { return setDelay(delaySwitch::off, 0, source); }

std::error_code App::SelectDelay(int seconds, std::string_view source) {
  return setDelay(delaySwitch::keep, seconds, source);
}

std::error_code App::CycleDelay(std::string_view source) {
  const config::Config cfg = store_->Get();
  std::vector<std::int64_t> presets = cfg.delay.presets ? *cfg.delay.presets : std::vector<std::int64_t>{};
  if (presets.empty()) return ErrNoPresets;
  std::sort(presets.begin(), presets.end());
  return setDelay(delaySwitch::next, 0, source, presets);
}

std::optional<config::StoreError> App::SetOverlayVisible(bool visible) {
  return store_->Update([visible](config::Config& c) -> std::optional<config::StoreError> {
    c.overlay.visible = visible;
    return std::nullopt;
  });
}

std::optional<config::StoreError> App::ToggleOverlay() {
  // Flipped inside the update, which the store runs one at a time, so no
  // other change comes between reading the switch and writing it.
  return store_->Update([](config::Config& c) -> std::optional<config::StoreError> {
    c.overlay.visible = !c.overlay.visible;
    return std::nullopt;
  });
}

void route::stopPublishing(const std::atomic<bool>& cutNow) {
  std::lock_guard lk(mu);
  // A resume that came in since would otherwise be undone on this route
  // and leave it silent with no cut to resume from.
  if (!cutNow.load()) return;
  if (rec) rec->cancel->Fire();
  for (const auto& s : {sess, tail}) {
    if (!s || !s->pub) continue;
    s->pub->Stop();
    s->pub = nullptr;
    s->reader->Release();
  }
  // The forgotten tail has nobody left to close its log.
  if (tail) tail->closeLog();
  tail = nullptr;
}

void App::CutStream() {
  std::vector<std::shared_ptr<route>> list;
  {
    std::lock_guard lk(mu_);
    cut_ = true;
    cutNow_ = true;
    list = routeListLocked();
  }
  for (const auto& r : list) r->stopPublishing(cutNow_);
  logs::Log("[Delay] EMERGENCY STOP - all destinations disconnected");
  notify();
}

void App::ResumeStream() {
  std::vector<std::shared_ptr<route>> list;
  {
    std::lock_guard lk(mu_);
    cut_ = false;
    cutNow_ = false;
    delayOn_ = false;
    list = routeListLocked();
    applyTargetsLocked();
  }
  for (const auto& r : list) {
    std::lock_guard lk(r->mu);
    // A cut that came in since is not undone here.
    if (cutNow_.load()) break;
    if (!r->sess || r->sess->pub) continue;
    r->sess->reader = engine::NewReader(r->sess->buf, 0ns);
    r->sess->reader->SeekLive(engine::Now());
    startPublisherLocked(r, r->sess);
  }
  logs::Log("[Delay] stream resumed");
  notify();
}

}  // namespace core
