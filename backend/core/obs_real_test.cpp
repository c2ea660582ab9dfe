// The setup assistant against a real OBS Studio 29 under Xvfb (see
// OBSStudio), which keeps its WebSocket settings in global.ini: the
// assistant finds them there, points OBS here and back exactly, and
// switches the server on while OBS is closed so that the next OBS listens.
// Debian's build has no browser source, so the overlay fails as OBS
// refuses it.
#include "core/testing/core.h"
#include "obsws/testing/real_obs.h"

namespace core::testing {
namespace {

using obsws::testing::OBSStudio;

class OnRealOBS : public ::testing::Test {
 protected:
  // start prepares OBS's settings, then the core, which finds OBS's
  // WebSocket only through those settings: the configured port is closed
  // and no password is set.
  void start(OBSStudio::Options opt) {
    studio_ = std::make_unique<OBSStudio>(dir_.path(), std::move(opt));
    if (auto why = studio_->Unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::optional<config::StoreError> err;
    store_ = config::Store::Open(dir_.path() / "config.json", err);
    ASSERT_TRUE(store_) << err->message;
    err = store_->Update([&](config::Config& c) -> std::optional<config::StoreError> {
      c.automation.obs.host = "127.0.0.1";
      c.automation.obs.port = 1;
      c.automation.obs.password = "";
      c.automation.obs.autoDetect = true;
      return std::nullopt;
    });
    ASSERT_FALSE(err) << err->message;
    Options o;
    o.Store = store_.get();
    o.Executor = runner_.IOContext().get_executor();
    o.ProcessRunning = [this](const std::vector<std::string>&) { return studio_->Running(); };
    o.OBSConfigDir = studio_->Dir();
    app_ = App::New(std::move(o));
  }
  void TearDown() override {
    if (app_) app_->Close();
    app_.reset();
    studio_.reset();
  }

  static relay::Context ctx() { return relay::Context(Clock::now() + 15s); }
  OBSStatus inspect() { return runner_.Run(app_->OBSInspect(ctx())); }
  // waitConnected inspects until the OBS that has started listens.
  OBSStatus waitConnected() {
    OBSStatus st;
    WaitFor([&] { return (st = inspect()).Connected; }, OBSStudio::StartLimit);
    return st;
  }
  std::pair<OBSStatus, relay::Error> apply(bool server, bool overlay) {
    OBSSetupOptions opt;
    opt.Route = "twitch";
    opt.Server = server;
    opt.Overlay = overlay;
    return runner_.Run(app_->OBSApply(ctx(), opt));
  }

  common::testing::TempDir dir_{"zd-obsreal"};
  obsws::testing::Runner runner_{2};
  std::unique_ptr<OBSStudio> studio_;
  std::unique_ptr<config::Store> store_;
  std::shared_ptr<App> app_;
};

TEST_F(OnRealOBS, FindsItsSettingsAndPointsItHereAndBack) {
  start({.WebSocket = true});
  if (IsSkipped() || HasFatalFailure()) return;
  if (!studio_->Start()) GTEST_SKIP() << "OBS did not start:\n" << studio_->Log();
  const OBSStatus st = waitConnected();
  ASSERT_TRUE(st.Connected) << st.Error << "\n" << studio_->Log();
  EXPECT_TRUE(st.WebSocketFound);
  EXPECT_TRUE(st.WebSocketEnabled);
  EXPECT_EQ(st.Mode, "websocket");
  EXPECT_FALSE(st.Version.empty());
  std::cout << "OBS " << st.Version << ", service " << st.ServiceType << " " << st.ServiceName << "\n";

  auto [c, cerr] = runner_.Run(app_->OBSConnect(ctx()));
  ASSERT_FALSE(cerr) << cerr.Message();
  const std::string local = LocalURL(store_->Get(), "twitch");
  // As OBS starts, with no service set, then with a listed one.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "a listed service" : "no service set");
    if (listed) {
      ASSERT_FALSE(runner_.Run(c.SetStreamService(
          ctx(), {"rtmp_common", {{"service", "Twitch"}, {"server", "auto"}, {"key", "live_1"}}})));
    }
    auto [before, berr] = runner_.Run(c.GetStreamService(ctx()));
    ASSERT_FALSE(berr) << berr.Message();
    EXPECT_EQ(before.Settings.empty(), !listed) << before.Settings.dump();

    auto [applied, err] = apply(true, false);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(applied.Server, local);
    EXPECT_TRUE(applied.PointsToZentu);
    EXPECT_TRUE(applied.HasBackup);
    EXPECT_TRUE(WaitFor(
        [&] { return obsws::ServiceServer(obsws::ReadProfileService(studio_->Profile()).first) == local; }, 5s))
        << common::testing::ReadFile(studio_->Profile() / "service.json");

    // Back to what OBS had, although it merges what it is sent: exactly,
    // or, as OBS refuses empty settings, to settings that mean none.
    auto [reverted, rerr] = runner_.Run(app_->OBSRevert(ctx()));
    ASSERT_FALSE(rerr) << rerr.Message();
    EXPECT_FALSE(reverted.HasBackup);
    auto [after, aerr] = runner_.Run(c.GetStreamService(ctx()));
    ASSERT_FALSE(aerr) << aerr.Message();
    EXPECT_EQ(after.Type, before.Type);
    if (listed) {
      EXPECT_EQ(after.Settings, before.Settings);
    } else {
      for (const auto& [k, v] : after.Settings.items()) EXPECT_TRUE(v == "" || v == false) << k << ": " << v;
    }
  }

  auto [none, oerr] = apply(false, true);
  EXPECT_EQ(obsws::RequestCode(oerr), 605) << oerr.Message();
  EXPECT_TRUE(oerr.Message().starts_with("OBS CreateInput failed (605): ")) << oerr.Message();
  c.Close();
}

TEST_F(OnRealOBS, EnableWebSocketWhileClosedMakesTheNextStartListen) {
  start({.WebSocket = false});
  if (IsSkipped() || HasFatalFailure()) return;
  if (!studio_->Start()) GTEST_SKIP() << "OBS did not start:\n" << studio_->Log();
  OBSStatus st = inspect();
  EXPECT_TRUE(st.WebSocketFound);
  EXPECT_FALSE(st.WebSocketEnabled);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(runner_.Run(app_->OBSEnableWebSocket(ctx())).Message(), "obs_running");

  studio_->Stop();
  ASSERT_FALSE(runner_.Run(app_->OBSEnableWebSocket(ctx())));
  EXPECT_NE(common::testing::ReadFile(studio_->Dir() / "global.ini").find("\nServerEnabled=true\n"),
            std::string::npos);
  ASSERT_TRUE(studio_->Start()) << studio_->Log();
  st = waitConnected();
  EXPECT_TRUE(st.Connected) << st.Error << "\n" << studio_->Log();
  EXPECT_TRUE(st.WebSocketEnabled);
  EXPECT_NE(studio_->Log().find("Server started successfully on port " + std::to_string(studio_->Port())),
            std::string::npos)
      << studio_->Log();
}

}  // namespace
}  // namespace core::testing
