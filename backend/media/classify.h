// Package media reads what RTMP/FLV tags carry. Classify looks at the first
// bytes of one tag body and tells what the tag is: video, audio or data,
// keyframe, codec configuration, codec name, where the codec payload starts,
// the composition time offset, whether it uses the Enhanced RTMP header, and
// its track in a multitrack stream. It understands legacy FLV headers and
// Enhanced RTMP headers with ModEx prefixes and multitrack packets.
//
//   media::Info in = media::Classify(tag.Type, *tag.Body);
//   if (in.Kind == media::KindVideo && in.Keyframe) ...
//   auto [rate, channels] = media::AudioConfig(payload);    // AAC config
//   auto lead = media::HEVCLeadingSkippable(*tag.Body);    // lead.Rasl
//
// Every function is pure: no state, no copy, no failure. A body too short
// for a field leaves that field (and those after it) at zero. The stream
// statistics built on it (Analyzer, Meter) are in analyzer.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace media {

enum Kind : std::uint8_t { KindNone = 0, KindVideo = 1, KindAudio = 2, KindData = 3 };

struct Info {
  std::uint8_t Kind = KindNone;
  bool Keyframe = false;
  bool Header = false;  // codec configuration, or a data tag
  std::string Codec;    // display name; empty when unknown
  std::int64_t BodyOffset = 0;
  std::int32_t CompositionOffset = 0;  // ms, presentation minus decoding time
  bool Enhanced = false;
  std::uint8_t TrackID = 0;

  bool operator==(const Info&) const = default;
};

// Classify reads a tag of RTMP message type msgType (8 audio, 9 video,
// 15/18 data; any other gives the zero Info).
Info Classify(std::uint8_t msgType, std::span<const std::uint8_t> body);

struct AudioParams {
  int SampleRate = 0;
  int Channels = 0;
  bool operator==(const AudioParams&) const = default;
};

// AudioConfig reads an AAC AudioSpecificConfig.
AudioParams AudioConfig(std::span<const std::uint8_t> config);

struct Leading {
  bool Rasl = false;      // the first picture is a skippable leading picture
  bool Trailing = false;  // the first picture is a trailing or IRAP picture
  bool operator==(const Leading&) const = default;
};

// HEVCLeadingSkippable looks at the first picture NAL unit of an HEVC video
// tag body (legacy codec id 12, or Enhanced "hvc1" coded frames).
Leading HEVCLeadingSkippable(std::span<const std::uint8_t> body);

// HEVCCraAsBla gives a copy of an HEVC video tag body (as above) whose CRA
// NAL units are BLA_W_LP units, or nothing when the first picture is not a
// CRA. A decoder starts a new coded video sequence at a BLA picture, so
// picture order counts may begin again there: what a jump back needs.
std::optional<std::vector<std::uint8_t>> HEVCCraAsBla(std::span<const std::uint8_t> body);

}  // namespace media
