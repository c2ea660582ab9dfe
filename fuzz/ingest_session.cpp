// Encoder tags through the core's intake into a session's buffer, released
// by the session's reader as a publisher would, until the stream ends.
//
// Input: one settings byte, then records of a type byte, a 4-byte and a
// 2-byte big-endian field (timestamp, body length) and the body (cut short
// by the end of the input). The settings byte's low four bits give the
// delay in quarter seconds; 0x10 gives the buffer a 64 KiB byte cap. A
// record arrives as many ms after the previous one as its timestamp moved
// forward (at most 2 s), plus 1 us, so receive times strictly increase.
// After the first half of the records the session drains as it does when
// the encoder stops; the rest still arrives, then the buffer closes and the
// reader runs to its end.
#include "core/internal.h"
#include "media/classify.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t ms = 1'000'000;

struct record {
  std::uint8_t type;
  std::uint32_t ts;
  common::Body body;
  media::Info info;
  std::int64_t recv;
  int minVideo;  // lowest video track id among the records so far; -1 for none
  int minAudio;
};

std::vector<record> parse(std::span<const std::uint8_t> in) {
  std::vector<record> out;
  std::int64_t recv = 1'000 * ms;
  std::uint32_t prevTs = 0;
  int minVideo = -1, minAudio = -1;
  while (in.size() >= 7) {
    record r;
    r.type = in[0];
    r.ts = std::uint32_t{in[1]} << 24 | in[2] << 16 | in[3] << 8 | in[4];
    const std::size_t n = std::min<std::size_t>(in[5] << 8 | in[6], in.size() - 7);
    r.body = common::MakeBody({in.begin() + 7, in.begin() + 7 + static_cast<std::ptrdiff_t>(n)});
    in = in.subspan(7 + n);
    r.info = media::Classify(r.type, *r.body);
    const std::int64_t moved = static_cast<std::int64_t>(r.ts) - prevTs;
    prevTs = r.ts;
    recv += std::clamp<std::int64_t>(moved, 0, 2000) * ms + 1000;
    r.recv = recv;
    if (r.info.Kind == media::KindVideo && (minVideo < 0 || r.info.TrackID < minVideo)) minVideo = r.info.TrackID;
    if (r.info.Kind == media::KindAudio && (minAudio < 0 || r.info.TrackID < minAudio)) minAudio = r.info.TrackID;
    r.minVideo = minVideo;
    r.minAudio = minAudio;
    out.push_back(std::move(r));
  }
  return out;
}

// checker holds what the reader has released so far and traps on a frame
// that breaks the rules.
class checker {
 public:
  checker(const std::vector<record>& recs, std::int64_t delay) : recs_(recs), delay_(delay) {
    for (std::size_t i = 0; i < recs.size(); ++i) index_[recs[i].body.get()] = i;
  }

  void released(const engine::Frame& f, std::int64_t now) {
    const std::uint8_t kind = f.Flags & (engine::FlagVideo | engine::FlagAudio | engine::FlagData);
    if (std::popcount(kind) != 1) __builtin_trap();
    // The body identifies the record; the reader goes forward only.
    const auto it = index_.find(f.Data.get());
    if (it == index_.end()) __builtin_trap();
    const std::size_t i = it->second;
    if (any_ && i <= last_) __builtin_trap();
    any_ = true;
    last_ = i;
    const record& r = recs_[i];
    if (f.Type != r.type || f.Time != r.ts || f.Recv != r.recv) __builtin_trap();
    if (now < f.Recv + delay_) __builtin_trap();  // released before its delay passed
    switch (r.info.Kind) {
      case media::KindVideo:
        // Only the lowest video track seen up to this tag is kept.
        if (kind != engine::FlagVideo || r.info.TrackID != r.minVideo) __builtin_trap();
        break;
      case media::KindAudio:
        if (kind != engine::FlagAudio || r.info.TrackID != r.minAudio) __builtin_trap();
        break;
      case media::KindData:
        if (kind != engine::FlagData) __builtin_trap();
        break;
      default:
        __builtin_trap();
    }
    std::int64_t& prev = lastRecv_[std::countr_zero(kind)];
    if (f.Recv < prev) __builtin_trap();
    prev = f.Recv;
  }

 private:
  const std::vector<record>& recs_;
  const std::int64_t delay_;
  std::unordered_map<const void*, std::size_t> index_;
  bool any_ = false;
  std::size_t last_ = 0;
  std::int64_t lastRecv_[8] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int64_t delay = (data[0] & 0x0F) * 250 * ms;
  const std::int64_t cap = (data[0] & 0x10) ? 64 << 10 : 0;
  const std::vector<record> recs = parse({data + 1, size - 1});

  core::session s;
  s.buf = engine::NewBuffer(engine::Duration(delay) + 4s, cap);
  s.an = std::make_shared<media::Analyzer>();
  s.reader = engine::NewReader(s.buf, engine::Duration(delay));
  checker check(recs, delay);
  core::intake in;

  std::uint64_t taken = 0;
  std::int64_t now = 0;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (i == recs.size() / 2) s.reader->Hold();
    const record& r = recs[i];
    now = r.recv;
    if (in.Take(s, r.type, r.ts, r.body, now)) ++taken;
    // A publisher takes whatever is due at once.
    for (std::uint64_t n = 0; n <= taken; ++n) {
      engine::Step st = s.reader->Next(now);
      if (!st.OK) break;
      check.released(st.Frame, now);
    }
  }
  if (s.buf->Bounds().second != taken) __builtin_trap();  // every kept tag is one push
  s.buf->Close();

  // Each stored frame costs at most a wait and a release.
  bool eof = false;
  for (std::uint64_t n = 0; n < 2 * taken + 2 && !eof; ++n) {
    engine::Step st = s.reader->Next(now);
    if (st.Eof) {
      eof = true;
    } else if (st.OK) {
      check.released(st.Frame, now);
    } else if (st.Wait > 0ns) {
      now += st.Wait.count();
    } else {
      __builtin_trap();  // closed, nothing released and nothing to wait for
    }
  }
  if (!eof || !s.reader->AtEOF()) __builtin_trap();
  s.an->Snapshot(now);
  return 0;
}
