// The updater against an HTTPS update server on loopback, with packages
// signed by the real minisign program and a stub installer that records
// how it was started.
#include "update/testing/testing.h"
#include "update/update.h"

#include "common/testing/slowdown.h"
#include "rtmp/testing/flv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace update {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Event = std::pair<std::uint64_t, std::optional<std::uint64_t>>;

class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new testing::Keys(); }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    ASSERT_TRUE(keys_->Ok()) << "minisign -G failed";
    ASSERT_TRUE(srv_.Ok()) << "no test CA";
    ASSERT_FALSE(dir_.empty());
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // Downloads go to a folder of their own under TMPDIR.
    fs::create_directory(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    shellDir_ = dir_ / "shell folder";
    fs::create_directory(shellDir_);
    record_ = dir_ / "installer-ran";
    // The record appears whole: written aside, then renamed.
    installer_ = "#!/bin/sh\nprintf '%s' \"$1\" > '" + record_.string() + ".new' && mv '" + record_.string() + ".new' '" +
                 record_.string() + "'\n";
    Config c;
    c.endpoint = srv_.URL("/latest.json");
    c.publicKey = keys_->PublicKey();
    c.currentVersion = "0.3.1";
    c.shellDir = shellDir_;
    c.progress = [this](std::uint64_t n, std::optional<std::uint64_t> total) {
      std::lock_guard lk(mu_);
      events_.emplace_back(n, total);
      if (onProgress_) std::exchange(onProgress_, nullptr)();
    };
    // What happens around the installer's start, in order.
    c.beforeInstaller = [this] { note("backend stopped"); };
    c.installerFailed = [this] { note("backend started"); };
    c.started = [this] {
      started_++;
      note("installer runs");
    };
    u_ = std::make_unique<update::Updater>(std::move(c));
  }

  void TearDown() override {
    ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // publish serves a manifest of version whose package is pkg, signed as
  // sig says ("" signs pkg's body with minisign).
  void publish(const std::string& version, testing::Answer pkg, bool legacy = false, std::optional<std::string> sig = {}) {
    std::string whole;
    for (std::uint64_t i = 0; i < pkg.repeat; ++i) whole += pkg.body;
    if (!sig) sig = keys_->Sign(whole, legacy);
    srv_.Set("/pkg", std::move(pkg));
    srv_.Set("/latest.json", {200, json{{"version", version}, {"notes", "n"}, {"pub_date", "2026-12-01T10:00:00Z"},
                                        {"platforms", {{"linux-x86_64", {{"url", srv_.URL("/pkg")}, {"signature", *sig}}}}}}
                                       .dump()});
  }

  json check() {
    std::string err;
    auto info = u_->Check(err);
    EXPECT_TRUE(info) << err;
    return info.value_or(json("check failed"));
  }

  // installerRan waits for the stub's record: the folder it got (never
  // empty: an empty read is a record not there yet).
  std::optional<std::string> installerRan() {
    const auto end = std::chrono::steady_clock::now() + common::testing::Scaled(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream f(record_);
      std::stringstream s;
      if (f && s << f.rdbuf() && !s.str().empty()) return s.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  int packageRequests() const {
    int n = 0;
    for (const auto& [path, accept] : srv_.Requests()) n += path == "/pkg";
    return n;
  }

  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  void note(std::string what) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(what));
  }
  std::vector<std::string> steps() {
    std::lock_guard lk(mu_);
    return std::exchange(steps_, {});
  }

  static testing::Keys* keys_;
  testing::UpdateServer srv_;
  fs::path dir_ = rtmp::testing::TempDir(), shellDir_, record_;
  std::string installer_;
  std::unique_ptr<update::Updater> u_;
  std::mutex mu_;
  std::vector<Event> events_;          // guarded by mu_
  std::vector<std::string> steps_;     // guarded by mu_
  std::function<void()> onProgress_;   // guarded by mu_; runs once
  std::atomic<int> started_{0};
};

testing::Keys* Updater::keys_ = nullptr;

TEST_F(Updater, CheckFindsThenFindsNothing) {
  publish("v0.3.2", {200, installer_});
  const json info = check();
  EXPECT_EQ(info.dump(),
            R"({"version":"v0.3.2","currentVersion":"0.3.1","notes":"n","date":"2026-12-01T10:00:00Z","required":false})");
  EXPECT_EQ(u_->PendingVersion(), "v0.3.2");
  ASSERT_FALSE(srv_.Requests().empty());
  EXPECT_EQ(srv_.Requests()[0], (std::pair<std::string, std::string>{"/latest.json", "application/json"}));
  // Not newer: the running version itself, its pre-release, a build of it.
  for (const char* same : {"0.3.1", "0.3.1-beta", "0.3.1+b2", "0.2.9"}) {
    publish("v0.3.2", {200, installer_});
    check();
    publish(same, {200, installer_});
    EXPECT_EQ(check(), nullptr) << same;
    EXPECT_EQ(u_->PendingVersion(), "") << same;
  }
  EXPECT_EQ(u_->Install(), "no update pending");
  EXPECT_EQ(packageRequests(), 0);
  publish("0.3.2-rc.1", {200, installer_});
  EXPECT_EQ(check()["version"], "0.3.2-rc.1");
}

TEST_F(Updater, BadManifestLeavesPendingAlone) {
  publish("0.3.2", {200, installer_});
  check();
  const struct {
    testing::Answer manifest;
    const char* want;
  } cases[] = {
      {{404, "<html>Not Found</html>"}, "valid release JSON (404 Not Found)"},
      {{200, "<html><body>hello</body></html>"}, "valid release JSON"},
      {{200, "[]"}, "valid release JSON"},
      {{200, R"({"version":"abc","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"}, "valid release JSON"},
      {{200, R"({"version":"0.4.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"},
       "no package for linux-x86_64"},
      {{200, std::string(1 << 20, ' '), 10}, "larger than 1 MiB"},
      {{200, std::string(1 << 16, ' '), 20, true}, "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    srv_.Set("/latest.json", c.manifest);
    std::string err;
    EXPECT_FALSE(u_->Check(err)) << c.want;
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(u_->PendingVersion(), "0.3.2") << c.want;
  }
}

TEST_F(Updater, InstallsWithProgress) {
  // Chunked: no total in any event. With Content-Length: the last event is [n, n].
  for (bool chunked : {true, false}) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "chunked " << chunked << " legacy " << legacy);
      {
        std::lock_guard lk(mu_);
        events_.clear();
      }
      fs::remove(record_);
      // The script, padded with a comment line to 256 KiB in 64 pieces.
      const std::string body = installer_ + "#" + std::string(4096 - installer_.size() - 2, 'x') + "\n";
      publish("0.3.2", {200, body, 64, chunked}, legacy);
      check();
      EXPECT_EQ(u_->Install(), "");
      EXPECT_EQ(installerRan(), shellDir_.string());
      EXPECT_EQ(steps(), (std::vector<std::string>{"backend stopped", "installer runs"}));
      const auto ev = events();
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(ev.back().first, 64u * 4096);
      for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_LT(ev[i - 1].first, ev[i].first);
      for (const auto& [n, total] : ev)
        if (chunked)
          EXPECT_EQ(total, std::nullopt);
        else
          EXPECT_EQ(total, 64u * 4096);
      EXPECT_EQ(u_->PendingVersion(), "");
    }
  }
  EXPECT_EQ(started_, 4);
  EXPECT_EQ(srv_.Requests().back(), (std::pair<std::string, std::string>{"/pkg", "application/octet-stream"}));
}

TEST_F(Updater, FailedDownloadStaysPending) {
  publish("0.3.2", {404, "<html>gone</html>"}, false, keys_->Sign(installer_));
  check();
  EXPECT_EQ(u_->Install(), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(u_->PendingVersion(), "0.3.2");
  srv_.Set("/pkg", {200, installer_});
  EXPECT_EQ(u_->Install(), "");  // downloads again, without a new check
  EXPECT_EQ(packageRequests(), 2);
  EXPECT_TRUE(installerRan());
}

TEST_F(Updater, TwoInstallsAtOnce) {
  const std::string body = installer_ + "#" + std::string(65536, 'x') + "\n";
  publish("0.3.2", {200, body, 16});
  check();
  std::string a, b;
  std::thread t([&] { a = u_->Install(); });
  b = u_->Install();
  t.join();
  EXPECT_TRUE((a == "" && b == "no update pending") || (b == "" && a == "no update pending")) << a << " | " << b;
  EXPECT_EQ(packageRequests(), 1);
  EXPECT_EQ(started_, 1);
}

TEST_F(Updater, BadSignatureNeverStartsTheInstaller) {
  testing::Keys other;
  ASSERT_TRUE(other.Ok());
  std::string flipped = installer_;
  flipped.back() = ' ';
  const std::string good = keys_->Sign(installer_);
  const struct {
    const char* name;
    std::string body, sig;
    const char* want;
  } cases[] = {
      {"another key", installer_, other.Sign(installer_), "another key"},
      {"one flipped package byte", flipped, good, "does not match its signature"},
      {"one flipped byte, legacy", flipped, keys_->Sign(installer_, true), "does not match its signature"},
      {"truncated base64", installer_, good.substr(0, good.size() - 6), "not a minisign signature"},
      {"empty signature", installer_, "", "not a minisign signature"},
      {"altered trusted comment", installer_, testing::AlterLine(good, 2, [](std::string& l) { l += "s"; }),
       "trusted comment does not match"},
  };
  for (const auto& c : cases) {
    publish("0.3.2", {200, c.body}, false, c.sig);
    check();
    const std::string err = u_->Install();
    EXPECT_NE(err, "") << c.name;
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(u_->PendingVersion(), "0.3.2") << c.name;
  }
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(steps(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(record_));
  // The download folders went with their failures.
  for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("zentudelay-update-")) << e.path();
}

TEST_F(Updater, NewerCheckDuringFailingInstallWins) {
  // The package of 0.3.2 does not match its signature; while it downloads,
  // a check finds 0.3.3.
  publish("0.3.2", {200, installer_}, false, keys_->Sign("something else"));
  check();
  {
    std::lock_guard lk(mu_);
    onProgress_ = [this] {
      publish("0.3.3", {200, installer_});
      check();
    };
  }
  EXPECT_NE(u_->Install(), "");
  EXPECT_EQ(u_->PendingVersion(), "0.3.3");
  // An older find during the download does not replace the failed one.
  publish("0.3.3", {200, installer_}, false, keys_->Sign("something else"));
  check();
  {
    std::lock_guard lk(mu_);
    onProgress_ = [this] {
      publish("0.3.2", {200, installer_});
      check();
    };
  }
  EXPECT_NE(u_->Install(), "");
  EXPECT_EQ(u_->PendingVersion(), "0.3.3");
}

TEST_F(Updater, InstallerThatCannotStart) {
  // Signed, but no program: the shell keeps running with the update pending.
  publish("0.3.2", {200, std::string("\x7f" "ELF not really", 15)});
  check();
  EXPECT_EQ(u_->Install(), "the installer did not start: Exec format error");
  EXPECT_EQ(u_->PendingVersion(), "0.3.2");
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(steps(), (std::vector<std::string>{"backend stopped", "backend started"}));
}

TEST_F(Updater, Redirects) {
  publish("0.3.2", {200, installer_});
  const std::string sig = keys_->Sign(installer_);
  srv_.Set("/latest.json", {200, json{{"version", "0.3.2"},
                                      {"platforms", {{"linux-x86_64", {{"url", srv_.URL("/r0")}, {"signature", sig}}}}}}
                                     .dump()});
  // Five redirects are followed; a sixth is not.
  for (int i = 0; i < 6; ++i)
    srv_.Set("/r" + std::to_string(i), {302, "", 1, false, {"Location: " + srv_.URL(i == 4 ? "/pkg" : "/r" + std::to_string(i + 1))}});
  check();
  EXPECT_EQ(u_->Install(), "");
  srv_.Set("/r4", {302, "", 1, false, {"Location: " + srv_.URL("/r5")}});
  srv_.Set("/r5", {302, "", 1, false, {"Location: " + srv_.URL("/pkg")}});
  check();
  EXPECT_NE(u_->Install().find("redirect"), std::string::npos);
  // Only HTTPS: a redirect to plain HTTP is refused.
  srv_.Set("/r0", {302, "", 1, false, {"Location: http://127.0.0.1:1/pkg"}});
  check();
  EXPECT_NE(u_->Install(), "");
  EXPECT_EQ(started_, 1);
}

TEST_F(Updater, ProxyFromTheEnvironment) {
  publish("0.3.2", {200, installer_});
  // A proxy that is not there: the check goes through it and fails.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  std::string err;
  EXPECT_FALSE(u_->Check(err));
  EXPECT_NE(err.find("the update check failed: "), std::string::npos) << err;
  // no_proxy names the server: straight there.
  ::setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_EQ(check()["version"], "0.3.2");
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
}

TEST(UpdaterConfig, NoServerOrKey) {
  std::string err;
  Config c;
  c.publicKey = "x";
  c.currentVersion = "0.3.1";
  EXPECT_FALSE(update::Updater(c).Check(err));
  EXPECT_EQ(err, "this build has no update server");
  c.endpoint = "https://127.0.0.1:1/latest.json";
  EXPECT_FALSE(update::Updater(c).Check(err));
  EXPECT_EQ(err, "the update public key is not a minisign public key");
}

}  // namespace
}  // namespace update
