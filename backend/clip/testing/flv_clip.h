// Test support: clip a recorded FLV file as the core clips its buffer. Tags
// are classified and stored with the read loop's flags, received at their
// own time stamps; the clip is the stored headers plus the frames from the
// keyframe at or before (newest - seconds). Header-only.
#pragma once

#include "clip/clip.h"
#include "media/classify.h"
#include "rtmp/testing/flv.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace clip::testing {

// FrameOf makes the frame the read loop makes of a tag; Flags stays 0 for a
// tag of no kind, which the read loop skips.
inline engine::Frame FrameOf(std::uint8_t type, std::uint32_t time, std::vector<std::uint8_t> body) {
  const media::Info in = media::Classify(type, body);
  engine::Frame f;
  f.Type = type;
  f.Time = time;
  f.Recv = std::int64_t{time} * 1'000'000;
  switch (in.Kind) {
    case media::KindVideo: f.Flags = engine::FlagVideo; break;
    case media::KindAudio: f.Flags = engine::FlagAudio; break;
    case media::KindData: f.Flags = engine::FlagData; break;
    default: break;
  }
  if (f.Flags && in.Keyframe) f.Flags |= engine::FlagKeyframe;
  if (f.Flags && in.Header) f.Flags |= engine::FlagHeader;
  f.Data = common::MakeBody(std::move(body));
  return f;
}

// ClipTags stores tags in a buffer that keeps everything and saves the last
// seconds of it to path.
inline Error ClipTags(std::vector<rtmp::testing::FLVTag> tags, const std::filesystem::path& path, std::int64_t seconds,
                      Info& out) {
  engine::Buffer buf(std::chrono::hours(1000), 0);
  for (auto& t : tags) {
    engine::Frame f = FrameOf(t.Type, t.Timestamp, std::move(t.Body));
    if (f.Flags) buf.Push(std::move(f));
  }
  const auto [first, next] = buf.Bounds();
  const auto newest = first < next ? buf.Get(next - 1) : std::nullopt;
  const std::int64_t from = newest ? newest->Recv - seconds * 1'000'000'000 : 0;
  return Save(path, buf.Headers(), buf.Since(from), out);
}

}  // namespace clip::testing
