// Package clip turns the last seconds of a delay buffer into a playable MP4
// file: one H.264 video track and, when the stream carries AAC, one AAC
// audio track, both timed in milliseconds, laid out as ftyp, moov and one
// mdat with 32-bit sizes and offsets (so a clip stays below 4 GiB).
//
// The caller hands over the buffer's stored header frames and the frames
// from a keyframe on; Save cuts the codec payloads out of the tags (they
// stay length-prefixed, as the encoder sent them), builds the index tables
// in memory and streams the payloads straight from the frame bodies into a
// temporary file beside the target, which is renamed into place only when
// complete. Anything but H.264 with optional AAC is refused before a file
// is created.
//
//   auto headers = buf->Headers();
//   auto frames = buf->Since(engine::Now() - 30'000'000'000);
//   clip::Info info;
//   clip::Error err = clip::Save(folder / clip::Name(std::chrono::system_clock::now()), headers, frames, info);
//   if (err.Is(clip::ErrNoFootage)) ...
//   else if (const auto* u = err.Unsupported()) show(u->Video, u->Audio);
//   else if (err) fail(err.Message());
//   else answer(clip::ToJson(info));
//
// Save blocks on the file system (write, fsync, rename); run it off the
// network threads. It keeps nothing between calls and reads the frames
// only.
#pragma once

#include "engine/buffer.h"

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace clip {

// Errc names the clip writer's own errors; file-system errors keep the
// system's codes.
enum class Errc {
  NoFootage = 1,          // "clip: no footage in the buffer"
  Unsupported,            // "clip: cannot pack %s video with %s audio into mp4"
  UnreadableVideoConfig,  // "clip: unreadable video configuration: <parser error>"
  NoTracks,               // "clip: no tracks"
  TooLarge,               // "clip: too large for a 32-bit mp4"
  MoovNotStable,          // "clip: moov size not stable"
  NoVideoConfig,          // "clip: no video decoder configuration"
  UnusableVideoSize,      // "clip: unusable video size %dx%d"
  NoAudioConfig,          // "clip: no audio decoder configuration"
  UnknownSampleRate,      // "clip: unknown audio sample rate"
};

const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

}  // namespace clip

template <>
struct boost::system::is_error_code_enum<clip::Errc> : std::true_type {};

namespace clip {

inline const boost::system::error_code ErrNoFootage = make_error_code(Errc::NoFootage);
inline const boost::system::error_code ErrUnsupported = make_error_code(Errc::Unsupported);

// UnsupportedError names the codecs of a stream that cannot be packed;
// either may be empty (no header of that kind was found).
struct UnsupportedError {
  std::string Video;
  std::string Audio;
  // Message is "clip: cannot pack <Video|unknown> video with <Audio|none>
  // audio into mp4".
  std::string Message() const;
};

// Error is an error value that may wrap another: its identity is the outer
// code, its text "outer: inner". File-system errors carry the system's code
// and read "<operation> <path>: <system text>".
class Error {
 public:
  Error() = default;
  Error(Errc e);  // the fixed text of e
  Error(boost::system::error_code code, std::string text, boost::system::error_code cause = {})
      : code_(code), cause_(cause), text_(std::move(text)) {}
  explicit Error(UnsupportedError u);

  explicit operator bool() const { return static_cast<bool>(code_); }
  // Is reports whether e is this error or the one it wraps.
  bool Is(const boost::system::error_code& e) const { return code_ == e || (cause_ && cause_ == e); }
  // This form matches system errors by condition: Is(errc::is_a_directory).
  bool Is(const boost::system::error_condition& c) const { return code_ == c || (cause_ && cause_ == c); }
  const boost::system::error_code& Code() const { return code_; }
  const boost::system::error_code& Cause() const { return cause_; }
  const std::string& Message() const { return text_; }
  // Unsupported gives the codecs when this is ErrUnsupported, else nullptr.
  const UnsupportedError* Unsupported() const { return unsupported_ ? &*unsupported_ : nullptr; }

 private:
  boost::system::error_code code_;
  boost::system::error_code cause_;
  std::string text_;
  std::optional<UnsupportedError> unsupported_;
};

// Info describes a written clip.
struct Info {
  std::string Path;
  std::int64_t DurationMs = 0;  // sum of the video sample durations
  std::int64_t Bytes = 0;       // size of the written file
  int Width = 0;
  int Height = 0;
  bool HasAudio = false;
};

// ToJson gives {"path", "durationMs", "bytes", "width", "height", "hasAudio"}.
nlohmann::ordered_json ToJson(const Info& info);

// Save writes the clip of frames (from a keyframe on, oldest first) to
// path, taking the codec configurations from headers or else from frames.
// The folder is created with its parents (0755). A refusal creates nothing;
// a failure later leaves neither a temporary nor a partial file. On an
// error out is left as an empty Info.
Error Save(const std::filesystem::path& path, std::span<const engine::Frame> headers,
           std::span<const engine::Frame> frames, Info& out);

// Name is the clip's file name for a clip made at t, in local time:
// "ZentuDelay_2026-03-05_21-07-09.mp4".
std::string Name(std::chrono::system_clock::time_point t);

}  // namespace clip
