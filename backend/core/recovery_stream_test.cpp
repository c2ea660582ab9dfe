// The recovery end to end with real peers: the test plays OBS, its stream
// the barcode encoder (publishing into the core and, unchanged, to nginx
// "ref") and its WebSocket FakeOBS; the core forwards to nginx "dest"; a
// probe reads the numbers from both. OBS crashes mid-stream and comes back
// in time: the core starts its stream again and the viewers see no break.
#include "core/testing/harness.h"
#include "core/testing/obs.h"

namespace core::testing {
namespace {

class RecoveryStream : public OBSTest {
 protected:
  void SetUp() override {
    OBSTest::SetUp();
    ASSERT_TRUE(ng_.Start()) << ng_.Log();
    useOnly({"twitch"}, ng_.DestServer());
    update([](config::Config& c) {
      route(c, "twitch").followDelay = true;
      c.delay.drainOnStop = true;
      c.automation.recover.mode = "auto";
    });
    // OBS's stream service points at the local input.
    obs_.Update([](obsws::testing::FakeState& s) {
      s.Service = {"rtmp_custom", json{{"server", kLocal}, {"key", "k1"}, {"use_auth", false}}};
    });
  }
  // obsStreams starts OBS's stream: the encoder numbering from first.
  std::unique_ptr<BarcodePublisher> obsStreams(std::int64_t first) {
    BarcodeOptions o;
    o.IngestURL = IngestURL(port(), "twitch", "k1");
    o.RefURL = ng_.RefURL("k1");
    o.StartNumber = first;
    auto enc = std::make_unique<BarcodePublisher>(o);
    EXPECT_TRUE(enc->Start()) << enc->Log();
    obs_.Update([](obsws::testing::FakeState& s) { s.Streaming = true; });
    return enc;
  }

  Nginx ng_;
};

TEST_F(RecoveryStream, OBSCrashesAndComesBack) {
  running_ = true;
  start();
  ASSERT_FALSE(app_->EnableDelay(20, SourceUser));
  auto enc = obsStreams(0);
  const auto begun = Clock::now();
  Probe probe(ng_.RefURL("k1"), ng_.DestURL("k1"));
  probe.Start();
  ASSERT_TRUE(probe.WaitForDelay(20, 0.5, 40s, 2s)) << probe.Summary();
  std::this_thread::sleep_until(begun + 30s);

  // OBS crashes: its WebSocket and its stream go at once.
  const auto crashing = Clock::now();
  running_ = false;
  obs_.Crash();
  enc->Kill();
  const auto crashed = Clock::now();
  const std::int64_t lastSent = probe.Ref().Newest().value_or(0);
  ASSERT_TRUE(WaitFor([&] {
    auto r = app_->Recovery();
    return r && r->Stage == "waiting";
  }));
  std::this_thread::sleep_until(crashed + 4s);
  running_ = true;
  ASSERT_TRUE(obs_.Restart());

  // The core asks OBS to stream again; OBS does.
  ASSERT_TRUE(WaitFor([&] { return !requestData("StartStream", 0).empty(); }, 30s));
  enc = obsStreams(lastSent + 1000);
  auto ev = waitEvent("recovered", {{"route", "twitch"}}, 60s);
  ASSERT_FALSE(ev.is_null()) << appLog();
  // The gap runs from the crash to the new stream: at least the 4 s OBS
  // was away, at most the time from the crash until the event was seen.
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - crashing).count();
  EXPECT_GE(ev["gapMs"].get<int>(), 4000);
  EXPECT_LE(ev["gapMs"].get<int>(), seen);
  EXPECT_TRUE(logged("[Recover:twitch] OBS is back, stream started again"));
  EXPECT_TRUE(waitEvent("recover_ended", {}, 0ms).is_null());

  // The footage of the returned stream reaches dest on the same publish.
  EXPECT_TRUE(probe.Dest().WaitForFrame(lastSent + 1000 + 30, 40s)) << probe.Summary();
  int publishes = 0;
  for (const auto& n : ng_.Notices()) publishes += n.Kind == "publish" && n.App == "dest" ? 1 : 0;
  EXPECT_EQ(publishes, 1);
  const auto jumps = Jumps(probe.Dest().Frames());
  ASSERT_FALSE(jumps.empty());
  // The seam: from the last frames before the crash straight to the new
  // stream's first frames.
  bool seam = false;
  for (const auto& j : jumps) seam = seam || (j.From < lastSent + 1000 && j.To >= lastSent + 1000);
  EXPECT_TRUE(seam) << probe.Summary();
}

}  // namespace
}  // namespace core::testing
