// Frame makers shared by the engine's tests and benchmark.
#pragma once

#include "engine/buffer.h"

#include <cstdint>

namespace engine::testing {

constexpr std::int64_t Ms(std::int64_t v) { return v * 1'000'000; }
constexpr std::int64_t Sec(std::int64_t v) { return v * 1'000'000'000; }

inline Frame MakeFrame(std::uint8_t flags, std::uint32_t timeMs, std::int64_t recv, std::size_t size = 100) {
  Frame f;
  f.Flags = flags;
  f.Type = (flags & FlagVideo) ? 9 : (flags & FlagAudio) ? 8 : 18;
  f.Time = timeMs;
  f.Recv = recv;
  f.Data = common::MakeBody(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(timeMs)));
  return f;
}

// Key, Inter, Audio, VideoHeader, AudioHeader and Meta make one tag received
// at recvMs and stamped with the same time, unless another stamp is given.
inline Frame Key(std::int64_t recvMs, std::size_t size = 100) {
  return MakeFrame(FlagVideo | FlagKeyframe, static_cast<std::uint32_t>(recvMs), Ms(recvMs), size);
}
inline Frame Inter(std::int64_t recvMs, std::size_t size = 100) {
  return MakeFrame(FlagVideo, static_cast<std::uint32_t>(recvMs), Ms(recvMs), size);
}
inline Frame Audio(std::int64_t recvMs, std::int64_t stampMs = -1, std::size_t size = 20) {
  return MakeFrame(FlagAudio, static_cast<std::uint32_t>(stampMs < 0 ? recvMs : stampMs), Ms(recvMs), size);
}
inline Frame VideoHeader(std::int64_t recvMs) {
  return MakeFrame(FlagVideo | FlagHeader, static_cast<std::uint32_t>(recvMs), Ms(recvMs), 40);
}
inline Frame AudioHeader(std::int64_t recvMs) {
  return MakeFrame(FlagAudio | FlagHeader, static_cast<std::uint32_t>(recvMs), Ms(recvMs), 4);
}
inline Frame Meta(std::int64_t recvMs) {
  return MakeFrame(FlagData | FlagHeader, static_cast<std::uint32_t>(recvMs), Ms(recvMs), 200);
}

// PushVideo pushes one video frame every stepMs from fromMs up to but not
// including toMs, a keyframe every gopMs (at multiples of gopMs).
inline void PushVideo(Buffer& b, std::int64_t fromMs, std::int64_t toMs, std::int64_t stepMs = 100,
                      std::int64_t gopMs = 1000) {
  for (std::int64_t t = fromMs; t < toMs; t += stepMs) b.Push(t % gopMs == 0 ? Key(t) : Inter(t));
}

// PatternTag is one tag of a recorded-like stream pattern.
struct PatternTag {
  std::int64_t atMs;
  std::uint8_t flags;
  std::size_t size;
};

// Pattern is `seconds` of a stream like a 6 Mbit/s encoder's: a video and an
// audio header, 30 fps video with a keyframe every 2 s (five times the size
// of an inter frame), and 128 kbit/s AAC at 48 kHz (1024 samples a frame).
inline std::vector<PatternTag> Pattern(std::int64_t seconds) {
  constexpr std::size_t gopBytes = 6'000'000 / 8 * 2 - 128'000 / 8 * 2;
  constexpr std::size_t interBytes = gopBytes / (59 + 5), keyBytes = 5 * interBytes;
  constexpr std::size_t audioBytes = 128'000 / 8 * 1024 / 48000;
  std::vector<PatternTag> tags{{0, FlagVideo | FlagHeader, 40}, {0, FlagAudio | FlagHeader, 4}};
  for (std::int64_t v = 0, a = 0;;) {
    const std::int64_t vt = v * 1000 / 30, at = a * 1024 * 1000 / 48000;
    if (vt >= seconds * 1000 && at >= seconds * 1000) break;
    if (vt <= at) {
      const bool key = v % 60 == 0;
      tags.push_back({vt, static_cast<std::uint8_t>(FlagVideo | (key ? FlagKeyframe : 0)), key ? keyBytes : interBytes});
      ++v;
    } else {
      tags.push_back({at, FlagAudio, audioBytes});
      ++a;
    }
  }
  return tags;
}

}  // namespace engine::testing
