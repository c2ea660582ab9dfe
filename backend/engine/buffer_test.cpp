#include "engine/buffer.h"
#include "engine/testing/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace engine {
namespace {

using namespace engine::testing;
using namespace std::chrono_literals;

std::vector<std::int64_t> keptRecvMs(const Buffer& b) {
  std::vector<std::int64_t> out;
  auto [first, next] = b.Bounds();
  for (auto s = first; s < next; ++s) out.push_back(b.Get(s)->Recv / Ms(1));
  return out;
}

struct EvictCase {
  std::string name;
  Duration retain;
  std::int64_t maxBytes;
  std::function<void(Buffer&)> fill;
  std::vector<std::int64_t> wantRecvMs;  // receive times of the kept frames
};

// Eviction by retention, floor and byte cap, always in whole groups of
// pictures, except for the keyless and single-group trimming.
TEST(Buffer, Eviction) {
  const std::vector<EvictCase> cases = {
      {"no retention keeps the current group", 0s, 0,
       [](Buffer& b) { PushVideo(b, 0, 2500, 500, 1000); },
       {2000}},
      {"keyframe exactly at cutoff is kept", 2s, 0,
       [](Buffer& b) {
         for (int t : {0, 1000, 2000, 3000}) b.Push(t % 2000 == 0 ? Key(t) : Inter(t));
         b.Push(Inter(4000));
       },
       {2000, 3000, 4000}},
      {"floor above retention keeps more", 0s, 0,
       [](Buffer& b) {
         b.SetFloor(3s);
         PushVideo(b, 0, 4500, 500, 1000);
       },
       {1000, 1500, 2000, 2500, 3000, 3500, 4000}},
      {"audio only is trimmed frame by frame past keep + 10 s", 5s, 0,
       [](Buffer& b) {
         for (int t = 0; t <= 20000; t += 1000) b.Push(Audio(t));
       },
       {5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000, 18000, 19000,
        20000}},
      {"byte cap drops frames before the oldest keyframe first", 60s, 450,
       [](Buffer& b) {
         b.Push(Inter(0));
         b.Push(Inter(100));
         b.Push(Key(200));
         b.Push(Inter(300));
         b.Push(Key(400));  // 500 bytes: the two leading frames go
       },
       {200, 300, 400}},
      {"byte cap drops whole groups, oldest first", 60s, 450,
       [](Buffer& b) { PushVideo(b, 0, 1000, 100, 300); },
       {600, 700, 800, 900}},
      {"a single long group is trimmed to the cap", 60s, 450,
       [](Buffer& b) { PushVideo(b, 0, 1000, 100, 10000); },
       {600, 700, 800, 900}},
      {"a cap below one group trims inside the newest group", 60s, 250,
       [](Buffer& b) { PushVideo(b, 0, 1000, 100, 500); },
       {800, 900}},
      {"the byte cap never cuts into the floor", 0s, 250,
       [](Buffer& b) {
         b.SetFloor(3s);
         PushVideo(b, 0, 4500, 500, 1000);
       },
       {1000, 1500, 2000, 2500, 3000, 3500, 4000}},
      {"the byte cap trims what lies beyond the floor", 60s, 250,
       [](Buffer& b) {
         b.SetFloor(1500ms);
         PushVideo(b, 0, 4500, 500, 1000);
       },
       {2000, 2500, 3000, 3500, 4000}},
      {"a single long group is not trimmed into the floor", 60s, 450,
       [](Buffer& b) {
         b.SetFloor(600ms);
         PushVideo(b, 0, 1000, 100, 10000);
       },
       {300, 400, 500, 600, 700, 800, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b(c.retain, c.maxBytes);
    c.fill(b);
    EXPECT_EQ(keptRecvMs(b), c.wantRecvMs);
  }
}

TEST(Buffer, KeyframeSearchesAndRanges) {
  Buffer b(60s, 0);
  PushVideo(b, 0, 3000, 250, 1000);  // keys at 0, 1000, 2000 = seq 0, 4, 8; next = 12
  EXPECT_EQ(b.Bounds(), std::make_pair(std::uint64_t{0}, std::uint64_t{12}));

  EXPECT_EQ(b.KeyAtOrBefore(Ms(1000)), 4u);  // equal counts
  EXPECT_EQ(b.KeyAtOrBefore(Ms(1999)), 4u);
  EXPECT_EQ(b.KeyAtOrBefore(-1), std::nullopt);
  EXPECT_EQ(b.KeyAtOrBeforeSeq(7), 4u);
  EXPECT_EQ(b.KeyAtOrBeforeSeq(8), 8u);
  EXPECT_EQ(b.KeyAfter(4), 8u);
  EXPECT_EQ(b.KeyAfter(8), std::nullopt);
  EXPECT_EQ(b.OldestKey(), 0u);
  EXPECT_FALSE(b.Get(12));

  ASSERT_EQ(b.Since(Ms(1500)).size(), 8u);  // from the keyframe at 1000
  EXPECT_EQ(b.Since(Ms(1500)).front().Recv, Ms(1000));
  EXPECT_EQ(b.Since(Ms(1500)).front().Data, b.Get(4)->Data);  // shared, not copied

  // Trim the first group: look-ups below the kept range answer "not found".
  b.SetRetention(1s, 0);
  EXPECT_EQ(b.Bounds().first, 4u);
  EXPECT_FALSE(b.Get(3));
  EXPECT_EQ(b.OldestKey(), 4u);
  EXPECT_EQ(b.KeyAtOrBeforeSeq(3), std::nullopt);
  EXPECT_TRUE(b.Since(Ms(500)).empty());  // older than the oldest kept keyframe
  EXPECT_EQ(b.KeyAtOrBefore(Ms(500)), std::nullopt);
}

TEST(Buffer, HeadersKeepTheNewestOfEachKind) {
  Buffer b(0s, 0);
  b.Push(Meta(0));
  b.Push(VideoHeader(1));
  b.Push(AudioHeader(2));
  b.Push(AudioHeader(3));
  auto h = b.Headers();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Recv, Ms(0));
  EXPECT_EQ(h[1].Recv, Ms(1));
  EXPECT_EQ(h[2].Recv, Ms(3));
  // They stay in the ring as ordinary frames too.
  EXPECT_EQ(b.Stats(Ms(3)).Frames, 4);
}

TEST(Buffer, WakeSignalsAndClose) {
  Buffer b(10s, 0);
  auto before = b.Wake();
  b.Push(Key(0));
  EXPECT_TRUE(before->Fired());
  auto after = b.Wake();
  EXPECT_FALSE(after->Fired());

  b.Close();
  EXPECT_TRUE(after->Fired());
  EXPECT_TRUE(b.Closed());
  auto closed = b.Wake();
  b.Close();
  b.Push(Key(100));
  EXPECT_FALSE(closed->Fired());  // neither a second close nor a push wakes anyone
  EXPECT_EQ(b.Bounds().second, 1u);
  EXPECT_TRUE(b.Get(0));  // kept frames stay readable

  // Eviction still works after the close.
  b.SetRetention(0s, 1);
  EXPECT_EQ(b.Stats(0).Frames, 1);
}

TEST(Buffer, Stats) {
  Buffer empty(3s, 0);
  empty.SetFloor(5s);
  EXPECT_EQ(ToJson(empty.Stats(Sec(10))).dump(),
            R"({"frames":0,"bytes":0,"spanMs":0,"instantMaxMs":0,"retentionMs":5000})");

  Buffer b(60s, 0);
  b.Push(Audio(0));  // no keyframe yet: nothing applicable at once
  EXPECT_EQ(b.Stats(Ms(500)).InstantMaxMs, 0);
  PushVideo(b, 1000, 3000, 500, 1000);  // keyframes at 1000 and 2000
  auto s = b.Stats(Ms(3500));
  EXPECT_EQ(s.Frames, 5);
  EXPECT_EQ(s.Bytes, 20 + 4 * 100);
  EXPECT_EQ(s.SpanMs, 2500);
  EXPECT_EQ(s.InstantMaxMs, 2500);
  EXPECT_EQ(b.Stats(Ms(900)).InstantMaxMs, 0);  // not positive
}

// The ring doubles when full, keeps the order across a wrapped head, and a
// dropped frame lets its body go at once.
TEST(Buffer, GrowthWrapAndRelease) {
  Buffer b(2s, 0);
  PushVideo(b, 0, 60000, 10, 1000);  // 6000 frames, trims as it goes
  auto [first, next] = b.Bounds();
  EXPECT_EQ(next, 6000u);
  for (auto s = first; s < next; ++s) ASSERT_EQ(b.Get(s)->Recv, Ms(static_cast<std::int64_t>(s) * 10));

  Buffer grow(600s, 0);
  PushVideo(grow, 0, 30000, 10, 1000);  // 3000 frames kept: two doublings
  EXPECT_EQ(grow.Stats(0).Frames, 3000);
  for (std::uint64_t s : {0u, 1023u, 1024u, 2999u}) EXPECT_EQ(grow.Get(s)->Recv, Ms(static_cast<std::int64_t>(s) * 10));

  Buffer rel(0s, 0);
  rel.Push(Key(0));
  std::weak_ptr<const std::vector<std::uint8_t>> body = rel.Get(0)->Data;
  rel.Push(Key(100));
  EXPECT_TRUE(body.expired());
}

}  // namespace
}  // namespace engine
