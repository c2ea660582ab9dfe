// RealOBS starts Debian's OBS Studio with its obs-websocket under Xvfb,
// with HOME a temporary folder holding a prepared profile, for tests that
// need the real thing. The test is skipped when OBS or Xvfb is not
// installed or OBS does not answer within 30 s. OBS's own look-ups go to a
// closed loopback port, so the test's traffic stays on this machine.
//
//   class MyTest : public obsws::testing::RealOBS {};
//   TEST_F(MyTest, X) { ... dial 127.0.0.1:port_ with kPassword; obsDir_ is its settings folder ... }
#pragma once

#include "common/testing/files.h"
#include "common/testing/slowdown.h"
#include "core/testing/harness.h"
#include "obsws/testing/fake_obs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace obsws::testing {

namespace real {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::testing::Child;

inline bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((fs::path(dir) / prog).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The settings of a first start that has been through its wizards, with
// the WebSocket server on (OBS 29 keeps it in global.ini).
inline void prepareProfile(const fs::path& obsDir) {
  fs::create_directories(obsDir / "basic" / "profiles" / "Untitled");
  fs::create_directories(obsDir / "basic" / "scenes");
  common::testing::WriteFile(obsDir / "global.ini",
                             "[General]\nFirstRun=true\nLastVersion=486539266\n"
                             "[Basic]\nProfile=Untitled\nProfileDir=Untitled\n"
                             "SceneCollection=Untitled\nSceneCollectionFile=Untitled\n"
                             "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nAlertsEnabled=false\n");
  common::testing::WriteFile(obsDir / "basic" / "profiles" / "Untitled" / "basic.ini",
                             "[General]\nName=Untitled\n[Output]\nMode=Simple\n");
}

}  // namespace real

class RealOBS : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  using Child = core::testing::Child;

  void SetUp() override {
    using namespace std::chrono_literals;
    using real::freePort, real::onPath, real::prepareProfile;
    if (!onPath("obs") || !onPath("Xvfb")) GTEST_SKIP() << "obs-studio or Xvfb is not installed";
    // A display of its own, its number picked at random from a wide range
    // so that X servers started at the same moment do not race for one; a
    // number in use ends the server at once and the next try picks another.
    std::string display;
    for (int attempt = 0; attempt < 10 && display.empty(); ++attempt) {
      const std::string number = std::to_string(1000 + std::random_device{}() % 30000);
      xvfb_ = std::make_unique<Child>(
          std::vector<std::string>{"Xvfb", ":" + number, "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"},
          dir_ / "xvfb.log", true);
      display = ReadLine(xvfb_->Out(), 30s);
      if (display.empty()) xvfb_->Stop(SIGKILL, 5s);
    }
    if (display.empty()) GTEST_SKIP() << "Xvfb did not start: " << common::testing::ReadFile(dir_ / "xvfb.log");
    obsDir_ = dir_.path() / "home" / ".config" / "obs-studio";
    prepareProfile(obsDir_);
    port_ = freePort();
    // OBS's own look-ups for service updates go to a closed loopback port:
    // the test's traffic stays on this machine.
    const std::string proxy = "http://127.0.0.1:9";
    obs_ = std::make_unique<Child>(
        std::vector<std::string>{"env", "-u", "XDG_CONFIG_HOME", "-u", "APPDATA",
                                 "HOME=" + (dir_.path() / "home").string(), "DISPLAY=:" + display,
                                 "http_proxy=" + proxy, "https_proxy=" + proxy, "HTTP_PROXY=" + proxy,
                                 "HTTPS_PROXY=" + proxy, "ALL_PROXY=" + proxy, "no_proxy=", "obs", "--multi",
                                 "--disable-shutdown-check", "--disable-updater", "--websocket_port",
                                 std::to_string(port_), "--websocket_password", kPassword},
        dir_ / "obs.log");
    const auto end = Clock::now() + common::testing::Scaled(30s);
    while (Clock::now() < end && obs_->Running()) {
      auto [c, err] = runner_.Run(Dial(Context(Clock::now() + 3s), "127.0.0.1", port_, kPassword));
      if (!err) {
        client_ = std::move(c);
        return;
      }
      std::this_thread::sleep_for(500ms);
    }
    GTEST_SKIP() << "OBS did not answer within 30 s:\n" << Log();
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    client_.Close();
    if (obs_) obs_->Stop(SIGTERM, 10s);
    if (xvfb_) xvfb_->Stop(SIGTERM, 5s);
  }

  std::string Log() const { return common::testing::ReadFile(dir_ / "obs.log"); }
  static Context Ctx() { return Context(Clock::now() + common::testing::Scaled(std::chrono::seconds(10))); }

  static constexpr const char* kPassword = "zentu-test-pw";
  common::testing::TempDir dir_{"zd-obsreal"};
  Runner runner_{1};
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> obs_;
  std::filesystem::path obsDir_;  // OBS's settings folder
  int port_ = 0;
  Client client_;
};

}  // namespace obsws::testing
