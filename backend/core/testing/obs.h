// Test support for the OBS assistant and the recovery: CoreTest with a
// FakeOBS on a free loopback port named in the settings, a process check
// the test switches, and a settings folder of OBS's own in a temporary
// folder.
#pragma once

#include "core/testing/core.h"
#include "obsws/testing/fake_obs.h"

#include <boost/asio/use_future.hpp>

#include <future>
#include <random>

namespace core::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// kLocal is the local input's URL for route "twitch" with the defaults.
inline const std::string kLocal = "rtmp://127.0.0.1:1935/twitch";

inline constexpr const char* kOBSPassword = "pw";

class OBSTest : public CoreTest {
 protected:
  static obsws::testing::FakeOptions locked() {
    obsws::testing::FakeOptions o;
    o.Password = kOBSPassword;
    return o;
  }
  void SetUp() override {
    CoreTest::SetUp();
    // Below Linux's ephemeral range (32768 on), so that no outgoing
    // connection takes the port while OBS is down and Restart finds it free.
    std::random_device seed;
    std::mt19937 pick(seed());
    bool started = false;
    for (int i = 0; i < 50 && !started; ++i) started = obs_.Start(std::uniform_int_distribution(20000, 32000)(pick));
    ASSERT_TRUE(started);
    update([&](config::Config& c) {
      c.automation.obs.host = "127.0.0.1";
      c.automation.obs.port = obs_.Port();
      c.automation.obs.password = kOBSPassword;
      c.automation.obs.autoDetect = false;
    });
    configure_ = [this](Options& o) {
      o.ProcessRunning = [this](const std::vector<std::string>& names) { return names == OBSExes && running_; };
      o.OBSConfigDir = obsDir_.path();
    };
  }

  static OBSSetupOptions setup(bool server, bool overlay, std::string route = "") {
    OBSSetupOptions o;
    o.Route = std::move(route);
    o.Server = server;
    o.Overlay = overlay;
    return o;
  }
  static relay::Context ctx(std::chrono::milliseconds limit = 10s) {
    return relay::Context(Clock::now() + common::testing::Scaled(limit));
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future);
  }
  template <typename T>
  T run(asio::awaitable<T> a) {
    return spawn(std::move(a)).get();
  }
  std::pair<OBSStatus, relay::Error> apply(OBSSetupOptions opt) { return run(app_->OBSApply(ctx(), std::move(opt))); }
  std::pair<OBSStatus, relay::Error> revert() { return run(app_->OBSRevert(ctx())); }
  OBSStatus inspect() { return run(app_->OBSInspect(ctx())); }

  // requestData is the requestData of every request of that type that
  // FakeOBS received after the first `from` requests, keys in any order.
  std::vector<nlohmann::json> requestData(const std::string& type, std::size_t from) const {
    std::vector<nlohmann::json> out;
    const auto all = obs_.Requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].value("requestType", "") == type) out.push_back(unordered(all[i].value("requestData", json())));
    }
    return out;
  }
  static nlohmann::json unordered(const json& v) { return nlohmann::json::parse(v.dump()); }
  // waitRequest waits until FakeOBS has received a request of that type.
  bool waitRequest(const std::string& type) const {
    return obs_.WaitFor(
        [&](const auto& frames) {
          return std::any_of(frames.begin(), frames.end(),
                             [&](const auto& f) { return f.In && f.Text.find(type) != std::string::npos; });
        },
        30s);
  }

  // tree writes files under OBS's settings folder.
  void tree(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) {
      const fs::path p = obsDir_.path() / rel;
      fs::create_directories(p.parent_path());
      common::testing::WriteFile(p, text);
    }
  }
  // profile makes "Main" the active profile, with these files.
  void profile(const std::vector<std::pair<std::string, std::string>>& files) {
    tree({{"global.ini", "[Basic]\nProfileDir=Main\n"}});
    fs::create_directories(profilePath());
    for (const auto& [rel, text] : files) common::testing::WriteFile(profilePath() / rel, text);
  }
  fs::path profilePath() const { return obsDir_.path() / "basic/profiles/Main"; }
  std::string profileFile(const std::string& name) const { return common::testing::ReadFile(profilePath() / name); }

  void saveBackup(const json& v) {
    update([&](config::Config& c) { c.automation.obs.backup = v; });
  }
  void clearBackup() { saveBackup(nullptr); }
  // backupIs compares the saved service without regard to key order.
  ::testing::AssertionResult backupIs(const obsws::StreamService& want) const {
    const auto got = unordered(store_->Get().automation.obs.backup);
    if (got == unordered(obsws::ToJSON(want))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "backup " << got.dump() << ", want " << obsws::ToJSON(want).dump();
  }

  common::testing::TempDir obsDir_{"zd-obsdir"};
  obsws::testing::FakeOBS obs_{locked()};
  std::atomic<bool> running_{false};
};

}  // namespace core::testing
