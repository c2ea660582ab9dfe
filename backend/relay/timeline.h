// timeline maps the FLV timestamps of the frames a destination connection
// sends to the timestamps that go out: starting at 0, never falling within
// a kind of media, and keeping their cadence across the jumps of the delay
// reader. Between discontinuities the output advances exactly as the
// input; at a discontinuity the shift is chosen anew so the next frame
// follows the last one sent by one frame duration and, once the video
// frame rate is known, lands on the grid of whole frame durations counted
// from the first frame.
//
//   relay::timeline tl;                           // one per connection
//   std::uint32_t ts = tl.mapTime(frame.Time, step.Discontinuity, isVideo, isAudio, compositionOffset);
//
// Used by one task only; no locking.
#pragma once

#include <cstdint>

namespace relay {

class timeline {
 public:
  // mapTime gives the output timestamp of a frame (ms). comp is a video
  // frame's composition offset, 0 for anything else. The first frame maps
  // to 0 whatever its discontinuity flag.
  std::uint32_t mapTime(std::uint32_t src, bool disc, bool video, bool audio, std::int32_t comp);

  // frameDuration is 1000 / r for the first standard rate r that the mean
  // of at least 300 counted video steps matches within 0.05 %, else 0.
  double frameDuration() const;
  // step is the gap left after the last frame at a discontinuity, in ms.
  std::int64_t step() const;

 private:
  void snapToGrid(std::int64_t src, std::int64_t comp);

  bool started_ = false;
  std::int64_t offset_ = 0;
  std::int64_t anchor_ = 0;
  std::int64_t lastVideo_ = 0;
  std::int64_t lastAudio_ = 0;
  std::int64_t lastAny_ = 0;
  std::int64_t lastPresent_ = 0;
  std::int64_t videoStep_ = 0;
  std::int64_t lastVideoSrc_ = 0;
  bool haveVideoSrc_ = false;
  std::int64_t stepSum_ = 0;
  std::int64_t stepCount_ = 0;
};

}  // namespace relay
