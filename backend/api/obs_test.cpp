// The OBS routes over HTTP, against FakeOBS and a settings folder of OBS's
// own in a temporary folder; the test says whether OBS runs.
#include "api/testing/server.h"
#include "obsws/testing/fake_obs.h"

#include <gtest/gtest.h>

#include <atomic>

namespace api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::call;
using testing::expectError;
using testing::Harness;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class OBSRoutes : public ::testing::Test {
 protected:
  OBSRoutes() {
    EXPECT_TRUE(obs_.Start());
    testing::update(h_, [&](config::Config& c) {
      c.automation.obs.host = "127.0.0.1";
      c.automation.obs.port = obs_.Port();
    });
  }

  // requests counts the requests of that type FakeOBS received.
  int requests(const std::string& type) const {
    int n = 0;
    for (const auto& r : obs_.Requests()) n += r.value("requestType", "") == type ? 1 : 0;
    return n;
  }
  fs::path wsConfig() const { return obsDir_.path() / "plugin_config/obs-websocket/config.json"; }
  void writeWSConfig(const std::string& text) const {
    fs::create_directories(wsConfig().parent_path());
    common::testing::WriteFile(wsConfig(), text);
  }

  common::testing::TempDir obsDir_{"zd-obsdir"};
  std::atomic<bool> running_{true};
  obsws::testing::FakeOBS obs_;
  Harness h_{std::nullopt, {}, "127.0.0.1:0", [this](core::Options& o) {
               o.ProcessRunning = [this](const std::vector<std::string>&) { return running_.load(); };
               o.OBSConfigDir = obsDir_.path();
             }};
};

TEST_F(OBSRoutes, Status) {
  Answer a = call(h_, "GET", "/api/v1/obs");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.type, "application/json");
  EXPECT_EQ(a.body.dump(),
            R"({"running":true,"webSocketFound":false,"webSocketEnabled":false,"connected":true,"authFailed":false,)"
            R"("version":"29.0.2","streaming":false,"serviceType":"rtmp_common","serviceName":"Twitch",)"
            R"("server":"auto","hasKey":false,"pointsToZentu":false,"overlayPresent":false,"hasBackup":false,)"
            R"("mode":"websocket","keyframeConfigurable":false,"keyframeOk":false})");
  // OBS closed and no profile: still 200, the problem in error.
  running_ = false;
  a = call(h_, "GET", "/api/v1/obs");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.value("mode", ""), "files");
  EXPECT_EQ(a.body.value("error", ""), "OBS profile not found");
}

TEST_F(OBSRoutes, ApplyBodies) {
  struct Case {
    const char* body;
    int status;
    bool rewritten;
  } cases[] = {
      {"", 400, false},
      {"[]", 400, false},
      {R"({"server":"yes"})", 400, false},
      {R"({"route":7})", 400, false},
      {"{}", 200, false},
      {R"({"Server":true,"route":null})", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const int before = requests("SetStreamServiceSettings");
    Answer a = call(h_, "POST", "/api/v1/obs/apply", c.body);
    if (c.status == 400) {
      expectError(a, 400, "invalid_json");
    } else {
      ASSERT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(a.body.value("mode", ""), "websocket");
    }
    EXPECT_EQ(requests("SetStreamServiceSettings") - before, c.rewritten ? 1 : 0);
  }
  EXPECT_EQ(obsws::ServiceServer(obs_.State().Service), "rtmp://127.0.0.1:1935/twitch");
  EXPECT_FALSE(h_.store().Get().automation.obs.backup.is_null());
}

TEST_F(OBSRoutes, Refusals) {
  // Live: nothing changes.
  obs_.Update([](obsws::testing::FakeState& s) { s.Streaming = true; });
  expectError(call(h_, "POST", "/api/v1/obs/apply", R"({"server":true})"), 409, "obs_apply_failed", "obs_streaming");
  EXPECT_EQ(requests("SetStreamServiceSettings"), 0);
  obs_.Update([](obsws::testing::FakeState& s) { s.Streaming = false; });

  expectError(call(h_, "POST", "/api/v1/obs/revert"), 409, "obs_revert_failed", "no_backup");

  // A backup that does not decode: OBS keeps its service.
  testing::update(h_, [](config::Config& c) { c.automation.obs.backup = json{{"streamServiceType", 5}}; });
  Answer a = call(h_, "POST", "/api/v1/obs/revert");
  expectError(a, 409, "obs_revert_failed");
  EXPECT_NE(a.body.value("detail", "").find("streamServiceType"), std::string::npos) << a.text;
  EXPECT_EQ(requests("SetStreamServiceSettings"), 0);

  // OBS's config file is not edited while OBS runs.
  const std::string kConfig = R"({"server_enabled":false,"server_port":4455})";
  writeWSConfig(kConfig);
  expectError(call(h_, "POST", "/api/v1/obs/enable-websocket"), 409, "obs_enable_failed", "obs_running");
  EXPECT_EQ(common::testing::ReadFile(wsConfig()), kConfig);
  running_ = false;
  a = call(h_, "POST", "/api/v1/obs/enable-websocket");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body.value("webSocketEnabled", false), true);

  // A page of another site may not change OBS.
  a = call(h_, "POST", "/api/v1/obs/apply", R"({"server":true})", {"Origin: http://evil.test"});
  EXPECT_EQ(a.status, 403) << a.text;
  running_ = true;
  a = call(h_, "POST", "/api/v1/obs/apply", R"({"server":true})", {"Origin: http://evil.test"});
  EXPECT_EQ(a.status, 403) << a.text;
  EXPECT_EQ(requests("SetStreamServiceSettings"), 0);
}

// A write OBS's files cannot take (here past the file-size limit; a full
// disk answers the same way) is a 409 with the system's reason, and the
// file keeps its bytes.
TEST_F(OBSRoutes, RefusedWritesKeepOBSFiles) {
  running_ = false;
  const fs::path profile = obsDir_.path() / "basic/profiles/Main";
  fs::create_directories(profile);
  const std::string ini = "[Basic]\nProfileDir=Main\n[General]\nPad=" + std::string(4000, 'p') +
                          "\n[OBSWebSocket]\nServerPort=4455\n";
  const std::string service = R"({"settings":{"server":"rtmp://127.0.0.1:1935/twitch"},"type":"rtmp_custom"})";
  common::testing::WriteFile(obsDir_.path() / "global.ini", ini);
  common::testing::WriteFile(profile / "service.json", service);
  testing::update(h_, [](config::Config& c) {
    c.automation.obs.backup = json{{"streamServiceType", "rtmp_custom"},
                                   {"streamServiceSettings", {{"server", "rtmp://live.example/app"},
                                                              {"key", std::string(5000, 'k')}}}};
  });
  {
    common::testing::FileSizeLimit limit(ini.size() + 8);
    expectError(call(h_, "POST", "/api/v1/obs/revert"), 409, "obs_revert_failed",
                "write " + (profile / "service.json").string() + ": File too large");
    expectError(call(h_, "POST", "/api/v1/obs/enable-websocket"), 409, "obs_enable_failed",
                "write " + (obsDir_.path() / "global.ini").string() + ": File too large");
  }
  EXPECT_EQ(common::testing::ReadFile(profile / "service.json"), service);
  EXPECT_EQ(common::testing::ReadFile(obsDir_.path() / "global.ini"), ini);
  EXPECT_FALSE(h_.store().Get().automation.obs.backup.is_null());
}

// A client that leaves ends the inspection: its OBS connection closes at
// once instead of waiting out the 8 s limit.
TEST_F(OBSRoutes, ClientGoneClosesOBS) {
  obsws::testing::FakeFaults f;
  f.Delay = {{"GetStreamStatus", 20s}};
  obs_.SetFaults(f);
  {
    testing::Client c(h_.port());
    ASSERT_TRUE(c.send(testing::request("GET", "/api/v1/obs", "127.0.0.1")));
    ASSERT_TRUE(obs_.WaitFor(
        [](const auto& frames) {
          return std::any_of(frames.begin(), frames.end(), [](const auto& fr) {
            return fr.In && fr.Text.find("GetStreamStatus") != std::string::npos;
          });
        },
        5s));
  }
  EXPECT_TRUE(obs_.WaitFor(
      [](const auto& frames) {
        return std::any_of(frames.begin(), frames.end(), [](const auto& fr) { return fr.Closed; });
      },
      4s));
}

}  // namespace
}  // namespace api
