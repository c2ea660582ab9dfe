#include "engine/reader.h"
#include "engine/testing/stream.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace engine::testing;
using namespace std::chrono_literals;

// Sim drives one reader over a 10 fps stream with a keyframe every second,
// stepping time in 100 ms and draining the reader after every push.
struct Sim {
  explicit Sim(Duration delay, Duration retain = 40s) : b(NewBuffer(retain, 0)), r(b, delay) {}

  struct Out {
    std::int64_t recvMs, atMs;
    bool key, disc;
  };

  void drain(std::int64_t nowMs) {
    for (;;) {
      Step s = r.Next(Ms(nowMs));
      if (!s.OK) return;
      out.push_back({s.Frame.Recv / Ms(1), nowMs, s.Frame.Keyframe(), s.Discontinuity});
    }
  }
  // run pushes the frames at (fromMs, toMs] and drains when read is set.
  void run(std::int64_t fromMs, std::int64_t toMs, bool read = true) {
    for (std::int64_t t = fromMs + 100; t <= toMs; t += 100) {
      b->Push(t % 1000 == 0 ? Key(t) : Inter(t));
      if (read) drain(t);
    }
  }
  int discs() const {
    int n = 0;
    for (const auto& o : out) n += o.disc;
    return n;
  }
  // released is the last release of the frame received at recvMs.
  const Out* released(std::int64_t recvMs) const {
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (it->recvMs == recvMs) return &*it;
    }
    return nullptr;
  }
  const Out* firstDisc() const {
    for (const auto& o : out) {
      if (o.disc) return &o;
    }
    return nullptr;
  }

  std::shared_ptr<Buffer> b;
  Reader r;
  std::vector<Out> out;
};

TEST(Reader, StartsAtFirstKeyframeOnTime) {
  auto b = NewBuffer(60s, 0);
  Reader r(b, 25s);
  b->Push(VideoHeader(0));
  b->Push(Inter(100));
  b->Push(Inter(200));
  b->Push(Key(300));
  b->Push(Inter(400));

  Step s = r.Next(Ms(24900));
  EXPECT_FALSE(s.OK);
  EXPECT_EQ(s.Wait, 100ms);
  ASSERT_TRUE(s.BufferWake && s.Changed);
  s = r.Next(Ms(25000));
  ASSERT_TRUE(s.OK);
  EXPECT_TRUE(s.Frame.Header());
  EXPECT_FALSE(s.Discontinuity);
  s = r.Next(Ms(25000));
  EXPECT_EQ(s.Wait, 300ms);  // the inter frames before the keyframe are skipped
  s = r.Next(Ms(25300));
  ASSERT_TRUE(s.OK);
  EXPECT_EQ(s.Frame.Recv, Ms(300));
  EXPECT_EQ(r.Next(Ms(25300)).Wait, 100ms);
  EXPECT_EQ(r.DueIn(Ms(25300)), std::make_pair(Duration(100ms), true));
}

// A delay whose footage is more than the byte cap allows: the footage the
// delay needs stays, and every frame goes out once, on time.
TEST(Reader, DelayBeyondTheByteCap) {
  auto b = NewBuffer(14s, 2000);  // 2 s of this stream
  Reader r(b, 10s);
  std::vector<std::int64_t> late;
  int released = 0;
  for (std::int64_t t = 0; t < 30000; t += 100) {
    b->Push(t % 1000 == 0 ? Key(t) : Inter(t));
    for (Step s = r.Next(Ms(t)); s.OK; s = r.Next(Ms(t))) {
      ++released;
      if (t - s.Frame.Recv / Ms(1) != 10000) late.push_back(s.Frame.Recv / Ms(1));
    }
  }
  EXPECT_EQ(released, 200);  // every frame received up to 19.9 s
  EXPECT_TRUE(late.empty()) << late.size() << " frames off the delay, first " << late.front();
  EXPECT_GT(b->Stats(Ms(29900)).Bytes, 2000);
}

// A longer delay arms until the oldest keyframe is old enough, then jumps
// back once.
TEST(Reader, RaiseDelayArmsThenJumpsBack) {
  Sim sim(0s, 34s);
  sim.b->Push(Key(0));
  sim.drain(0);
  sim.run(0, 10000);
  sim.r.SetTargetAt(30s, Ms(10000));
  std::vector<std::int64_t> ready;
  for (std::int64_t t : {10000, 20000, 29900}) {
    sim.run(t == 10000 ? 10000 : t - 100, t);
    auto st = sim.r.Status(Ms(t));
    EXPECT_EQ(ToString(st.Phase), "arming");
    EXPECT_TRUE(st.Pending);
    ready.push_back(st.ReadyInMs);
  }
  EXPECT_EQ(ready, (std::vector<std::int64_t>{20000, 10000, 100}));
  const auto before = sim.out.size();
  sim.run(29900, 30000);
  ASSERT_GT(sim.out.size(), before);
  EXPECT_EQ(sim.out[before].recvMs, 0);  // back to the first keyframe
  EXPECT_TRUE(sim.out[before].disc);
  sim.run(30000, 35000);
  EXPECT_EQ(sim.discs(), 1);
  EXPECT_EQ(sim.released(4000)->atMs, 34000);  // the rest follows at the new delay
  auto st = sim.r.Status(Ms(35000));
  EXPECT_EQ(ToJson(st).dump(),
            R"({"phase":"delayed","targetMs":30000,"appliedMs":30000,"readyInMs":-1,"lagMs":30000,"jumps":1,"pending":false})");
}

TEST(Reader, LowerDelayJumpsForward) {
  {  // a keyframe within 60 ms of the new point: at once
    Sim sim(30s);
    sim.b->Push(Key(0));
    sim.run(0, 60000);
    sim.r.SetTargetAt(0s, Ms(60030));
    EXPECT_EQ(sim.r.Applied(), 0s);
    sim.drain(60030);
    EXPECT_EQ(sim.out.back().recvMs, 60000);
    EXPECT_TRUE(sim.out.back().disc);
    EXPECT_EQ(ToString(sim.r.Status(Ms(60030)).Phase), "live");
  }
  {  // otherwise it waits for such a keyframe
    Sim sim(30s);
    sim.b->Push(Key(0));
    sim.run(0, 60500);
    sim.r.SetTargetAt(0s, Ms(60500));
    EXPECT_EQ(sim.r.Applied(), 30s);
    EXPECT_TRUE(sim.r.Status(Ms(60500)).Pending);
    sim.run(60500, 61000);
    EXPECT_EQ(sim.r.Applied(), 0s);
    EXPECT_EQ(sim.out.back().recvMs, 61000);
  }
  {  // and takes what there is after 10 s
    Sim sim(30s);
    sim.b->Push(Key(0));
    sim.run(0, 60500);
    sim.r.SetTargetAt(0s, Ms(60500));
    for (std::int64_t t = 60500; t < 75000 && sim.r.Applied() != 0s; t += 100) {
      sim.b->Push((t + 100) % 1000 == 0 ? Key(t + 100) : Inter(t + 100));
      if ((t + 100) % 1000 == 500) sim.drain(t + 100);  // never within 60 ms of a keyframe
    }
    EXPECT_EQ(sim.r.Applied(), 0s);
    ASSERT_TRUE(sim.firstDisc());
    EXPECT_EQ(sim.firstDisc()->atMs, 70500);
    EXPECT_EQ(sim.firstDisc()->recvMs, 70000);
    EXPECT_EQ(sim.discs(), 1);
  }
}

// After a jump, audio received after the keyframe but stamped before it is
// skipped until audio catches up or the stream is 2 s past the keyframe.
TEST(Reader, DropsEarlyAudioAfterJump) {
  struct Tag {
    Frame f;
    bool want;
  };
  const std::vector<std::vector<Tag>> cases = {
      {{Key(1000), true},
       {Audio(1010, 950), false},
       {Audio(1020, 990), false},
       {Inter(1033), true},
       {Audio(1040, 1000), true},  // caught up: skipping ends
       {Audio(1050, 960), true}},
      {{Key(1000), true},
       {Audio(1010, 950), false},
       {MakeFrame(FlagVideo, 3001, Ms(1020)), true},  // more than 2 s after the keyframe
       {Audio(1030, 900), true}},
  };
  for (const auto& tags : cases) {
    auto b = NewBuffer(60s, 0);
    b->Push(Inter(0));
    for (const auto& t : tags) b->Push(t.f);
    Reader r(b, 0s);
    r.SeekLive(Ms(1100));
    std::vector<std::int64_t> got, want;
    for (const auto& t : tags) {
      if (t.want) want.push_back(t.f.Recv);
    }
    for (Step s = r.Next(Ms(5000)); s.OK; s = r.Next(Ms(5000))) got.push_back(s.Frame.Recv);
    EXPECT_EQ(got, want);
  }
}

TEST(Reader, HoldCancelsPendingChange) {
  Sim sim(0s);
  sim.b->Push(Key(0));
  sim.run(0, 5000);
  sim.r.SetTargetAt(30s, Ms(5000));
  auto changed = sim.r.Wake().second;
  sim.r.Hold();
  EXPECT_TRUE(changed->Fired());
  auto st = sim.r.Status(Ms(5000));
  EXPECT_FALSE(st.Pending);
  EXPECT_EQ(st.TargetMs, 0);
  EXPECT_EQ(ToString(st.Phase), "live");
  sim.run(5000, 6000);
  EXPECT_EQ(sim.out.back().atMs, 6000);
  EXPECT_EQ(sim.discs(), 0);
}

TEST(Reader, ResumeAfterGapBridgesOutage) {
  Sim sim(30s);
  sim.b->Push(Key(0));
  sim.run(0, 40000);
  // The encoder is gone from 40 s to 48 s; the new publish starts with an
  // inter frame.
  const auto seam = sim.b->Bounds().second;
  sim.r.ResumeAfterGap(seam, 8s);
  EXPECT_EQ(sim.r.Applied(), 22s);
  for (std::int64_t t = 40100; t <= 48000; t += 100) sim.drain(t);
  sim.run(48000, 72000);

  EXPECT_EQ(sim.released(39900)->atMs, 69900);  // the old schedule holds before the seam
  EXPECT_EQ(sim.released(48100), nullptr);      // not a keyframe: skipped
  EXPECT_EQ(sim.released(49000)->atMs, 71000);  // 22 s after arrival, from a keyframe
  EXPECT_TRUE(sim.released(49000)->disc);
  EXPECT_EQ(sim.discs(), 1);
  EXPECT_EQ(sim.r.Status(Ms(72000)).AppliedMs, 22000);

  Sim small(5s);
  small.b->Push(Key(0));
  small.run(0, 10000);
  small.r.ResumeAfterGap(small.b->Bounds().second, 8s);  // more than the delay
  EXPECT_EQ(small.r.Applied(), 0s);
  EXPECT_EQ(small.r.Status(Ms(10000)).TargetMs, 0);
}

TEST(Reader, Reconnect) {
  struct Case {
    const char* name;
    Duration delay;
    std::int64_t readUntil, reconnectAt;  // the connection was down in between
    std::int64_t wantRecv;                // first frame sent on the new connection
  };
  const std::vector<Case> cases = {
      {"live after a 5 s outage: newest keyframe", 0s, 10000, 15000, 15000},
      {"delayed: keyframe at now - delay", 20s, 30000, 35000, 15000},
      {"nothing ahead: the group being sent again", 20s, 30500, 30500, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.delay);
    sim.b->Push(Key(0));
    sim.drain(0);
    sim.run(0, c.readUntil);
    sim.run(c.readUntil, c.reconnectAt, false);
    sim.r.Reconnect(Ms(c.reconnectAt));
    Step s = sim.r.Next(Ms(c.reconnectAt));
    ASSERT_TRUE(s.OK);
    EXPECT_EQ(s.Frame.Recv, Ms(c.wantRecv));
    EXPECT_TRUE(s.Discontinuity);
    EXPECT_EQ(sim.r.Applied(), c.delay);
  }
}

TEST(Reader, EndOfClosedBuffer) {
  auto b = NewBuffer(10s, 0);
  Reader r(b, 2s);
  b->Push(Key(0));
  b->Push(Inter(100));
  b->Close();
  EXPECT_FALSE(r.AtEOF());
  EXPECT_EQ(r.Next(Ms(1000)).Wait, 1s);  // still released on time first
  EXPECT_TRUE(r.Next(Ms(2100)).OK);
  EXPECT_TRUE(r.Next(Ms(2100)).OK);
  Step end = r.Next(Ms(2100));
  EXPECT_TRUE(end.Eof);
  EXPECT_FALSE(end.OK);
  EXPECT_TRUE(r.AtEOF());
}

}  // namespace
}  // namespace engine
