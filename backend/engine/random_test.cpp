// Random sequences of pushes, limits, delay changes, holds, outages and
// reconnects, with the buffer's and the reader's invariants checked after
// every step.
#include "engine/reader.h"
#include "engine/testing/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace engine {

struct ReaderInspector {
  static std::int64_t due(const Reader& r, const Frame& f) { return f.Recv + r.pace_ + r.seamOffsetLocked(); }
};

namespace {

using namespace engine::testing;
using namespace std::chrono_literals;

std::uint64_t idOf(const Frame& f) {
  std::uint64_t id;
  std::memcpy(&id, f.Data->data(), sizeof id);
  return id;
}

void checkBuffer(const Buffer& b) {
  auto [first, next] = b.Bounds();
  std::int64_t bytes = 0, lastRecv = INT64_MIN;
  std::vector<std::uint64_t> keys;
  for (auto s = first; s < next; ++s) {
    auto f = b.Get(s);
    ASSERT_TRUE(f) << "hole at " << s;
    ASSERT_EQ(idOf(*f), s);
    ASSERT_GE(f->Recv, lastRecv);
    lastRecv = f->Recv;
    bytes += static_cast<std::int64_t>(f->Data->size());
    if (f->Keyframe()) keys.push_back(s);
  }
  std::vector<std::uint64_t> index;
  for (auto k = b.OldestKey(); k; k = b.KeyAfter(*k)) index.push_back(*k);
  ASSERT_EQ(index, keys);
  ASSERT_EQ(b.Stats(0).Bytes, bytes);
}

void runSeed(unsigned seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto b = NewBuffer(Duration(Sec(pick(20))), 0);
  Reader r(b, Duration(Sec(pick(3) * 5)));

  std::int64_t now = 0;
  std::uint64_t pushed = 0;
  std::int64_t lastKeyTime = -1;
  std::uint32_t stamp = 0;
  std::optional<std::uint64_t> lastSeq;
  bool afterDisc = true;
  int released = 0;

  auto push = [&](std::uint8_t flags, std::size_t size) {
    std::vector<std::uint8_t> body(std::max<std::size_t>(size, 8));
    std::memcpy(body.data(), &pushed, sizeof pushed);
    Frame f;
    f.Flags = flags;
    f.Time = stamp;
    f.Recv = now;
    f.Data = common::MakeBody(std::move(body));
    b->Push(std::move(f));
    ++pushed;
  };

  for (int step = 0; step < 3000; ++step) {
    const int op = pick(100);
    if (op < 55) {  // time passes and the encoder sends a frame
      const std::int64_t dt = Ms(pick(120));
      now += dt;
      stamp += static_cast<std::uint32_t>(dt / Ms(1));
      if (pick(3) == 0) {
        push(FlagAudio, 20 + pick(200));
      } else if (lastKeyTime < 0 || now - lastKeyTime > Ms(500 + pick(3000))) {
        push(FlagVideo | FlagKeyframe, 1000 + pick(5000));
        lastKeyTime = now;
      } else {
        push(FlagVideo, 100 + pick(2000));
      }
    } else if (op < 80) {  // the publisher drains what is due
      for (int i = 0; i < 10000; ++i) {
        Step s = r.Next(now);
        if (!s.OK) {
          ASSERT_FALSE(s.Eof);
          ASSERT_GE(s.Wait.count(), 0);
          break;
        }
        ++released;
        ASSERT_LE(ReaderInspector::due(r, s.Frame), now) << "released early";
        const std::uint64_t seq = idOf(s.Frame);
        if (s.Discontinuity) afterDisc = true;
        if (!s.Discontinuity && lastSeq) {
          ASSERT_GT(seq, *lastSeq) << "went back without a discontinuity";
        }
        if (afterDisc && s.Frame.Video()) {
          ASSERT_TRUE(s.Frame.Keyframe() || s.Frame.Header()) << "video after a discontinuity must start at a key";
          afterDisc = false;
        }
        lastSeq = seq;
      }
    } else if (op < 86) {
      r.SetTargetAt(Duration(Sec(pick(4) * 5)), now);
    } else if (op < 89) {
      r.Hold();
    } else if (op < 92) {
      b->SetRetention(Duration(Sec(pick(30))), pick(3) == 0 ? 20000 + pick(200000) : 0);
    } else if (op < 94) {  // an encoder outage: time passes, then the new publish begins
      const std::int64_t gap = Ms(pick(15000));
      now += gap;
      r.ResumeAfterGap(pushed, Duration(gap));
      if (pick(2) == 0) push(FlagVideo | FlagHeader, 30);
    } else if (op < 97) {
      r.Reconnect(now);
      afterDisc = true;  // a new connection starts at a keyframe again
    } else {
      r.SeekLive(now);
    }
    checkBuffer(*b);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(released, 100);
}

TEST(ReaderRandom, InvariantsHoldUnderRandomSequences) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    runSeed(seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace engine
