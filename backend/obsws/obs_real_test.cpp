// The client against a real OBS Studio (Debian's obs-studio with its
// obs-websocket) under Xvfb, with HOME a temporary folder holding a
// prepared profile. Skipped when OBS or Xvfb is not installed or OBS does
// not answer within 30 s. One OBS serves every step, since it takes
// seconds to start.
#include "core/testing/harness.h"
#include "obsws/internal.h"
#include "obsws/testing/fake_obs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace obsws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::testing::Child;

bool onPath(const std::string& prog) {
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

int freePort() {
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
void prepareProfile(const fs::path& obsDir) {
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

class RealOBS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("obs") || !onPath("Xvfb")) GTEST_SKIP() << "obs-studio or Xvfb is not installed";
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"},
        dir_ / "xvfb.log", true);
    const std::string display = testing::ReadLine(xvfb_->Out(), 10s);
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
    const auto end = Clock::now() + 30s;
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
    client_.Close();
    if (obs_) obs_->Stop(SIGTERM, 10s);
    if (xvfb_) xvfb_->Stop(SIGTERM, 5s);
  }

  std::string Log() const { return common::testing::ReadFile(dir_ / "obs.log"); }
  static Context Ctx() { return Context(Clock::now() + 10s); }

  static constexpr const char* kPassword = "zentu-test-pw";
  common::testing::TempDir dir_{"zd-obsreal"};
  testing::Runner runner_{1};
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> obs_;
  fs::path obsDir_;
  int port_ = 0;
  Client client_;
};

TEST_F(RealOBS, SetupPath) {
  EXPECT_EQ(client_.WebSocketVersion(), "5.1.0");
  EXPECT_FALSE(client_.OBSVersion().empty());
  std::cout << "OBS " << client_.OBSVersion() << ", obs-websocket " << client_.WebSocketVersion() << "\n";

  {
    SCOPED_TRACE("a wrong password is refused at once");
    const auto start = Clock::now();
    auto [c, err] = runner_.Run(Dial(Ctx(), "127.0.0.1", port_, "wrong"));
    EXPECT_TRUE(err.Is(ErrAuth)) << err.Message();
    EXPECT_LT(Clock::now() - start, 2s);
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
    const auto end = Clock::now() + 5s;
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
    EXPECT_FALSE(runner_.Run(client_.StopStream(Ctx())));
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
    EXPECT_FALSE(ReadServerSettings(obsDir_).Found);
    EXPECT_EQ(ReadOutputSettings(obsDir_ / "basic" / "profiles" / "Untitled").Mode, "simple");
  }
}

}  // namespace
}  // namespace obsws
