#include "relay/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace relay {
namespace {

enum Kind { V, A, D };

struct In {
  std::uint32_t src;
  bool disc;
  Kind kind;
  std::int32_t comp;
  std::uint32_t want;
};

// steps30 is video at 30 fps (33 and 34 ms steps) from `from`, n frames.
std::vector<In> steps30(std::uint32_t from, int n) {
  std::vector<In> v;
  for (int i = 0; i < n; i++) {
    std::uint32_t t = from + static_cast<std::uint32_t>(std::lround(i * 100.0 / 3));
    v.push_back({t, false, V, 0, t - from});
  }
  return v;
}

TEST(Timeline, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<In> in;
  };
  std::vector<Case> cases = {
      {"starts at 0, then follows the input",
       {{123456, true, V, 0, 0}, {123496, false, V, 0, 40}, {123500, false, A, 0, 44}}},
      {"video running backwards is held",
       {{1000, false, V, 0, 0}, {1040, false, V, 0, 40}, {1000, false, V, 0, 40}, {1080, false, V, 0, 80}}},
      {"audio running backwards is held, data is not",
       {{500, false, A, 0, 0}, {540, false, A, 0, 40}, {520, false, A, 0, 40}, {510, false, D, 0, 10}}},
      {"jump with no step measured leaves 20 ms", {{0, false, V, 0, 0}, {90000, true, V, 0, 20}}},
      {"jump after 30 fps leaves the last step",
       [] {
         auto v = steps30(1000, 4);  // 0 33 67 100: last step 33
         v.push_back({60000, true, V, 0, 133});
         v.push_back({60033, false, V, 0, 166});
         return v;
       }()},
      {"jump back in the input still goes forward",
       {{5000, false, V, 0, 0}, {5034, false, V, 0, 34}, {100, true, V, 0, 68}}},
      {"a composition offset pushes the next presentation",
       {{0, false, V, 80, 0}, {40, false, V, 0, 40}, {9000, true, V, 0, 120}}},
      {"audio and data do not make a video step",
       {{0, false, A, 0, 0}, {21, false, A, 0, 21}, {50, false, D, 0, 50}, {7000, true, V, 0, 70}}},
      {"output clamps at 0 before the first frame", {{1000, false, A, 0, 0}, {400, false, D, 0, 0}}},
  };
  for (const auto& c : cases) {
    timeline tl;
    for (std::size_t i = 0; i < c.in.size(); i++) {
      const auto& f = c.in[i];
      EXPECT_EQ(tl.mapTime(f.src, f.disc, f.kind == V, f.kind == A, f.comp), f.want) << c.name << ", frame " << i;
    }
  }
}

TEST(Timeline, FrameRateNeeds300StepsWithinTolerance) {
  struct Case {
    const char* name;
    double fd;  // input frame duration
    int frames;
    double wantFd;
    std::int64_t wantStep;
  } cases[] = {
      {"29.97 matches before 30", 1000.0 * 1001 / 30000, 400, 1000.0 * 1001 / 30000, 33},
      {"299 steps are not enough", 1000.0 * 1001 / 30000, 300, 0, 33},
      {"35 ms matches no rate", 35, 400, 0, 35},
      {"59.94", 1000.0 * 1001 / 60000, 400, 1000.0 * 1001 / 60000, 17},
      {"25", 40, 400, 40, 40},
  };
  for (const auto& c : cases) {
    timeline tl;
    for (int i = 0; i < c.frames; i++)
      tl.mapTime(static_cast<std::uint32_t>(std::lround(i * c.fd)), false, true, false, 0);
    EXPECT_DOUBLE_EQ(tl.frameDuration(), c.wantFd) << c.name;
    if (c.wantFd == 0) {
      // Without a rate the step is the last one measured (33 or 34 at 29.97).
      EXPECT_NEAR(static_cast<double>(tl.step()), static_cast<double>(c.wantStep), 1) << c.name;
    } else {
      EXPECT_EQ(tl.step(), c.wantStep) << c.name;
    }
  }
}

TEST(Timeline, DroppedFramesStayOutOfTheEstimate) {
  timeline tl;
  // 30 fps where every tenth frame is missing (a 67 ms step): the long
  // steps are not counted, so the rate still matches.
  std::uint32_t t = 0;
  for (int i = 0; i < 400; i++) {
    tl.mapTime(t, false, true, false, 0);
    t += (i % 10 == 9) ? 67 : (i % 3 == 2 ? 34 : 33);
  }
  EXPECT_DOUBLE_EQ(tl.frameDuration(), 1000.0 / 30);
}

// Grid: 29.97 and 59.94 fps video with B-frame composition offsets and
// 48 kHz AAC audio, jumping back and forward in the input. After every jump
// the output stays on the grid of whole frame durations from the first
// frame, after every timestamp and presentation sent, and at most a frame
// and a half after them.
TEST(Timeline, JumpsLandOnTheFrameGrid) {
  for (double fps : {30000.0 / 1001, 60000.0 / 1001}) {
    double fd = 1000 / fps;
    timeline tl;
    const std::int64_t first = 7000;
    std::int64_t lastVideo = -1, lastAudio = -1, lastAny = -1, lastPresent = -1;
    int jumps = 0;
    // Segments of input: (start frame index, frames); each start after the
    // first is a discontinuity.
    struct Seg {
      std::int64_t startFrame;
      int frames;
    } segs[] = {{0, 400}, {100, 150}, {2000, 200}, {1500, 120}, {9000, 90}};
    for (std::size_t s = 0; s < std::size(segs); s++) {
      double audioT = static_cast<double>(first) + static_cast<double>(segs[s].startFrame) * fd;
      for (int i = 0; i < segs[s].frames; i++) {
        std::int64_t idx = segs[s].startFrame + i;
        auto src = static_cast<std::uint32_t>(first + std::llround(static_cast<double>(idx) * fd));
        // I P B B pattern: composition offsets of 1, 3, 0, 0 frames.
        static const int pattern[] = {1, 3, 0, 0};
        auto comp = static_cast<std::int32_t>(std::llround(pattern[idx % 4] * fd));
        bool disc = s > 0 && i == 0;
        auto out = static_cast<std::int64_t>(tl.mapTime(src, disc, true, false, comp));
        if (disc) {
          jumps++;
          EXPECT_GT(out, lastAny) << fps << " jump " << jumps;
          EXPECT_GT(out + comp, lastPresent) << fps << " jump " << jumps;
          // The first grid point after what was sent: at most one frame and
          // a half (plus rounding) after it.
          std::int64_t base = std::max(lastAny, lastPresent - comp);
          EXPECT_LE(static_cast<double>(out - base), 1.5 * fd + 1) << fps << " jump " << jumps;
          if (s > 0 && segs[0].frames >= 301) {
            std::int64_t shift = out - static_cast<std::int64_t>(src) + first;  // offset - anchor
            std::int64_t n = std::llround(static_cast<double>(shift) / fd);
            EXPECT_EQ(shift, std::llround(static_cast<double>(n) * fd)) << fps << " jump " << jumps;
          }
        } else if (lastVideo >= 0) {
          EXPECT_GE(out, lastVideo);
        }
        lastVideo = out;
        lastAny = std::max(lastAny, out);
        lastPresent = std::max(lastPresent, out + comp);
        // Audio frames of 1024 samples up to this video frame.
        while (audioT + 1024000.0 / 48000 <= static_cast<double>(src)) {
          audioT += 1024000.0 / 48000;
          auto a = static_cast<std::int64_t>(
              tl.mapTime(static_cast<std::uint32_t>(std::llround(audioT)), false, false, true, 0));
          EXPECT_GE(a, lastAudio);
          lastAudio = a;
          lastAny = std::max(lastAny, a);
          lastPresent = std::max(lastPresent, a);
        }
      }
    }
    EXPECT_EQ(jumps, 4);
    EXPECT_GT(tl.frameDuration(), 0) << fps;
  }
}

}  // namespace
}  // namespace relay
