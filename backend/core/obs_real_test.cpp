// The setup assistant against a real OBS Studio 29 under Xvfb (see
// RealOBS): the rewritten service reaches OBS's own service.json, and the
// overlay fails as OBS refuses it in Debian's build, which has no browser
// source.
#include "core/testing/core.h"
#include "obsws/testing/real_obs.h"

#include <boost/asio/use_future.hpp>

namespace core::testing {
namespace {

class SetupOnRealOBS : public obsws::testing::RealOBS {
 protected:
  void SetUp() override {
    RealOBS::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::optional<config::StoreError> err;
    store_ = config::Store::Open(dir_.path() / "config.json", err);
    ASSERT_TRUE(store_) << err->message;
    err = store_->Update([&](config::Config& c) -> std::optional<config::StoreError> {
      c.automation.obs.port = port_;
      c.automation.obs.password = kPassword;
      c.automation.obs.autoDetect = false;
      return std::nullopt;
    });
    ASSERT_FALSE(err) << err->message;
    Options o;
    o.Store = store_.get();
    o.Executor = runner_.IOContext().get_executor();
    o.ProcessRunning = [](const std::vector<std::string>&) { return true; };
    o.OBSConfigDir = obsDir_;
    app_ = App::New(std::move(o));
  }
  void TearDown() override {
    if (app_) app_->Close();
    app_.reset();
    RealOBS::TearDown();
  }
  std::pair<OBSStatus, relay::Error> apply(bool server, bool overlay) {
    OBSSetupOptions opt;
    opt.Route = "twitch";
    opt.Server = server;
    opt.Overlay = overlay;
    return runner_.Run(app_->OBSApply(Ctx(), opt));
  }

  std::unique_ptr<config::Store> store_;
  std::shared_ptr<App> app_;
};

TEST_F(SetupOnRealOBS, ApplyReachesServiceJSON) {
  const std::string local = LocalURL(store_->Get(), "twitch");
  auto [st, err] = apply(true, false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(st.Server, local);
  EXPECT_TRUE(st.PointsToZentu);
  EXPECT_TRUE(st.HasBackup);
  auto [profile, perr] = obsws::ActiveProfileDir(obsDir_);
  ASSERT_FALSE(perr) << perr.Message();
  EXPECT_TRUE(WaitFor([&] { return obsws::ServiceServer(obsws::ReadProfileService(profile).first) == local; }, 5s))
      << common::testing::ReadFile(profile / "service.json");

  auto [none, oerr] = apply(false, true);
  EXPECT_EQ(obsws::RequestCode(oerr), 605) << oerr.Message();
  EXPECT_TRUE(oerr.Message().starts_with("OBS CreateInput failed (605): ")) << oerr.Message();
}

}  // namespace
}  // namespace core::testing
