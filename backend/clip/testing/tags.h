// Test support: hand-made FLV tag bodies and frames for the clip writer's
// tests, fuzz target and benchmark, and a reader of the box tree of a
// written clip. Header-only.
#pragma once

#include "engine/buffer.h"
#include "rtmp/testing/bits.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace clip::testing {

using Bytes = std::vector<std::uint8_t>;

// AVCRecord is an AVC decoder configuration record whose baseline SPS
// says width x height (cropped to even sizes from whole macroblocks).
inline Bytes AVCRecord(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t mbW = (width + 15) / 16, mbH = (height + 15) / 16;
  const std::uint32_t cropR = (mbW * 16 - width) / 2, cropB = (mbH * 16 - height) / 2;
  rtmp::testing::BitWriter w;
  w.U(8, 66).U(8, 0).U(8, 30).UE(0);  // profile, constraints, level, SPS id
  w.UE(0).UE(2).UE(1).U(1, 0);        // frame number bits, POC type 2, one reference, no gaps
  w.UE(mbW - 1).UE(mbH - 1).U(1, 1).U(1, 1);
  w.U(1, cropR || cropB ? 1 : 0);
  if (cropR || cropB) w.UE(0).UE(cropR).UE(0).UE(cropB);
  w.U(1, 0);  // no VUI
  const Bytes sps = w.NAL(0x67);
  const Bytes pps = {0x68, 0xCE, 0x38, 0x80};
  Bytes r = {
      1, 66, 0, 30, 0xFF, 0xE1, static_cast<std::uint8_t>(sps.size() >> 8), static_cast<std::uint8_t>(sps.size())};
  r.insert(r.end(), sps.begin(), sps.end());
  r.insert(r.end(), {1, 0, static_cast<std::uint8_t>(pps.size())});
  r.insert(r.end(), pps.begin(), pps.end());
  return r;
}

// ASC is an AAC-LC AudioSpecificConfig of a sampling index and channel
// configuration (index 3 is 48 kHz, 11 is 8 kHz, 15 an explicit rate).
inline Bytes ASC(int index, int channels) {
  return {static_cast<std::uint8_t>(2 << 3 | index >> 1), static_cast<std::uint8_t>((index & 1) << 7 | channels << 3)};
}

inline Bytes join(Bytes head, std::span<const std::uint8_t> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Legacy FLV tag bodies.
inline Bytes H264Header(const Bytes& record) { return join({0x17, 0, 0, 0, 0}, record); }
inline Bytes H264Frame(bool key, std::int32_t cts, const Bytes& nalus) {
  const auto c = static_cast<std::uint32_t>(cts);
  return join({static_cast<std::uint8_t>(key ? 0x17 : 0x27), 1, static_cast<std::uint8_t>(c >> 16),
               static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)},
              nalus);
}
inline Bytes AACHeader(const Bytes& asc) { return join({0xAF, 0}, asc); }
inline Bytes AACFrame(const Bytes& raw) { return join({0xAF, 1}, raw); }
inline Bytes MP3Frame(const Bytes& raw) { return join({0x2F}, raw); }
// Enhanced RTMP video: sequence start and coded frames of a FourCC.
inline Bytes EnhancedHeader(std::string_view fourCC, const Bytes& config) {
  return join({0x90, static_cast<std::uint8_t>(fourCC[0]), static_cast<std::uint8_t>(fourCC[1]),
               static_cast<std::uint8_t>(fourCC[2]), static_cast<std::uint8_t>(fourCC[3])},
              config);
}
inline Bytes EnhancedFrame(std::string_view fourCC, bool key, const Bytes& payload) {
  return join({static_cast<std::uint8_t>(key ? 0x93 : 0xA3), static_cast<std::uint8_t>(fourCC[0]),
               static_cast<std::uint8_t>(fourCC[1]), static_cast<std::uint8_t>(fourCC[2]),
               static_cast<std::uint8_t>(fourCC[3])},
              payload);
}

// Frame makes a stored frame of a video (9) or audio (8) tag body with the
// flags the read loop would set: pass FlagKeyframe and FlagHeader as fit.
inline engine::Frame Frame(std::uint8_t type, std::uint32_t time, Bytes body, std::uint8_t extra = 0) {
  engine::Frame f;
  f.Type = type;
  f.Flags = static_cast<std::uint8_t>((type == 9 ? engine::FlagVideo : engine::FlagAudio) | extra);
  f.Time = time;
  f.Recv = std::int64_t{time} * 1'000'000;
  f.Data = common::MakeBody(std::move(body));
  return f;
}

// Box is one box of a file; children are read for the container boxes.
struct Box {
  std::string type;
  std::size_t offset = 0;  // of the size field
  std::size_t size = 0;    // whole box
  std::vector<Box> children;
};

// ReadBoxes reads the boxes that exactly fill b (offsets from base); false
// when a size is below 8 or runs past the end.
inline bool ReadBoxes(std::span<const std::uint8_t> b, std::size_t base, std::vector<Box>& out) {
  static const std::string_view containers[] = {"moov", "trak", "edts", "mdia", "minf", "dinf", "stbl"};
  for (std::size_t pos = 0; pos < b.size();) {
    if (b.size() - pos < 8) return false;
    const std::size_t size = std::size_t{b[pos]} << 24 | b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
    if (size < 8 || size > b.size() - pos) return false;
    Box box{std::string(reinterpret_cast<const char*>(&b[pos + 4]), 4), base + pos, size, {}};
    for (auto c : containers) {
      if (box.type == c && !ReadBoxes(b.subspan(pos + 8, size - 8), base + pos + 8, box.children)) return false;
    }
    out.push_back(std::move(box));
    pos += size;
  }
  return true;
}

// Find gives the boxes at a path such as "moov/trak/mdia/minf/stbl/stco".
inline std::vector<const Box*> Find(const std::vector<Box>& boxes, std::string_view path) {
  const auto slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  std::vector<const Box*> out;
  for (const auto& b : boxes) {
    if (b.type != head) continue;
    if (slash == std::string_view::npos) {
      out.push_back(&b);
    } else {
      for (const Box* c : Find(b.children, path.substr(slash + 1))) out.push_back(c);
    }
  }
  return out;
}

inline std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

}  // namespace clip::testing
