// Reader: the delay cursor of one destination connection over a Buffer.
//
// It releases each frame once the frame's receive time plus the delay in
// effect has passed. A longer delay takes effect by jumping back to an older
// keyframe, a shorter one by jumping forward to a newer keyframe, so the
// destination always gets a picture sequence that starts at a keyframe. The
// reader pins the footage its delay needs (the buffer's floor), bridges an
// encoder outage (the seam) and repositions itself after the destination
// connection was re-established.
//
// The publisher's task loops on Next:
//
//   for (;;) {
//     engine::Step s = reader.Next(engine::Now());
//     if (s.Eof) break;
//     if (s.OK) { send(s.Frame, s.Discontinuity); continue; }
//     wait for s.BufferWake, s.Changed or (s.Wait > 0 ? s.Wait : forever);
//   }
//
// The core's tasks call SetTarget, Hold, Release, ResumeAfterGap, SeekLive,
// Applied and Status concurrently. The reader runs no task of its own.
#pragma once

#include "engine/buffer.h"

#include <memory>
#include <string>

namespace engine {

// Step is one answer of Next: a frame (OK), a wait, or the end (EOF).
struct Step {
  engine::Frame Frame;
  bool OK = false;
  bool Discontinuity = false;  // follows a jump, seam, resync or reconnect: re-base timestamps
  Duration Wait{0};            // until the next frame is due; 0 when there is none yet
  common::SignalPtr BufferWake;
  common::SignalPtr Changed;
  // With a Wait: a delay change is pending, which a push may let take
  // effect. Without one a push cannot make the waiting frame due earlier,
  // so a caller may leave BufferWake aside until Wait has passed.
  bool ChangePending = false;
  bool Eof = false;  // the buffer is closed and every kept frame has been passed
};

enum class Phase { Arming, Live, Delayed };
std::string ToString(Phase p);

struct ReaderStatus {
  engine::Phase Phase = Phase::Live;
  std::int64_t TargetMs = 0;
  std::int64_t AppliedMs = 0;
  std::int64_t ReadyInMs = -1;  // until a waiting change can take effect; -1 when none or unknown
  std::int64_t LagMs = 0;       // age of the last released frame
  int Jumps = 0;
  bool Pending = false;
};
nlohmann::ordered_json ToJson(const ReaderStatus& s);

class Reader {
 public:
  // The reader starts at the buffer's oldest kept frame with the given delay
  // and pins the footage that delay needs.
  Reader(std::shared_ptr<Buffer> b, Duration initial);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void SetTarget(Duration d);
  void SetTargetAt(Duration d, std::int64_t now);
  // Hold cancels a waiting change: the delay stays where it is.
  void Hold();
  // Release stops pinning footage; final.
  void Release();
  // ResumeAfterGap bridges an encoder outage of gap; seq is the first frame
  // of the new publish. The delay is lowered by the gap.
  void ResumeAfterGap(std::uint64_t seq, Duration gap);
  Duration Applied() const;
  void SeekLive(std::int64_t now);
  // DueIn is the time until the next frame is due, ignoring key and drop
  // skipping; false when there is no next frame.
  std::pair<Duration, bool> DueIn(std::int64_t now) const;
  std::pair<common::SignalPtr, common::SignalPtr> Wake() const;
  // Reconnect repositions after the destination connection came back.
  void Reconnect(std::int64_t now);
  bool AtEOF() const;
  ReaderStatus Status(std::int64_t now) const;
  Step Next(std::int64_t now);

  const std::shared_ptr<Buffer>& Buf() const { return b_; }

 private:
  friend struct ReaderInspector;  // tests check release times against the pace

  struct Key {
    std::uint64_t seq;
    std::int64_t recv;
  };
  std::optional<Key> keyAtOrBeforeLocked(std::int64_t recv) const;
  std::optional<Key> keyAfterLocked(std::uint64_t seq) const;
  std::int64_t seamOffsetLocked() const { return seam_ != 0 ? seamGap_ : 0; }
  void pinFloorLocked();
  std::int64_t readyInLocked(std::int64_t now) const;
  void tryApplyLocked(std::int64_t now);
  void resyncLocked(std::int64_t now);
  void jumpLocked(std::uint64_t k);
  void fireChangedLocked();

  const std::shared_ptr<Buffer> b_;
  mutable common::OrderedMutex mu_{common::LockLevel::Reader};
  std::uint64_t cursor_ = 0;
  std::int64_t applied_ = 0;  // ns
  std::int64_t pace_ = 0;     // ns actually used for release times
  std::int64_t target_ = 0;   // ns, never negative
  bool pending_ = false;
  std::int64_t since_ = 0;
  bool needKey_ = true;
  bool disc_ = false;
  std::uint32_t dropBefore_ = 0;
  bool dropping_ = false;
  std::uint64_t seam_ = 0;
  std::int64_t seamGap_ = 0;
  common::SignalPtr changed_;
  std::int64_t lastRecv_ = 0;
  bool emitted_ = false;
  int jumps_ = 0;
  bool released_ = false;
};

// NewReader makes a reader shared by the publisher that pulls from it and
// the core that steers it.
std::shared_ptr<Reader> NewReader(std::shared_ptr<Buffer> b, Duration initial);

}  // namespace engine
