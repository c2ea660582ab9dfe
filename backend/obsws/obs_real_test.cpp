// The client and the settings files against a real OBS Studio (Debian's
// obs-studio 29 with its obs-websocket) under Xvfb, with HOME a temporary
// folder holding a prepared profile. Skipped when OBS or Xvfb is not
// installed or OBS does not start and answer. One OBS serves every step,
// since it takes seconds to start.
#include "common/testing/slowdown.h"
#include "obsws/internal.h"
#include "obsws/testing/real_obs.h"

namespace obsws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RealOBS;

TEST_F(RealOBS, SetupPath) {
  EXPECT_EQ(client_.WebSocketVersion(), "5.1.0");
  EXPECT_FALSE(client_.OBSVersion().empty());
  std::cout << "OBS " << client_.OBSVersion() << ", obs-websocket " << client_.WebSocketVersion() << "\n";

  {
    SCOPED_TRACE("a wrong password is refused at once");
    const auto start = Clock::now();
    auto [c, err] = runner_.Run(Dial(Ctx(), "127.0.0.1", port_, "wrong"));
    EXPECT_TRUE(err.Is(ErrAuth)) << err.Message();
    EXPECT_LT(Clock::now() - start, common::testing::Scaled(2s));
    auto [none, nerr] = runner_.Run(Dial(Ctx(), "127.0.0.1", port_, ""));
    EXPECT_TRUE(nerr.Is(ErrAuth)) << nerr.Message();
  }

  testing::PublishRecorder rec;
  ASSERT_TRUE(rec.Start());
  const std::string server = rec.Server("twitch");
  {
    SCOPED_TRACE("the stream service reads back and lands in service.json");
    ASSERT_FALSE(runner_.Run(client_.SetStreamService(
        Ctx(), StreamService{"rtmp_custom", {{"server", server}, {"key", "k"}, {"use_auth", false}}})));
    auto [svc, err] = runner_.Run(client_.GetStreamService(Ctx()));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(svc.Type, "rtmp_custom");
    EXPECT_EQ(ServiceServer(svc), server);
    EXPECT_TRUE(ServiceHasKey(svc));

    auto [profile, perr] = ActiveProfileDir(obsDir_);
    ASSERT_FALSE(perr) << perr.Message();
    StreamService onDisk;
    const auto end = Clock::now() + common::testing::Scaled(5s);
    do {
      onDisk = ReadProfileService(profile).first;
      if (ServiceServer(onDisk) == server) break;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < end);
    EXPECT_EQ(onDisk.Type, "rtmp_custom");
    EXPECT_EQ(ServiceServer(onDisk), server);
  }
  {
    SCOPED_TRACE("StartStream reaches the ingest");
    ASSERT_FALSE(runner_.Run(client_.StartStream(Ctx())));
    EXPECT_TRUE(rec.WaitFor(
        [](const auto& ps) { return !ps.empty() && ps[0].App == "twitch" && ps[0].Key == "k" && ps[0].Tags > 30; },
        10s))
        << Log();
    if (auto ps = rec.Publishes(); !ps.empty()) std::cout << "the ingest got " << ps[0].Tags << " tags\n";
    EXPECT_TRUE(runner_.Run(client_.Streaming(Ctx())).first);
    EXPECT_EQ(RequestCode(runner_.Run(client_.StartStream(Ctx()))), 500);
    EXPECT_EQ(RequestCode(runner_.Run(client_.SetStreamService(Ctx(), {"rtmp_custom", {{"server", server}}}))), 500);
    EXPECT_FALSE(runner_.Run(client_.StopStream(Ctx())));
  }
  {
    SCOPED_TRACE("the stream service behaves as FakeOBS's does");
    // OBS stops its output a moment after it answers.
    const auto end = Clock::now() + common::testing::Scaled(60s);
    while (runner_.Run(client_.Streaming(Ctx())).first && Clock::now() < end) std::this_thread::sleep_for(100ms);
    testing::ExpectStreamServiceAsOBS(runner_, client_);
  }
  {
    SCOPED_TRACE("no browser source in Debian's OBS");
    auto [scene, serr] = runner_.Run(client_.CurrentScene(Ctx()));
    ASSERT_FALSE(serr) << serr.Message();
    Error err = runner_.Run(client_.CreateBrowserSource(Ctx(), scene, "ZentuDelay Overlay", "http://127.0.0.1:3333/overlay"));
    EXPECT_EQ(RequestCode(err), 605) << err.Message();
    auto [urls, berr] = runner_.Run(client_.BrowserSources(Ctx()));
    EXPECT_FALSE(berr) << berr.Message();
    EXPECT_TRUE(urls.empty());
  }
  {
    SCOPED_TRACE("OBS 29 keeps the WebSocket settings in global.ini");
    EXPECT_FALSE(fs::exists(obsDir_ / "plugin_config" / "obs-websocket" / "config.json"));
    const ServerSettings ws = ReadServerSettings(obsDir_);
    EXPECT_TRUE(ws.Found);
    EXPECT_TRUE(ws.Enabled);
    EXPECT_EQ(ws.Port, port_);
    EXPECT_TRUE(ws.AuthRequired);
    EXPECT_EQ(ws.Password, kPassword);
    EXPECT_EQ(ReadOutputSettings(obsDir_ / "basic" / "profiles" / "Untitled").Mode, "simple");
  }
}

}  // namespace
}  // namespace obsws
