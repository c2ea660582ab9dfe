// Stream statistics of one ingest session. The core's read loop hands every
// received tag to Observe together with its classification; the status
// builder asks for a Snapshot at any time. Meter is the byte-rate meter
// inside every analyzer and every destination publisher.
//
//   media::Analyzer an;  // one per ingest session
//   an.Observe(tag.Type, *tag.Body, media::Classify(tag.Type, *tag.Body), tag.Timestamp, now);
//   media::Snapshot s = an.Snapshot(now);
//   std::string json = common::WriteJSON(media::ToJSON(s), -1);
//
// Times are engine clock nanoseconds passed in by the caller. Both types are
// ready for use when default-constructed and safe to share between tasks;
// their locks are innermost, and Observe and Snapshot release the meter's
// lock before they take the analyzer's.
#pragma once

#include "common/lock.h"
#include "media/classify.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace media {

// Meter: five one-second buckets; the rate is the mean of the four whole
// seconds before the current one.
class Meter {
 public:
  void Add(std::int64_t bytes, std::int64_t now);
  // Kbps is kilobits (1000 bits) per second.
  std::int64_t Kbps(std::int64_t now);
  std::int64_t Total();

 private:
  void advanceLocked(std::int64_t now);

  common::OrderedMutex mu_{common::LockLevel::Innermost};
  std::array<std::int64_t, 5> buckets_{};
  std::int64_t second_ = 0;
  bool started_ = false;
  int head_ = 0;
  std::int64_t total_ = 0;
};

struct VideoInfo {
  std::string Codec;
  int Width = 0;
  int Height = 0;
  double FPS = 0;  // one decimal
  std::int64_t KeyframeIntervalMs = 0;  // mean of the last (up to) 8 intervals
  bool BFrames = false;
  std::string Encoder;  // left out of the JSON when empty
  bool Enhanced = false;
  bool operator==(const VideoInfo&) const = default;
};

struct AudioInfo {
  std::string Codec;
  int SampleRate = 0;
  int Channels = 0;
  bool operator==(const AudioInfo&) const = default;
};

struct Snapshot {
  std::optional<VideoInfo> Video;  // null until a video tag or a metadata map
  std::optional<AudioInfo> Audio;  // null until an audio tag or a sample rate
  std::int64_t BitrateKbps = 0;
  std::int64_t MetaBitrateKbps = 0;
  std::int64_t Frames = 0;
  std::int64_t Keyframes = 0;
  std::int64_t TimestampGlitches = 0;
  std::int64_t ObservedMs = 0;
};

nlohmann::ordered_json ToJSON(const VideoInfo& v);
nlohmann::ordered_json ToJSON(const AudioInfo& a);
nlohmann::ordered_json ToJSON(const Snapshot& s);

class Analyzer {
 public:
  // Observe takes one tag: its RTMP message type, body, classification,
  // timestamp (ms) and receive time. The body is read, never kept.
  void Observe(std::uint8_t msgType, std::span<const std::uint8_t> body, const Info& info, std::uint32_t ts,
               std::int64_t recv);
  media::Snapshot Snapshot(std::int64_t now);
  // NewTimeline starts the timestamps anew, for an encoder that comes back
  // to continue a session: the next tag of each kind is compared with no
  // earlier one, and the frame rate and keyframe interval measure from it.
  void NewTimeline();

 private:
  void observeVideoLocked(std::span<const std::uint8_t> body, const Info& info, std::uint32_t ts);
  void observeAudioLocked(std::span<const std::uint8_t> body, const Info& info, std::uint32_t ts);
  void observeMetadataLocked(std::span<const std::uint8_t> body);
  void glitchLocked(std::uint32_t ts, std::uint32_t& last, bool& have);

  common::OrderedMutex mu_{common::LockLevel::Innermost};
  Meter meter_;
  std::optional<VideoInfo> video_;
  std::optional<AudioInfo> audio_;
  std::int64_t firstRecv_ = 0;
  std::int64_t lastRecv_ = 0;
  std::int64_t frames_ = 0;
  std::int64_t keyframes_ = 0;
  std::uint32_t lastKeyTS_ = 0;
  bool haveKey_ = false;
  std::array<std::uint32_t, 8> keyIntervals_{};
  std::int64_t keyIntervalN_ = 0;
  std::uint32_t fpsFirstTS_ = 0;
  std::int64_t fpsFrames_ = 0;
  bool fpsHave_ = false;
  std::uint32_t lastVideoTS_ = 0;
  std::uint32_t lastAudioTS_ = 0;
  bool haveVideoTS_ = false;
  bool haveAudioTS_ = false;
  std::int64_t glitches_ = 0;
  double metaVideoKbps_ = 0;
  double metaAudioKbps_ = 0;
  double metaFPS_ = 0;
};

}  // namespace media
