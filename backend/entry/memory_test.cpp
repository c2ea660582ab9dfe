#include "entry/entry.h"

#include "common/testing/sanitizer.h"

#include <gtest/gtest.h>

namespace entry {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t MiB = 1024 * 1024;

// A sequence of samples against a 1 GiB ceiling; each step says whether a
// reclamation is due at that moment.
TEST(Reclaimer, Due) {
  Reclaimer r(1024 * MiB);
  const Reclaimer::Clock::time_point t0{};
  struct {
    std::chrono::seconds at;
    MemorySample s;
    bool due;
  } steps[] = {
      {0s, {300 * MiB, 200 * MiB, 40 * MiB}, false},    // a fifth of the live bytes free: keep it
      {1s, {300 * MiB, 200 * MiB, 50 * MiB}, true},     // a quarter: give it back
      {5s, {300 * MiB, 200 * MiB, 60 * MiB}, false},    // not again within 10 s
      {11s, {300 * MiB, 200 * MiB, 60 * MiB}, true},
      {12s, {300 * MiB, 20 * MiB, 10 * MiB}, false},    // small heaps keep up to 16 MiB
      {13s, {930 * MiB, 900 * MiB, 2 * MiB}, true},     // near the ceiling: every 2 s
      {14s, {930 * MiB, 900 * MiB, 2 * MiB}, false},
      {15s, {930 * MiB, 900 * MiB, 2 * MiB}, true},
      {16s, {1100 * MiB, 1000 * MiB, 2 * MiB}, true},   // past it: every second
      {17s, {1100 * MiB, 1000 * MiB, 2 * MiB}, true},
      {18s, {1100 * MiB, 1000 * MiB, MiB / 2}, false},  // nothing worth giving back
  };
  for (const auto& s : steps) EXPECT_EQ(r.Due(s.s, t0 + s.at), s.due) << s.at.count() << " s";
}

TEST(Reclaimer, SampleSeesTheHeap) {
  if (common::testing::UnderASan || common::testing::UnderTSan) {
    GTEST_SKIP() << "the sanitizer's allocator replaces the heap that is sampled";
  }
  MemorySample before = SampleMemory();
  std::vector<char> block(8 * MiB, 1);
  MemorySample during = SampleMemory();
  EXPECT_GT(during.rss, 0);
  EXPECT_GE(during.inUse, before.inUse + static_cast<std::int64_t>(block.size()));
}

}  // namespace
}  // namespace entry
