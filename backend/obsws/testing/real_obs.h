// OBSStudio runs Debian's OBS Studio (29, with its obs-websocket 5.1) under
// an Xvfb of its own, with HOME a temporary folder holding a prepared
// profile. OBS 29 takes its WebSocket settings from global.ini alone: the
// server's port (a free one) and password are written there, switched on
// or off, and nothing is given on OBS's command line. OBS's own look-ups
// go to a closed loopback port, so the test's traffic stays on this
// machine.
//
//   OBSStudio obs(dir, {.WebSocket = true});
//   if (auto why = obs.Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(obs.Start()) << obs.Log();     // OBS has finished starting
//   ... dial 127.0.0.1:obs.Port() with OBSStudio::kPassword ...
//   obs.Stop();                                 // as a user closing it
//
// An OBSStudio holds the machine's lock of the tests that run a process
// named obs (ZD_OBS_PROCESS_LOCK) from its making to its end, so that the
// test runs of other build folders and checkouts take turns with it.
//
// RealOBS is the fixture of tests that need only the running OBS and a
// client: it skips when OBS or Xvfb is not installed or OBS does not start
// and answer within OBSStudio::StartLimit.
#pragma once

#include "common/testing/files.h"
#include "common/testing/slowdown.h"
#include "core/testing/harness.h"
#include "obsws/testing/fake_obs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace obsws::testing {

namespace real {

namespace fs = std::filesystem;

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

// takeObsProcessLock waits for the machine's obs process lock and gives
// the descriptor that holds it (-1 when the file cannot be opened).
inline int takeObsProcessLock() {
  const int fd = ::open(ZD_OBS_PROCESS_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  while (fd >= 0 && ::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace real

class OBSStudio {
 public:
  using Clock = std::chrono::steady_clock;
  using Child = core::testing::Child;

  static constexpr const char* kPassword = "zentu-test-pw";
  static constexpr std::chrono::seconds StartLimit{120};

  struct Options {
    bool WebSocket = true;  // ServerEnabled in global.ini
    std::string Basic{};    // lines added to the profile's basic.ini
    std::string Service{};  // the profile's service.json; none when empty
  };

  // The settings of a first start that has been through its wizards.
  OBSStudio(std::filesystem::path dir, Options opt)
      : lock_(real::takeObsProcessLock()), dir_(std::move(dir)), port_(real::freePort()) {
    obsDir_ = dir_ / "home" / ".config" / "obs-studio";
    const auto profile = obsDir_ / "basic" / "profiles" / "Untitled";
    std::filesystem::create_directories(profile);
    std::filesystem::create_directories(obsDir_ / "basic" / "scenes");
    common::testing::WriteFile(obsDir_ / "global.ini",
                               "[General]\nFirstRun=true\nLastVersion=486539266\n\n"
                               "[Basic]\nProfile=Untitled\nProfileDir=Untitled\n"
                               "SceneCollection=Untitled\nSceneCollectionFile=Untitled\n\n"
                               "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=" +
                                   std::string(opt.WebSocket ? "true" : "false") +
                                   "\nServerPort=" + std::to_string(port_) +
                                   "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + kPassword + "\n");
    common::testing::WriteFile(profile / "basic.ini", "[General]\nName=Untitled\n[Output]\nMode=Simple\n" + opt.Basic);
    if (!opt.Service.empty()) common::testing::WriteFile(profile / "service.json", opt.Service);
  }
  ~OBSStudio() {
    Stop();
    if (xvfb_) xvfb_->Stop(SIGTERM, std::chrono::seconds(5));
    if (lock_ >= 0) ::close(lock_);
  }
  OBSStudio(const OBSStudio&) = delete;
  OBSStudio& operator=(const OBSStudio&) = delete;

  // Unavailable says why OBS cannot run here; empty when it can. It starts
  // the X server OBS will use.
  std::string Unavailable() {
    using namespace std::chrono_literals;
    if (!real::onPath("obs") || !real::onPath("Xvfb")) return "obs-studio or Xvfb is not installed";
    if (!display_.empty()) return "";
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"},
        dir_ / "xvfb.log", true);
    display_ = ReadLine(xvfb_->Out(), common::testing::Scaled(30s));
    if (display_.empty()) return "Xvfb did not start: " + common::testing::ReadFile(dir_ / "xvfb.log");
    return "";
  }

  // Start starts OBS and waits until it has finished starting, at most
  // StartLimit (a loaded machine renders OBS's first frames slowly); false
  // when it did not.
  bool Start() {
    using namespace std::chrono_literals;
    if (!Unavailable().empty()) return false;
    std::unique_lock lk(mu_);
    log_ = dir_ / ("obs-" + std::to_string(++starts_) + ".log");
    const std::string proxy = "http://127.0.0.1:9";
    // OBS logs to its standard output: into the log file with the rest.
    obs_ = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec \"$@\" >&2", "obs", "env", "-u", "XDG_CONFIG_HOME", "-u", "APPDATA",
                                 "HOME=" + (dir_ / "home").string(), "DISPLAY=:" + display_,
                                 "http_proxy=" + proxy, "https_proxy=" + proxy, "HTTP_PROXY=" + proxy,
                                 "HTTPS_PROXY=" + proxy, "ALL_PROXY=" + proxy, "no_proxy=", "obs", "--multi",
                                 "--disable-shutdown-check", "--disable-updater"},
        log_);
    lk.unlock();
    const auto end = Clock::now() + common::testing::Scaled(StartLimit);
    while (Clock::now() < end && Running()) {
      if (Log().find("==== Startup complete") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Stop ends OBS as closing its window does.
  void Stop() {
    std::lock_guard lk(mu_);
    if (obs_) obs_->Stop(SIGTERM, std::chrono::seconds(10));
  }
  // Running may be asked from any thread.
  bool Running() {
    std::lock_guard lk(mu_);
    return obs_ && obs_->Running();
  }

  // Log is what the OBS started last wrote.
  std::string Log() const {
    std::lock_guard lk(mu_);
    return common::testing::ReadFile(log_);
  }
  const std::filesystem::path& Dir() const { return obsDir_; }  // OBS's settings folder
  std::filesystem::path Profile() const { return obsDir_ / "basic" / "profiles" / "Untitled"; }
  int Port() const { return port_; }  // the WebSocket server's

 private:
  int lock_;  // the machine's obs process lock, held while this lives
  std::filesystem::path dir_;
  std::filesystem::path obsDir_;
  std::filesystem::path log_;
  int port_ = 0;
  int starts_ = 0;
  std::string display_;
  std::unique_ptr<Child> xvfb_;
  mutable std::mutex mu_;  // guards log_ and obs_, which other threads ask
  std::unique_ptr<Child> obs_;
};

class RealOBS : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    using namespace std::chrono_literals;
    if (auto why = studio_.Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!studio_.Start()) GTEST_SKIP() << "OBS did not start:\n" << Log();
    port_ = studio_.Port();
    obsDir_ = studio_.Dir();
    const auto end = Clock::now() + common::testing::Scaled(OBSStudio::StartLimit);
    while (Clock::now() < end && studio_.Running()) {
      auto [c, err] = runner_.Run(Dial(Context(Clock::now() + common::testing::Scaled(3s)), "127.0.0.1", port_, kPassword));
      if (!err) {
        client_ = std::move(c);
        return;
      }
      std::this_thread::sleep_for(500ms);
    }
    GTEST_SKIP() << "OBS did not answer:\n" << Log();
  }

  void TearDown() override {
    client_.Close();
    studio_.Stop();
  }

  std::string Log() const { return studio_.Log(); }
  static Context Ctx() { return Context(Clock::now() + common::testing::Scaled(std::chrono::seconds(10))); }

  static constexpr const char* kPassword = OBSStudio::kPassword;
  common::testing::TempDir dir_{"zd-obsreal"};
  Runner runner_{1};
  OBSStudio studio_{dir_.path(), {}};
  std::filesystem::path obsDir_;  // OBS's settings folder
  int port_ = 0;
  Client client_;
};

}  // namespace obsws::testing
