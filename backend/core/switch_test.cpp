// Switching the delay and cutting the stream while real streams run:
// ffmpeg draws frame numbers, nginx is reference and destination, a probe
// measures the delay from the outside.
#include "core/testing/core.h"
#include "core/testing/harness.h"
#include "rtmp/testing/flv.h"

#include <sstream>

namespace core {
namespace {

using namespace core::testing;

// videoDts reads the recording's video decoding times in ms.
std::vector<double> videoDts(const fs::path& rec) {
  auto out = rtmp::testing::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=dts_time",
                                 "-of", "csv=p=0", rec.string()});
  std::vector<double> dts;
  std::istringstream in(out.Out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "N/A") dts.push_back(std::stod(line) * 1000);
  }
  return dts;
}

int notices(const Nginx& ng, const std::string& kind, const std::string& name) {
  int n = 0;
  for (const auto& x : ng.Notices()) n += x.Kind == kind && x.App == "dest" && x.Name == name;
  return n;
}

class SwitchTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(ng_.Start()) << ng_.Log();
  }
  // routes enables the listed routes, each following the delay and sending
  // to nginx "dest".
  void routes(const std::vector<std::string>& ids) {
    update([&](config::Config& c) {
      c.routes = std::vector<config::Route>{};
      for (const auto& id : ids) c.routes->push_back({id, id, "custom", true, ng_.DestServer(), true});
    });
  }
  std::unique_ptr<BarcodePublisher> encode(const std::string& route, const std::string& key) {
    BarcodeOptions o;
    o.IngestURL = IngestURL(port(), route, key);
    o.RefURL = ng_.RefURL(key);
    auto enc = std::make_unique<BarcodePublisher>(o);
    EXPECT_TRUE(enc->Start()) << enc->Log();
    return enc;
  }

  Nginx ng_;
};

// Under "standby" enough footage is kept to switch the delay on at once:
// one jump back, the same destination publish, and a later lowering that
// keeps the timestamps smooth.
TEST_F(SwitchTest, EnableAtOnceThenLower) {
  routes({"main"});
  update([](config::Config& c) {
    c.delay.strategy = "standby";
    c.delay.standbySeconds = 60;
  });
  start();
  auto enc = encode("main", "k1");
  Probe probe(ng_.RefURL("k1"), ng_.DestURL("k1"));
  probe.Start();
  ASSERT_TRUE(probe.WaitForDelay(0, 0.3, 20s, 2s)) << probe.Summary();
  std::this_thread::sleep_for(12s);

  const auto enabled = Clock::now();
  ASSERT_FALSE(app_->EnableDelay(10, SourceUser));
  // At once, not after arming for 10 s.
  EXPECT_TRUE(WaitFor([&] { return app_->Snapshot().Delay.Phase == "delayed"; }, 5s))
      << app_->Snapshot().Delay.Phase;
  // The jump lands on the keyframe at or before the 10 s point and sends
  // from there in real time: 10 s plus at most one group of pictures, of
  // what arrived in those 10 s.
  EXPECT_TRUE(probe.WaitForDelay(10.55, 0.55, 15s, 2s)) << probe.Summary();
  std::vector<Jump> back;
  for (const auto& j : Jumps(probe.Dest().Frames())) {
    if (j.To < j.From) back.push_back(j);
  }
  ASSERT_EQ(back.size(), 1u) << probe.Summary();
  const double strayFrames = probe.Ref().Stray(enabled, 10s).count() * 30 / 1000.0;
  EXPECT_NEAR(static_cast<double>(back[0].From - back[0].To), 300, 40 + strayFrames);

  // Lowered by a jump forward to the keyframe nearest the 3 s point; from
  // there every frame leaves 3 s after it arrived. The probe's two paths
  // differ by as much as a busy machine makes them, so it cannot tell
  // 3.0 s from 3.2 s: the delay in effect is read from the route itself.
  ASSERT_FALSE(app_->SelectDelay(3, SourceUser));
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto d = app_->Snapshot().Routes.at(0).Delay;
        return d && d->AppliedMs == 3000 && !d->Pending;
      },
      11s));
  EXPECT_TRUE(probe.WaitForDelay(3, 0.3, 11s, 1s)) << probe.Summary();
  enc->Stop();
  ASSERT_TRUE(ng_.WaitForNotice("publish_done", "dest", "k1", 10s));
  EXPECT_EQ(notices(ng_, "publish", "k1"), 1);

  const auto recs = ng_.Recordings("dest", "k1");
  ASSERT_EQ(recs.size(), 1u);
  const auto check = rtmp::testing::Run({"ffmpeg", "-v", "error", "-i", recs[0].string(), "-f", "null", "-"});
  EXPECT_EQ(check.Status, 0);
  const auto dts = videoDts(recs[0]);
  ASSERT_GT(dts.size(), 300u);
  for (std::size_t i = 1; i < dts.size(); ++i) {
    ASSERT_GT(dts[i], dts[i - 1]) << "at packet " << i;
    // At a jump the next picture clears everything already sent, audio
    // included; audio written just before the jump may stand up to a frame
    // after the last picture, so one step may be two frames long.
    ASSERT_LE(dts[i] - dts[i - 1], 2 * 1000 / 30 + 1) << "at packet " << i;
  }
}

// Under "eco" only the current delay is kept: switching on first shows the
// time until the delay is reached, counting down.
TEST_F(SwitchTest, EcoArmsFirst) {
  routes({"main"});
  update([](config::Config& c) { c.delay.strategy = "eco"; });
  start();
  auto enc = encode("main", "k1");
  Probe probe(ng_.RefURL("k1"), ng_.DestURL("k1"));
  probe.Start();
  ASSERT_TRUE(probe.WaitForDelay(0, 0.3, 20s, 2s)) << probe.Summary();
  ASSERT_FALSE(app_->EnableDelay(6, SourceUser));
  const State first = app_->Snapshot();
  EXPECT_EQ(first.Delay.Phase, "arming");
  // The whole delay, less the footage kept from its oldest keyframe on.
  ASSERT_TRUE(first.Routes[0].Buffer);
  EXPECT_LE(first.Delay.ReadyInMs, 6000);
  EXPECT_NEAR(static_cast<double>(first.Delay.ReadyInMs + first.Routes[0].Buffer->InstantMaxMs), 6000, 20);
  std::this_thread::sleep_for(1s);
  const State second = app_->Snapshot();
  EXPECT_EQ(second.Delay.Phase, "arming");
  EXPECT_LT(second.Delay.ReadyInMs, first.Delay.ReadyInMs);
  EXPECT_TRUE(WaitFor([&] { return app_->Snapshot().Delay.Phase == "delayed"; }, 10s));
  EXPECT_TRUE(probe.WaitForDelay(6, 0.3, 5s, 1s)) << probe.Summary();
}

// The cut drops every destination at once while the encoders stay; the
// resume goes live again without the delay and without the tail.
TEST_F(SwitchTest, CutAndResume) {
  routes({"one", "two", "three"});
  update([](config::Config& c) {
    c.delay.drainOnStop = true;
    c.automation.recover.mode = "off";
  });
  start();
  ASSERT_FALSE(app_->EnableDelay(6, SourceUser));
  auto e1 = encode("one", "k1");
  auto e2 = encode("two", "k2");
  auto e3 = encode("three", "k3");
  for (const char* k : {"k1", "k2", "k3"}) ASSERT_TRUE(ng_.WaitForNotice("publish", "dest", k, 15s)) << k;
  e3->Stop();
  ASSERT_TRUE(WaitFor([&] { return app_->Snapshot().Routes[2].Draining; }));

  app_->CutStream();
  // At once: no output and no tail left when the cut returns.
  State st = app_->Snapshot();
  for (int i : {0, 1, 2}) EXPECT_FALSE(st.Routes[i].Output.has_value()) << i;
  EXPECT_FALSE(st.Routes[2].Draining);
  for (const char* k : {"k1", "k2", "k3"}) EXPECT_TRUE(ng_.WaitForNotice("publish_done", "dest", k, 10s)) << k;
  std::this_thread::sleep_for(1s);
  st = app_->Snapshot();
  EXPECT_TRUE(st.Streaming);
  EXPECT_TRUE(st.Cut);
  for (int i : {0, 1}) {
    EXPECT_TRUE(st.Routes[i].Source.has_value()) << i;
    EXPECT_FALSE(st.Routes[i].Output.has_value()) << i;
  }
  EXPECT_FALSE(st.Routes[2].Draining);
  // The forgotten tail's log is closed once its session has wound down.
  EXPECT_TRUE(WaitFor([&] { return openSessionLogs() == 2; })) << openSessionLogs();
  EXPECT_TRUE(e1->Running());
  EXPECT_TRUE(e2->Running());

  ASSERT_FALSE(app_->SelectDelay(9, SourceUser));
  EXPECT_EQ(app_->Snapshot().Delay.Seconds, 9);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(notices(ng_, "publish", "k1"), 1);

  app_->ResumeStream();
  for (const char* k : {"k1", "k2"}) EXPECT_TRUE(ng_.WaitForNotice("publish", "dest", k, 15s, 2)) << k;
  st = app_->Snapshot();
  EXPECT_FALSE(st.Cut);
  EXPECT_FALSE(st.Delay.On);
  EXPECT_EQ(st.Delay.Seconds, 9);
  EXPECT_FALSE(st.Routes[2].Draining);
  EXPECT_EQ(notices(ng_, "publish", "k3"), 1);
}

}  // namespace
}  // namespace core
