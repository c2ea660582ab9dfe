// Inside the clip writer: the sample and track records cut out of the
// frames, and the pure steps from frames to file bytes, kept apart so that
// each is tested alone.
//
//   built b;
//   if (Error err = build(headers, frames, b)) return err;  // frames -> tracks
//   image img;
//   if (Error err = assemble(b.tracks, img)) return err;    // ftyp, moov, mdat header
//   writeImage(fd, img, name);                              // then every payload
//
// Payload spans point into the frames' bodies: the frames must outlive the
// records made from them.
#pragma once

#include "clip/clip.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace clip {

using Bytes = std::vector<std::uint8_t>;
using Payload = std::span<const std::uint8_t>;

// Track kinds; the order is also the order of samples at equal times.
constexpr std::uint8_t kindVideo = 0;
constexpr std::uint8_t kindAudio = 1;

struct sample {
  Payload data;          // the codec payload inside a frame body; not owned
  std::int64_t dts = 0;  // decoding time in the track's timescale
  std::int64_t dur = 0;
  std::int32_t cts = 0;  // composition offset
  bool sync = false;
};

struct track {
  std::uint8_t kind = kindVideo;
  std::uint32_t timescale = 1000;
  std::vector<sample> samples;  // decoding order
  int width = 0, height = 0;    // video
  Payload avcC;                 // video: AVC decoder configuration record, not owned
  Payload asc;                  // audio: AudioSpecificConfig, not owned
  int sampleRate = 0, channels = 0;
  std::int64_t editStart = 0;          // first presentation time, for the edit list
  std::vector<std::uint32_t> offsets;  // absolute file offset of each sample; set by buildMoov

  std::int64_t duration() const;
  std::int64_t bytes() const;
};

// placed is one entry of the interleaved order.
struct placed {
  std::size_t tr = 0;   // index into the track list
  std::size_t idx = 0;  // sample index in that track
};

// Byte helpers of the box layout.
void be16(Bytes& b, std::uint32_t v);
void be24(Bytes& b, std::uint32_t v);
void be32(Bytes& b, std::uint32_t v);
Bytes box(std::string_view type, std::initializer_list<Payload> parts);
Bytes fullBox(std::string_view type, std::uint8_t version, std::uint32_t flags, std::initializer_list<Payload> parts);
Bytes descriptor(std::uint8_t tag, std::initializer_list<Payload> parts);

// Box builders. Those returning Error leave out unchanged on failure.
Bytes buildFtyp();
// buildMoov sets each track's offsets to base + rel[track][sample] (in 32
// bits); its length does not depend on base.
Error buildMoov(std::vector<track>& tracks, std::uint32_t base, const std::vector<std::vector<std::uint32_t>>& rel,
                Bytes& out);
Bytes buildMvhd(const std::vector<track>& tracks);
Error buildTrak(const track& t, std::uint32_t id, Bytes& out);
Bytes buildEdts(const track& t);
Bytes buildTkhd(const track& t, std::uint32_t id);
Bytes buildMdhd(const track& t);
Bytes buildHdlr(const track& t);
Error buildStbl(const track& t, Bytes& out);
Error buildStsd(const track& t, Bytes& out);
Bytes buildEsds(const track& t);
Bytes buildStts(const track& t);
Bytes buildCtts(const track& t);
Bytes buildStss(const track& t);
Bytes buildStsc();
Bytes buildStsz(const track& t);
Bytes buildStco(const track& t);

// built is the outcome of build: the tracks (video first) and the figures
// of the Info.
struct built {
  std::vector<track> tracks;
  std::int64_t durationMs = 0;
  int width = 0, height = 0;
  bool hasAudio = false;
};

// build cuts the samples out of frames; it refuses what cannot be packed.
Error build(std::span<const engine::Frame> headers, std::span<const engine::Frame> frames, built& out);

// interleave orders every sample by its decoding time in ms, video first at
// equal times; layout gives each sample's offset from the first mdat
// payload byte, per track.
std::vector<placed> interleave(const std::vector<track>& tracks);
std::vector<std::vector<std::uint32_t>> layout(const std::vector<track>& tracks, const std::vector<placed>& order);

// image is a clip ready to be written: head (ftyp, moov and the mdat
// header), then the payloads in file order.
struct image {
  Bytes head;
  std::vector<Payload> payloads;
  std::uint64_t size() const;
};

// assemble lays the tracks out and builds the moov twice, the second time
// with the real offsets.
Error assemble(std::vector<track>& tracks, image& out);

// writeImage writes img to fd from the payloads' own memory; name is the
// file's name for the error text.
Error writeImage(int fd, const image& img, const std::string& name);

}  // namespace clip
