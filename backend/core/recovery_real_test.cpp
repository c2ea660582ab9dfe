// The encoder drop with the real encoder: Debian's OBS Studio 29 under
// Xvfb publishes through a tap into the core, which sends the stream on
// with a delay to nginx "dest". The tap cuts OBS's connection mid-stream,
// as a network would, and OBS reconnects by itself. The recovery reaches
// OBS through the WebSocket settings in OBS's own global.ini (the core is
// given no port or password), sees it still streaming and keeps the
// draining session, which the returning publish takes over: one publish at
// the destination, with every frame the core was sent.
#include "core/testing/core.h"
#include "core/testing/harness.h"
#include "obsws/testing/real_obs.h"

#include <boost/asio/use_future.hpp>

namespace core::testing {
namespace {

using obsws::testing::OBSStudio;

class RecoveryOnRealOBS : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(ng_.Start()) << ng_.Log();
    useOnly({"twitch"}, ng_.DestServer());
    update([](config::Config& c) {
      route(c, "twitch").followDelay = true;
      c.delay.drainOnStop = true;
      c.automation.recover.mode = "hint";
      c.automation.obs.host = "127.0.0.1";
      c.automation.obs.port = 1;
      c.automation.obs.password = "";
      c.automation.obs.autoDetect = true;
    });
    configure_ = [this](Options& o) {
      o.ProcessRunning = [this](const std::vector<std::string>&) { return studio_ && studio_->Running(); };
      o.OBSConfigDir = obsHome_.path() / "home" / ".config" / "obs-studio";
    };
  }
  void TearDown() override {
    obs_.Close();
    CoreTest::TearDown();  // the core, which asks whether OBS runs, goes first
    studio_.reset();
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  static relay::Context ctx() { return relay::Context(Clock::now() + 10s); }

  Nginx ng_;
  common::testing::TempDir obsHome_{"zd-obsreal"};
  std::unique_ptr<OBSStudio> studio_;
  obsws::Client obs_;
};

TEST_F(RecoveryOnRealOBS, OBSReconnectsAfterItsConnectionIsCut) {
  start();
  RTMPTap tap(port());
  ASSERT_TRUE(tap.Start());
  // A small picture keeps OBS's encoder light; it reconnects 2 s after a
  // drop, well within the 10 s of footage the core holds.
  studio_ = std::make_unique<OBSStudio>(
      obsHome_.path(),
      OBSStudio::Options{.WebSocket = true,
                         .Basic = "Reconnect=true\nRetryDelay=2\nMaxRetries=20\n"
                                  "[SimpleOutput]\nVBitrate=300\n"
                                  "[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=0\n"
                                  "FPSCommon=30\n",
                         .Service = R"({"settings":{"key":"k1","server":"rtmp://127.0.0.1:)" +
                                    std::to_string(tap.Port()) + R"(/twitch","use_auth":false},"type":"rtmp_custom"})"});
  if (auto why = studio_->Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(studio_->Dir(), obsHome_.path() / "home" / ".config" / "obs-studio");
  if (!studio_->Start()) GTEST_SKIP() << "OBS did not start:\n" << studio_->Log();
  ASSERT_FALSE(app_->EnableDelay(10, SourceUser));

  // The streamer starts streaming in OBS.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto [c, err] = run(obsws::Dial(ctx(), "127.0.0.1", studio_->Port(), OBSStudio::kPassword));
        obs_ = std::move(c);
        return !err;
      },
      OBSStudio::StartLimit))
      << studio_->Log();
  ASSERT_FALSE(run(obs_.StartStream(ctx()))) << studio_->Log();

  // Past the delay: the destination has been sending for a while.
  ASSERT_TRUE(tap.WaitFor([](int, std::int64_t frames) { return frames >= 450; }, 300s))
      << tap.Frames() << " frames\n" << studio_->Log();
  ASSERT_TRUE(ng_.WaitForNotice("publish", "dest", "k1", 60s)) << appLog();
  tap.Cut();
  const std::int64_t atCut = tap.Frames();

  auto ev = waitEvent("recovered", {{"route", "twitch"}}, 120s);
  ASSERT_FALSE(ev.is_null()) << appLog() << "\n" << studio_->Log();
  std::cout << "OBS was back after " << ev["gapMs"] << " ms\n";
  EXPECT_EQ(tap.Connections(), 2);
  EXPECT_TRUE(waitEvent("recover_ended", {}, 0ms).is_null()) << appLog();
  EXPECT_EQ(appLog().find("OBS is still running"), std::string::npos) << appLog();

  // The returned stream runs a while, then OBS stops streaming: the rest
  // of the footage goes out and the destination's publish ends.
  ASSERT_TRUE(tap.WaitFor([&](int, std::int64_t frames) { return frames >= atCut + 150; }, 300s));
  ASSERT_FALSE(run(obs_.StopStream(ctx())));
  ASSERT_TRUE(ng_.WaitForNotice("publish_done", "dest", "k1", 180s)) << appLog();
  EXPECT_TRUE(logged("[Recover:twitch] OBS stopped the stream")) << appLog();

  int publishes = 0;
  for (const auto& n : ng_.Notices()) publishes += n.Kind == "publish" && n.App == "dest" ? 1 : 0;
  EXPECT_EQ(publishes, 1);
  const auto recs = ng_.Recordings("dest", "k1");
  ASSERT_EQ(recs.size(), 1u);
  const std::int64_t sent = tap.Frames();
  const std::int64_t out = FLVVideoFrames(recs[0]);
  std::cout << "the core was sent " << sent << " frames, " << atCut << " before the cut; the destination got " << out
            << "\n";
  EXPECT_EQ(out, sent);
}

}  // namespace
}  // namespace core::testing
