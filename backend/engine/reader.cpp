#include "engine/reader.h"

#include <algorithm>

namespace engine {

namespace {

constexpr std::int64_t ms = 1'000'000;
// A shorter delay jumps at once to a keyframe this close to its exact point;
// otherwise it waits for one at most changeGiveUp, then takes what there is.
constexpr std::int64_t closeEnough = 60 * ms;
constexpr std::int64_t changeGiveUp = 10'000 * ms;
// A waiting change is examined again at least this often.
constexpr std::int64_t changeRecheck = 50 * ms;
// After a jump, frames stamped this long after the keyframe end the skipping
// of early audio.
constexpr std::uint64_t dropWindowMs = 2000;
// Footage kept beyond the delay so the reader never sits at the very edge.
constexpr std::int64_t floorMargin = 2'000 * ms;

}  // namespace

std::string ToString(Phase p) {
  switch (p) {
    case Phase::Arming:
      return "arming";
    case Phase::Live:
      return "live";
    case Phase::Delayed:
      return "delayed";
  }
  return "live";
}

nlohmann::ordered_json ToJson(const ReaderStatus& s) {
  return {{"phase", ToString(s.Phase)}, {"targetMs", s.TargetMs}, {"appliedMs", s.AppliedMs},
          {"readyInMs", s.ReadyInMs},   {"lagMs", s.LagMs},         {"jumps", s.Jumps},
          {"pending", s.Pending}};
}

Reader::Reader(std::shared_ptr<Buffer> b, Duration initial) : b_(std::move(b)), changed_(common::Signal::Make()) {
  const std::int64_t d = std::max<std::int64_t>(0, initial.count());
  applied_ = pace_ = target_ = d;
  std::lock_guard lk(mu_);
  cursor_ = b_->Bounds().first;
  pinFloorLocked();
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<Buffer> b, Duration initial) {
  return std::make_shared<Reader>(std::move(b), initial);
}

void Reader::SetTarget(Duration d) { SetTargetAt(d, Now()); }

void Reader::SetTargetAt(Duration d, std::int64_t now) {
  std::lock_guard lk(mu_);
  target_ = std::max<std::int64_t>(0, d.count());
  tryApplyLocked(now);
  fireChangedLocked();
}

void Reader::Hold() {
  std::lock_guard lk(mu_);
  target_ = applied_;
  pending_ = false;
  fireChangedLocked();
}

void Reader::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  b_->SetFloor(Duration(0));
}

void Reader::ResumeAfterGap(std::uint64_t seq, Duration gap) {
  std::lock_guard lk(mu_);
  const std::int64_t g = std::clamp<std::int64_t>(gap.count(), 0, applied_);
  seam_ = seq;
  seamGap_ = g;
  applied_ -= g;
  pace_ -= g;
  target_ = std::max<std::int64_t>(0, target_ - g);
  pinFloorLocked();
  fireChangedLocked();
}

Duration Reader::Applied() const {
  std::lock_guard lk(mu_);
  return Duration(applied_);
}

void Reader::SeekLive(std::int64_t now) {
  std::lock_guard lk(mu_);
  if (auto k = keyAtOrBeforeLocked(now - seamOffsetLocked() - pace_)) jumpLocked(k->seq);
}

std::pair<Duration, bool> Reader::DueIn(std::int64_t now) const {
  std::lock_guard lk(mu_);
  auto f = b_->Get(std::max(cursor_, b_->Bounds().first));
  if (!f) return {Duration(0), false};
  const std::int64_t due = f->Recv + pace_ + seamOffsetLocked();
  return {Duration(std::max<std::int64_t>(0, due - now)), true};
}

std::pair<common::SignalPtr, common::SignalPtr> Reader::Wake() const {
  std::lock_guard lk(mu_);
  return {b_->Wake(), changed_};
}

void Reader::Reconnect(std::int64_t now) {
  std::lock_guard lk(mu_);
  if (!emitted_) return;
  pace_ = applied_;
  const std::int64_t so = seamOffsetLocked();
  if (auto k = keyAtOrBeforeLocked(now - applied_ - so); k && k->seq > cursor_) {
    // Skip what was missed during the outage; the delay keeps its value.
    jumpLocked(k->seq);
    if (applied_ > 0) pace_ = now - k->recv - so;
  } else if (auto back = cursor_ > 0 ? b_->KeyAtOrBeforeSeq(cursor_ - 1) : std::nullopt) {
    // Start again at the keyframe of the group that was being sent.
    jumpLocked(*back);
    disc_ = true;
  } else {
    needKey_ = true;
    disc_ = true;
  }
  pinFloorLocked();
}

bool Reader::AtEOF() const {
  std::lock_guard lk(mu_);
  return b_->Closed() && cursor_ >= b_->Bounds().second;
}

ReaderStatus Reader::Status(std::int64_t now) const {
  std::lock_guard lk(mu_);
  ReaderStatus s;
  if (applied_ < target_) {
    s.Phase = Phase::Arming;
  } else if (applied_ <= 0) {
    s.Phase = Phase::Live;
  } else {
    s.Phase = Phase::Delayed;
  }
  s.TargetMs = target_ / ms;
  s.AppliedMs = applied_ / ms;
  s.Pending = target_ != applied_;
  if (s.Pending) {
    const std::int64_t r = readyInLocked(now);
    s.ReadyInMs = r < 0 ? -1 : r / ms;
  }
  if (emitted_ && now - lastRecv_ > 0) s.LagMs = (now - lastRecv_) / ms;
  s.Jumps = jumps_;
  return s;
}

Step Reader::Next(std::int64_t now) {
  std::lock_guard lk(mu_);
  if (target_ != applied_) tryApplyLocked(now);
  Step st;
  st.BufferWake = b_->Wake();
  st.Changed = changed_;
  auto [first, next] = b_->Bounds();
  if (cursor_ < first) {
    resyncLocked(now);
    next = b_->Bounds().second;
  }
  Frame cand;
  for (;;) {
    if (cursor_ >= next) {
      if (!b_->Closed()) return st;  // nothing to send yet: wait for a push
      next = b_->Bounds().second;
      if (cursor_ < next) continue;
      Step end;
      end.Eof = true;
      return end;
    }
    auto f = b_->Get(cursor_);
    if (!f) {
      resyncLocked(now);
      next = b_->Bounds().second;
      continue;
    }
    if (seam_ != 0 && cursor_ >= seam_) {
      seam_ = 0;
      seamGap_ = 0;
      needKey_ = true;
      disc_ = true;
      since_ = now;
      pinFloorLocked();
    }
    if (needKey_ && !f->Keyframe() && !f->Header()) {
      ++cursor_;
      continue;
    }
    if (dropping_ && !f->Header()) {
      if (f->Time < dropBefore_) {
        ++cursor_;
        continue;
      }
      if (f->Audio() || f->Time > std::uint64_t{dropBefore_} + dropWindowMs) dropping_ = false;
    }
    cand = std::move(*f);
    break;
  }
  const std::int64_t due = cand.Recv + pace_ + seamOffsetLocked();
  if (now < due) {
    std::int64_t wait = due - now;
    if (target_ != applied_) wait = std::min(wait, changeRecheck);
    st.Wait = Duration(wait);
    st.ChangePending = target_ != applied_;
    return st;
  }
  if (cand.Keyframe()) needKey_ = false;
  ++cursor_;
  lastRecv_ = cand.Recv;
  emitted_ = true;
  Step out;
  out.OK = true;
  out.Discontinuity = disc_;
  disc_ = false;
  out.Frame = std::move(cand);
  return out;
}

std::optional<Reader::Key> Reader::keyAtOrBeforeLocked(std::int64_t recv) const {
  auto seq = b_->KeyAtOrBefore(recv);
  if (!seq) return std::nullopt;
  auto f = b_->Get(*seq);
  if (!f) return std::nullopt;  // evicted between the two calls
  return Key{*seq, f->Recv};
}

std::optional<Reader::Key> Reader::keyAfterLocked(std::uint64_t seq) const {
  auto k = b_->KeyAfter(seq);
  if (!k) return std::nullopt;
  auto f = b_->Get(*k);
  if (!f) return std::nullopt;
  return Key{*k, f->Recv};
}

void Reader::pinFloorLocked() {
  if (released_) return;
  b_->SetFloor(Duration(seamOffsetLocked() + pace_ + floorMargin));
}

std::int64_t Reader::readyInLocked(std::int64_t now) const {
  const std::int64_t t = target_;
  auto k = keyAtOrBeforeLocked(now - t);
  if (applied_ < t) {
    if (k) return 0;
    auto oldest = b_->OldestKey();
    if (!oldest) return -1;
    auto f = b_->Get(*oldest);
    if (!f) return -1;
    return std::max<std::int64_t>(0, t - (now - f->Recv));
  }
  std::uint64_t from = cursor_ == 0 ? 0 : cursor_ - 1;
  if (k && k->seq > from) {
    if ((now - t) - k->recv <= closeEnough) return 0;
    from = k->seq;
  }
  auto after = keyAfterLocked(from);
  if (!after) return -1;
  return std::max<std::int64_t>(0, t - (now - after->recv));
}

void Reader::tryApplyLocked(std::int64_t now) {
  const std::int64_t t = target_;
  if (t == applied_) {
    pending_ = false;
    return;
  }
  if (!pending_) {
    pending_ = true;
    since_ = now;
  }
  if (seamGap_ != 0) return;  // waits until the cursor has passed the seam
  auto k = keyAtOrBeforeLocked(now - t);
  std::int64_t pace = t;
  if (!emitted_) {
    if (t > applied_) {
      if (!k) return;
    } else if (k && k->seq > cursor_) {
      jumpLocked(k->seq);
    }
  } else if (t > applied_) {
    if (!k) return;  // arming: the buffer holds no footage that old yet
    if (k->seq < cursor_) {
      jumpLocked(k->seq);
      // Released at once at its real age; the rest follows in real time.
      pace = std::max(t, now - k->recv);
    } else {
      pace = std::max(pace_, t);
    }
  } else {
    const bool ahead = k && k->seq > cursor_;
    if (ahead && (now - t) - k->recv <= closeEnough) {
      jumpLocked(k->seq);
    } else if (now - since_ < changeGiveUp) {
      return;
    } else if (ahead) {
      jumpLocked(k->seq);
    }
  }
  applied_ = t;
  pace_ = pace;
  pending_ = false;
  pinFloorLocked();
}

void Reader::resyncLocked(std::int64_t now) {
  if (auto k = keyAtOrBeforeLocked(now - seamOffsetLocked() - pace_)) {
    jumpLocked(k->seq);
  } else if (auto oldest = b_->OldestKey()) {
    jumpLocked(*oldest);
  } else {
    cursor_ = b_->Bounds().first;
    needKey_ = true;
    disc_ = true;
  }
}

void Reader::jumpLocked(std::uint64_t k) {
  if (k == cursor_ && !needKey_) return;
  auto f = b_->Get(k);
  if (!f) return;  // no longer kept
  cursor_ = k;
  needKey_ = false;
  dropBefore_ = f->Time;
  dropping_ = true;
  if (emitted_) {
    disc_ = true;
    ++jumps_;
  }
}

void Reader::fireChangedLocked() {
  changed_->Fire();
  changed_ = common::Signal::Make();
}

}  // namespace engine
