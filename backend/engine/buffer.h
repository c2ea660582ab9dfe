// Package engine holds every incoming stream in memory so that it can be
// sent on later, live or delayed.
//
// A Buffer is the store of one ingest session: a ring of received tags
// (Frames) in arrival order, each stamped with its receive time, an ascending
// index of the keyframes among them, and the newest metadata, video and audio
// configuration tags kept aside. It forgets old footage by itself, in whole
// groups of pictures, by three limits: the retention the core sets, the floor
// the session's Reader needs, and a byte cap. The cap gives way to the floor:
// it trims only footage the reader's delay no longer needs.
//
// A Reader (reader.h) is the delay cursor of one destination connection over
// a Buffer: it releases each frame when its receive time plus the delay has
// passed and carries out delay changes at keyframes.
//
//   auto buf = engine::NewBuffer(30s, 512 << 20);
//   buf->Push(frame);                          // read loop, per tag
//   auto reader = engine::NewReader(buf, 25s);
//   engine::Step s = reader->Next(engine::Now());  // publisher, per frame
//
// Every operation that depends on time takes `now` (nanoseconds on the
// monotonic clock of Now) so that tests choose the time instead of sleeping.
// Lock order: a Reader's lock, then its Buffer's; neither calls out while
// holding its lock, apart from firing signals, which only posts waiters.
#pragma once

#include "common/body.h"
#include "common/lock.h"
#include "common/signal.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace engine {

using Duration = std::chrono::nanoseconds;

// Now returns the nanoseconds elapsed on the monotonic clock since the
// program started (monoBase). Receive times and every `now` use this clock.
std::int64_t Now();

// Frame flag bits, set by the read loop from the tag's classification.
// Exactly one of FlagVideo, FlagAudio and FlagData is set on a stored frame.
enum : std::uint8_t {
  FlagKeyframe = 1,
  FlagHeader = 2,  // codec configuration; every data tag carries it too
  FlagVideo = 4,
  FlagAudio = 8,
  FlagData = 0x10,
};

// Frame is one received tag. Copying it shares the body.
struct Frame {
  std::uint8_t Type = 0;   // RTMP message type: 8 audio, 9 video, 18/15 data
  std::uint8_t Flags = 0;  // Flag* bits
  std::uint32_t Time = 0;  // FLV timestamp in ms, as the encoder sent it
  std::int64_t Recv = 0;   // receive time, ns on the Now clock
  common::Body Data;       // tag body as read; never changed

  bool Keyframe() const { return Flags & FlagKeyframe; }
  bool Header() const { return Flags & FlagHeader; }
  bool Video() const { return Flags & FlagVideo; }
  bool Audio() const { return Flags & FlagAudio; }
};

struct BufferStats {
  int Frames = 0;
  std::int64_t Bytes = 0;
  std::int64_t SpanMs = 0;        // newest minus oldest receive time
  std::int64_t InstantMaxMs = 0;  // age of the oldest kept keyframe: the largest delay applicable at once
  std::int64_t RetentionMs = 0;   // max(retention, floor)
};
nlohmann::ordered_json ToJson(const BufferStats& s);

class Buffer {
 public:
  // retain: how much footage to keep behind the newest frame; maxBytes: the
  // byte cap, 0 or less for none.
  Buffer(Duration retain, std::int64_t maxBytes);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void SetRetention(Duration retain, std::int64_t maxBytes);
  // SetFloor is the span the reader needs kept; evicts only when it changed.
  void SetFloor(Duration need);

  // Push stores a frame and wakes the waiters. Ignored once closed.
  void Push(Frame f);
  // Close marks the end of the source; kept frames stay readable.
  void Close();
  bool Closed() const;

  // Wake returns the current wake signal; it fires at the next Push or at
  // Close. Take it before looking at the buffer, and anew after each firing.
  common::SignalPtr Wake() const;

  // Bounds is the half-open range [first, next) of kept sequence numbers.
  std::pair<std::uint64_t, std::uint64_t> Bounds() const;
  std::optional<Frame> Get(std::uint64_t seq) const;

  // Keyframe look-ups answer sequence numbers; all are binary searches.
  std::optional<std::uint64_t> KeyAtOrBefore(std::int64_t recv) const;
  std::optional<std::uint64_t> KeyAtOrBeforeSeq(std::uint64_t seq) const;
  std::optional<std::uint64_t> KeyAfter(std::uint64_t seq) const;
  std::optional<std::uint64_t> OldestKey() const;

  // Since returns the frames from the newest keyframe at or before recv to
  // the newest frame; empty when no kept keyframe is that old.
  std::vector<Frame> Since(std::int64_t recv) const;
  // Headers returns the stored metadata, video and audio configuration
  // frames that are set, in that order.
  std::vector<Frame> Headers() const;
  BufferStats Stats(std::int64_t now) const;

 private:
  const Frame& slotLocked(std::uint64_t seq) const;
  std::size_t keyAtOrBeforeRecvLocked(std::int64_t recv) const;  // index into live keys, or npos
  void evictLocked();
  void dropUntilLocked(std::uint64_t seq);
  void popFrontLocked();
  void growLocked();

  mutable common::OrderedMutex mu_{common::LockLevel::Buffer};
  std::vector<Frame> ring_;  // capacity is a power of two
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t first_ = 0;
  // Kept keyframe numbers are keys_[keysHead_:]; the front is trimmed by
  // moving keysHead_ and compacted once half the storage is dead.
  std::vector<std::uint64_t> keys_;
  std::size_t keysHead_ = 0;
  std::int64_t bytes_ = 0;
  std::int64_t retain_ = 0;
  std::int64_t floor_ = 0;
  std::int64_t maxBytes_ = 0;
  common::SignalPtr wake_;
  bool closed_ = false;
  std::optional<Frame> meta_, videoHdr_, audioHdr_;
};

std::shared_ptr<Buffer> NewBuffer(Duration retain, std::int64_t maxBytes);

}  // namespace engine
