#include "engine/buffer.h"

#include <algorithm>

namespace engine {

namespace {

const auto monoBase = std::chrono::steady_clock::now();

constexpr std::size_t initialSlots = 1024;
constexpr std::int64_t nsPerMs = 1'000'000;
// Frames of a stream without keyframes are kept this long beyond the
// retention before they are dropped one by one.
constexpr std::int64_t keylessGrace = 10'000 * nsPerMs;
constexpr std::size_t npos = static_cast<std::size_t>(-1);

}  // namespace

std::int64_t Now() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - monoBase).count();
}

nlohmann::ordered_json ToJson(const BufferStats& s) {
  return {{"frames", s.Frames},
          {"bytes", s.Bytes},
          {"spanMs", s.SpanMs},
          {"instantMaxMs", s.InstantMaxMs},
          {"retentionMs", s.RetentionMs}};
}

std::shared_ptr<Buffer> NewBuffer(Duration retain, std::int64_t maxBytes) {
  return std::make_shared<Buffer>(retain, maxBytes);
}

Buffer::Buffer(Duration retain, std::int64_t maxBytes)
    : ring_(initialSlots), retain_(retain.count()), maxBytes_(maxBytes), wake_(common::Signal::Make()) {}

void Buffer::SetRetention(Duration retain, std::int64_t maxBytes) {
  std::lock_guard lk(mu_);
  retain_ = retain.count();
  maxBytes_ = maxBytes;
  evictLocked();
}

void Buffer::SetFloor(Duration need) {
  std::lock_guard lk(mu_);
  if (need.count() == floor_) return;
  floor_ = need.count();
  evictLocked();
}

void Buffer::Push(Frame f) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (count_ == ring_.size()) growLocked();
  const std::uint64_t seq = first_ + count_;
  bytes_ += static_cast<std::int64_t>(common::BodySize(f.Data));
  if (f.Keyframe()) keys_.push_back(seq);
  if (f.Header()) {
    if (f.Flags & FlagData) {
      meta_ = f;
    } else if (f.Video()) {
      videoHdr_ = f;
    } else if (f.Audio()) {
      audioHdr_ = f;
    }
  }
  ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(f);
  ++count_;
  evictLocked();
  wake_->Fire();
  wake_ = common::Signal::Make();
}

void Buffer::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  wake_->Fire();
  wake_ = common::Signal::Make();
}

bool Buffer::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

common::SignalPtr Buffer::Wake() const {
  std::lock_guard lk(mu_);
  return wake_;
}

std::pair<std::uint64_t, std::uint64_t> Buffer::Bounds() const {
  std::lock_guard lk(mu_);
  return {first_, first_ + count_};
}

std::optional<Frame> Buffer::Get(std::uint64_t seq) const {
  std::lock_guard lk(mu_);
  if (seq < first_ || seq - first_ >= count_) return std::nullopt;
  return slotLocked(seq);
}

std::optional<std::uint64_t> Buffer::KeyAtOrBefore(std::int64_t recv) const {
  std::lock_guard lk(mu_);
  const std::size_t i = keyAtOrBeforeRecvLocked(recv);
  if (i == npos) return std::nullopt;
  return keys_[i];
}

std::optional<std::uint64_t> Buffer::KeyAtOrBeforeSeq(std::uint64_t seq) const {
  std::lock_guard lk(mu_);
  auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(keysHead_);
  auto it = std::upper_bound(begin, keys_.end(), seq);
  if (it == begin) return std::nullopt;
  return *(it - 1);
}

std::optional<std::uint64_t> Buffer::KeyAfter(std::uint64_t seq) const {
  std::lock_guard lk(mu_);
  auto it = std::upper_bound(keys_.begin() + static_cast<std::ptrdiff_t>(keysHead_), keys_.end(), seq);
  if (it == keys_.end()) return std::nullopt;
  return *it;
}

std::optional<std::uint64_t> Buffer::OldestKey() const {
  std::lock_guard lk(mu_);
  if (keysHead_ == keys_.size()) return std::nullopt;
  return keys_[keysHead_];
}

std::vector<Frame> Buffer::Since(std::int64_t recv) const {
  std::lock_guard lk(mu_);
  const std::size_t i = keyAtOrBeforeRecvLocked(recv);
  if (i == npos) return {};
  std::vector<Frame> out;
  const std::uint64_t next = first_ + count_;
  out.reserve(next - keys_[i]);
  for (std::uint64_t s = keys_[i]; s < next; ++s) out.push_back(slotLocked(s));
  return out;
}

std::vector<Frame> Buffer::Headers() const {
  std::lock_guard lk(mu_);
  std::vector<Frame> out;
  for (const auto* h : {&meta_, &videoHdr_, &audioHdr_}) {
    if (*h) out.push_back(**h);
  }
  return out;
}

BufferStats Buffer::Stats(std::int64_t now) const {
  std::lock_guard lk(mu_);
  BufferStats s;
  s.Frames = static_cast<int>(count_);
  s.Bytes = bytes_;
  s.RetentionMs = std::max(retain_, floor_) / nsPerMs;
  if (count_ == 0) return s;
  s.SpanMs = (slotLocked(first_ + count_ - 1).Recv - slotLocked(first_).Recv) / nsPerMs;
  if (keysHead_ < keys_.size()) {
    const std::int64_t age = now - slotLocked(keys_[keysHead_]).Recv;
    if (age > 0) s.InstantMaxMs = age / nsPerMs;
  }
  return s;
}

const Frame& Buffer::slotLocked(std::uint64_t seq) const {
  return ring_[(head_ + (seq - first_)) & (ring_.size() - 1)];
}

std::size_t Buffer::keyAtOrBeforeRecvLocked(std::int64_t recv) const {
  auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(keysHead_);
  auto it = std::upper_bound(begin, keys_.end(), recv,
                             [this](std::int64_t r, std::uint64_t seq) { return r < slotLocked(seq).Recv; });
  if (it == begin) return npos;
  return static_cast<std::size_t>(it - 1 - keys_.begin());
}

void Buffer::evictLocked() {
  if (count_ == 0) return;
  const std::int64_t newest = slotLocked(first_ + count_ - 1).Recv;
  const std::int64_t keep = std::max(retain_, floor_);
  const std::int64_t cutoff = newest - keep;
  // The byte cap gives way to the floor: it only trims footage older than
  // what the reader's delay still needs, else the reader would lose its
  // position again and again and send nothing.
  const std::int64_t floorCut = newest - floor_;
  if (keysHead_ < keys_.size()) {
    const std::size_t i = keyAtOrBeforeRecvLocked(cutoff);
    if (i != npos) dropUntilLocked(keys_[i]);
    // The byte cap drops whole groups of pictures from the front, but never
    // the newest one nor the one holding the floor.
    const std::size_t f = keyAtOrBeforeRecvLocked(floorCut);
    const std::uint64_t limit = f != npos ? keys_[f] : first_;
    while (maxBytes_ > 0 && bytes_ > maxBytes_ && keys_.size() - keysHead_ >= 2) {
      const std::uint64_t to = first_ < keys_[keysHead_] ? keys_[keysHead_] : keys_[keysHead_ + 1];
      if (to > limit) break;
      dropUntilLocked(to);
    }
  } else {
    while (count_ > 0 && slotLocked(first_).Recv < cutoff - keylessGrace) popFrontLocked();
  }
  // A stream that keeps fewer than two keyframes (a very long group of
  // pictures, intra refresh) would otherwise grow without bound: trim it
  // frame by frame to the cap, short of the floor. The stored headers stay
  // available apart from the ring, and a reader whose position goes
  // resynchronises.
  if (maxBytes_ > 0 && bytes_ > maxBytes_ && keys_.size() - keysHead_ < 2) {
    while (count_ > 1 && bytes_ > maxBytes_ && (floor_ == 0 || slotLocked(first_).Recv < floorCut)) popFrontLocked();
  }
}

void Buffer::dropUntilLocked(std::uint64_t seq) {
  while (count_ > 0 && first_ < seq) popFrontLocked();
}

void Buffer::popFrontLocked() {
  Frame& f = ring_[head_];
  bytes_ -= static_cast<std::int64_t>(common::BodySize(f.Data));
  f = Frame{};  // releases the body now
  head_ = (head_ + 1) & (ring_.size() - 1);
  --count_;
  ++first_;
  if (keysHead_ < keys_.size() && keys_[keysHead_] < first_) ++keysHead_;
  if (keysHead_ == keys_.size()) {
    keys_.clear();
    keysHead_ = 0;
  } else if (keysHead_ >= 64 && keysHead_ * 2 >= keys_.size()) {
    keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(keysHead_));
    keysHead_ = 0;
  }
}

void Buffer::growLocked() {
  std::vector<Frame> bigger(ring_.size() * 2);
  for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
  ring_.swap(bigger);
  head_ = 0;
}

}  // namespace engine
