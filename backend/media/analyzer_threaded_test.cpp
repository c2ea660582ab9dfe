// The read loop observes while the status builder takes snapshots.
#include "media/analyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace media {
namespace {

// Snapshots fall between arbitrary tags, so a single one has no predictable count; what can be
// checked meanwhile is that Frames never drops.
TEST(AnalyzerThreaded, ObserveWhileSnapshotting) {
  Analyzer an;
  const std::vector<std::uint8_t> frame = {0x27, 1, 0, 0, 0, 0, 0, 0, 1, 0x41};
  const Info info = Classify(9, frame);
  constexpr int kFrames = 20000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < kFrames; i++) {
      an.Observe(9, frame, info, static_cast<std::uint32_t>(i * 33), 1'000'000'000 + std::int64_t{i} * 33'000'000);
    }
    done = true;
  });
  std::int64_t lastFrames = 0;
  // Bounded by the flag and by a fixed count, so the loop may end while the reader still runs.
  for (int i = 0; i < 100000 && !done; i++) {
    Snapshot s = an.Snapshot(1'000'000'000 + std::int64_t{i} * 1'000'000);
    EXPECT_GE(s.Frames, lastFrames) << "counters only grow";
    lastFrames = s.Frames;
  }
  reader.join();
  // Exact only after the join; the clock value 0 does not affect the frame count.
  EXPECT_EQ(an.Snapshot(0).Frames, kFrames);
}

}  // namespace
}  // namespace media
