/*
 * Runs eight writer threads, two readers and a subscriber against one store that keeps its
 * document in a temporary file. Every update adds one to the same counter, so a lost or doubled
 * update shows in the final value, the revision or the count of notifications. The threads record
 * what they see in atomics, which the main thread checks after joining them all.
 */
#include "config/store.h"

#include "config/testing/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Updates from many threads are serialised, each starting from the one
// before, while readers and a subscriber watch the document only grow.
TEST(StoreThreaded, UpdatesFromManyThreads) {
  constexpr int kThreads = 8, kUpdates = 50;
  TempDir dir;
  const auto path = dir / "config.json";
  WriteFile(path, R"({"clip": {"seconds": 5}})");
  std::optional<StoreError> err;
  auto store = Store::Open(path, err);
  ASSERT_TRUE(store) << err->message;
  ASSERT_EQ(store->Get().clip.seconds, 5);

  std::atomic<int> told{0};
  std::atomic<bool> stepsOfOne{true}, subscriberSawNew{true};
  // The callback calls Get itself, so the store must allow reads while it announces an update, and
  // the read must not be older than the value announced.
  store->Subscribe([&](Config old, Config now) {
    if (now.clip.seconds != old.clip.seconds + 1) stepsOfOne = false;
    if (store->Get().clip.seconds < now.clip.seconds) subscriberSawNew = false;
    ++told;
  });

  std::atomic<bool> done{false};
  std::atomic<bool> readsInOrder{true};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::int64_t lastSeconds = 0;
      std::uint64_t lastRev = 0;
      for (int i = 0; i < 1000000 && !done; ++i) {
        // Rev is read first: an update landing between the two reads raises seconds, so seconds >=
        // 5 + rev still holds. In the other order, seconds 7 followed by rev 3 would look like a
        // fault.
        const std::uint64_t rev = store->Rev();
        const std::int64_t seconds = store->Get().clip.seconds;
        if (seconds < lastSeconds || rev < lastRev || seconds < 5 + static_cast<std::int64_t>(rev)) {
          readsInOrder = false;
        }
        lastSeconds = seconds;
        lastRev = rev;
      }
    });
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        auto e = store->Update([](Config& c) -> std::optional<StoreError> {
          c.clip.seconds += 1;
          return std::nullopt;
        });
        if (e) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(failures, 0);
  // 5 + 8 * 50 = 405.
  EXPECT_EQ(store->Get().clip.seconds, 5 + kThreads * kUpdates);
  EXPECT_EQ(store->Rev(), static_cast<std::uint64_t>(kThreads * kUpdates));
  EXPECT_EQ(told, kThreads * kUpdates);
  EXPECT_TRUE(stepsOfOne);
  EXPECT_TRUE(subscriberSawNew);
  EXPECT_TRUE(readsInOrder);
  EXPECT_EQ(ReadFile(path), Encode(store->Get()));
}

}  // namespace
}  // namespace config
