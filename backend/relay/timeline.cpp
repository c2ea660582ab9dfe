#include "relay/timeline.h"

#include <algorithm>
#include <cmath>

namespace relay {

namespace {

struct rate {
  double num, den;
};

// The standard frame rates, in the order they are tried.
constexpr rate kRates[] = {{24000, 1001}, {24, 1},        {25, 1},  {30000, 1001}, {30, 1},  {48, 1},
                           {50, 1},       {60000, 1001},  {60, 1},  {72, 1},       {75, 1},  {90, 1},
                           {100, 1},      {120000, 1001}, {120, 1}, {144, 1},      {165, 1}, {240, 1}};
constexpr std::int64_t kMinSteps = 300;
constexpr double kRateTolerance = 0.0005;
constexpr std::int64_t kMaxCountedStep = 250;
constexpr std::int64_t kDefaultStep = 20;

// roundAway rounds to the nearest integer, halves away from zero.
std::int64_t roundAway(double v) { return static_cast<std::int64_t>(std::round(v)); }

}  // namespace

double timeline::frameDuration() const {
  if (stepCount_ < kMinSteps) return 0;
  double avg = static_cast<double>(stepSum_) / static_cast<double>(stepCount_);
  for (const auto& r : kRates) {
    double fd = 1000 * r.den / r.num;
    if (std::abs(avg - fd) <= kRateTolerance * fd) return fd;
  }
  return 0;
}

std::int64_t timeline::step() const {
  if (double fd = frameDuration(); fd > 0) return roundAway(fd);
  if (videoStep_ >= 1 && videoStep_ <= 199) return videoStep_;
  return kDefaultStep;
}

void timeline::snapToGrid(std::int64_t src, std::int64_t comp) {
  double fd = frameDuration();
  if (fd == 0) return;
  // Each grid point is at least 4 ms after the one before, and the first
  // tried is at most half a frame before the shift already chosen, which
  // clears everything sent: the loop ends within a few rounds.
  std::int64_t n = roundAway(static_cast<double>(offset_ - anchor_) / fd);
  for (;; n++) {
    std::int64_t off = anchor_ + roundAway(static_cast<double>(n) * fd);
    if (lastAny_ < off + src && lastPresent_ < off + src + comp) {
      offset_ = off;
      return;
    }
  }
}

std::uint32_t timeline::mapTime(std::uint32_t src32, bool disc, bool video, bool audio, std::int32_t comp32) {
  std::int64_t src = src32, comp = comp32;
  if (!started_) {
    started_ = true;
    offset_ = anchor_ = -src;
  } else if (disc) {
    std::int64_t base = std::max(lastAny_, lastPresent_ - comp);
    offset_ = base + step() - src;
    snapToGrid(src, comp);
    haveVideoSrc_ = false;  // no step is measured across the jump
  }
  if (video && comp >= 0) {
    if (haveVideoSrc_ && lastVideoSrc_ < src) {
      std::int64_t d = src - lastVideoSrc_;
      videoStep_ = d;
      // Steps of dropped frames (one and a half times the mean or more)
      // stay out of the rate estimate.
      if (d < kMaxCountedStep && (stepCount_ == 0 || 2 * d < (3 * stepSum_) / stepCount_)) {
        stepSum_ += d;
        stepCount_++;
      }
    }
    lastVideoSrc_ = src;
    haveVideoSrc_ = true;
  }
  std::int64_t out = std::max<std::int64_t>(offset_ + src, 0);
  if (video) {
    out = std::max(out, lastVideo_);
    lastVideo_ = out;
  } else if (audio) {
    out = std::max(out, lastAudio_);
    lastAudio_ = out;
  }
  lastAny_ = std::max(lastAny_, out);
  lastPresent_ = std::max(lastPresent_, out + comp);
  return static_cast<std::uint32_t>(out);
}

}  // namespace relay
