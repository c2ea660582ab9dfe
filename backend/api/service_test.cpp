// The service routes over the wire: platforms, Twitch ingests (the list
// from an HTTPS server of the test, probes of loopback ports only), log
// files, the support bundle (checked with unzip) and recovery cancel.
#include "api/service_routes.h"
#include "api/testing/server.h"
#include "common/testing/net.h"
#include "core/testing/core.h"
#include "platform/ingest_internal.h"
#include "platform/testing/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>

namespace api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using core::testing::WaitFor;
using platform::TwitchIngest;
using testing::Answer;
using testing::call;
using testing::expectError;
using testing::keys;
using testing::Harness;
using testing::update;

TEST(Platforms, TheSevenPresets) {
  Harness h;
  const Answer a = call(h, "GET", "/api/v1/platforms");
  ASSERT_EQ(a.status, 200) << a.text;
  json want = json::array();
  for (const auto& p : platform::Presets()) want.push_back(platform::ToJSON(p));
  EXPECT_EQ(a.body, want);
  ASSERT_EQ(a.body.size(), 7u);
  EXPECT_EQ(a.body[0]["id"], "twitch");
  EXPECT_EQ(a.body[6]["id"], "custom");
}

// The Twitch list comes from an HTTPS server of the test through the
// product's cache and fetch; probes go to loopback ports only.
class TwitchIngests : public platform::testing::HTTPSTest {
 protected:
  // harness serves the list from the cache over port (the test server's by
  // default) and counts the probes; ended is set when a fetch returns.
  std::unique_ptr<Harness> harness(std::string port = "") {
    cache_ = std::make_unique<platform::internal::IngestCache>(
        platform::internal::FetchOptions{"127.0.0.1", port.empty() ? srv_->Port() : port, 10s},
        platform::internal::Clock::now);
    return std::make_unique<Harness>(std::nullopt, [this](Options& o) {
      o.TwitchIngests = [this]() -> boost::asio::awaitable<std::vector<TwitchIngest>> {
        auto list = co_await cache_->Get();
        ended_ = true;
        co_return list;
      };
      o.ProbeTwitchIngests = [this](std::vector<TwitchIngest> l) -> boost::asio::awaitable<std::vector<TwitchIngest>> {
        ++probes_;
        auto probed = platform::ProbeTwitchIngests(std::move(l));  // not inside the co_await: gcc 12
        co_return co_await std::move(probed);
      };
    });
  }

  // Declared before the harness that uses it, so it outlives the server.
  std::unique_ptr<platform::internal::IngestCache> cache_;
  std::atomic<bool> ended_{false};
  std::atomic<int> probes_{0};
};

TEST_F(TwitchIngests, ListServerClosedGivesTheBuiltInList) {
  const common::testing::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  auto h = harness(std::to_string(closed.Port()));
  const Answer a = call(*h, "GET", "/api/v1/twitch/ingests");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(keys(a.body), (std::vector<std::string>{"auto", "ingests"}));
  EXPECT_EQ(a.body["auto"], platform::TwitchGlobalIngest);
  json want = json::array();
  for (const auto& e : platform::internal::FallbackIngests()) want.push_back(platform::ToJSON(e));
  EXPECT_EQ(a.body["ingests"], want);
  EXPECT_EQ(a.body["ingests"].size(), 12u);
  EXPECT_EQ(probes_, 0);
}

TEST_F(TwitchIngests, OnlyProbeOneProbes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string open = std::to_string(listening.local_endpoint().port());
  const common::testing::ClosedPort held;
  ASSERT_NE(held.Port(), 0);
  const std::string closed = std::to_string(held.Port());
  auto entry = [](const std::string& name, const std::string& port) {
    return R"({"_id":1,"availability":1,"name":")" + name + R"(","url_template":"rtmp://127.0.0.1:)" + port +
           R"(/app/{stream_key}"})";
  };
  srv_->Set({200, R"({"ingests":[)" + entry("Closed", closed) + "," + entry("Open", open) + "]}"});
  auto h = harness();
  struct Row {
    const char* query;
    bool probed;
  };
  for (const Row row : {Row{"", false}, Row{"?probe=true", false}, Row{"?probe=0", false}, Row{"?probe=1", true}}) {
    SCOPED_TRACE(row.query);
    const int before = probes_;
    const Answer a = call(*h, "GET", std::string("/api/v1/twitch/ingests") + row.query);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(probes_ - before, row.probed ? 1 : 0);
    const json& l = a.body["ingests"];
    ASSERT_EQ(l.size(), 2u) << a.text;
    if (row.probed) {
      EXPECT_EQ(l[0]["name"], "Open");
      EXPECT_GE(l[0].value("rttMs", 0), 1);
      EXPECT_EQ(l[1]["name"], "Closed");
      EXPECT_FALSE(l[1].contains("rttMs"));
    } else {
      EXPECT_EQ(l[0]["name"], "Closed");
      EXPECT_EQ(l[1]["name"], "Open");
      EXPECT_FALSE(l[0].contains("rttMs"));
    }
  }
  EXPECT_EQ(srv_->Requests(), 1) << "the list is cached";
}

// A list server that never answers holds the request only until the
// client goes away.
TEST_F(TwitchIngests, ClientGoneEndsTheRequest) {
  srv_->Set({200, "", 0ms, true});
  auto h = harness();
  {
    testing::Client c(h->port());
    ASSERT_TRUE(c.send(testing::request("GET", "/api/v1/twitch/ingests", "127.0.0.1")));
    ASSERT_TRUE(WaitFor([&] { return srv_->Requests() == 1; }));
    std::this_thread::sleep_for(500ms);
  }
  // Well before the request's own limit would end it.
  const auto gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return ended_ && h->server().ConnectionTasks() == 0; }, TwitchIngestLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, TwitchIngestLimit / 2);
}

// LogsTest: a log hub in a temporary folder, handed to the API.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    hub_ = logs::Hub::Open(dir_.path() / "logs", ec);
    ASSERT_TRUE(hub_) << ec.message();
    h_ = std::make_unique<Harness>(std::nullopt, [this](Options& o) { o.Logs = hub_; });
  }
  void TearDown() override {
    h_.reset();
    hub_->Close();
  }

  // session starts a session log at minute i after a fixed moment.
  std::unique_ptr<logs::Session> session(int i, const std::string& route = "twitch") {
    std::error_code ec;
    const logs::Clock::time_point start(std::chrono::seconds(1772485629 + 60 * i));  // from 2026-03-02 21:07:09 UTC
    auto s = hub_->StartSession(route, "# test session", start, ec);
    EXPECT_TRUE(s) << ec.message();
    return s;
  }
  fs::path logDir() const { return dir_.path() / "logs"; }

  common::testing::TempDir dir_{"zd-api-logs"};
  std::shared_ptr<logs::Hub> hub_;
  std::unique_ptr<Harness> h_;
};

TEST(Logs, WithoutAHub) {
  Harness h;
  const Answer list = call(h, "GET", "/api/v1/logs");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.text, "[]\n");
  for (const char* target : {"/api/v1/logs/app.log", "/api/v1/support-bundle"}) {
    const Answer a = call(h, "GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.text, "404 page not found\n") << target;
  }
}

TEST_F(LogsTest, ListAndFiles) {
  for (int i = 0; i < 3; ++i) session(i, "youtube")->Close(logs::Clock::now());
  auto open = session(5);
  hub_->Write("2026/03/02 21:07:09.000000 [Main] hello\n");

  const Answer list = call(*h_, "GET", "/api/v1/logs");
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body.size(), 4u) << list.text;
  EXPECT_EQ(list.body[0]["name"], open->Name);
  EXPECT_EQ(list.body[0]["active"], true);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(list.body[i]["active"], false);
    EXPECT_LT(list.body[i]["name"].get<std::string>(), list.body[i - 1]["name"].get<std::string>());
  }
  EXPECT_EQ(keys(list.body[0]), (std::vector<std::string>{"name", "bytes", "modified", "active"}));

  auto r = testing::exchange(h_->port(), testing::request("GET", "/api/v1/logs/app.log", "127.0.0.1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=\"app.log\"");
  EXPECT_EQ(r->body, common::testing::ReadFile(logDir() / "app.log"));
  EXPECT_NE(r->body.find("[Main] hello\n"), std::string::npos);

  const std::string closed = list.body[1]["name"];
  const Answer file = call(*h_, "GET", "/api/v1/logs/" + closed);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.text, common::testing::ReadFile(logDir() / closed));
  // Listed, then deleted meanwhile.
  fs::remove(logDir() / closed);
  const Answer gone = call(*h_, "GET", "/api/v1/logs/" + closed);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.text, "404 page not found\n");
  // app.previous.log does not exist yet.
  EXPECT_EQ(call(*h_, "GET", "/api/v1/logs/app.previous.log").status, 404);
}

// Names the hub does not allow never reach a file: they are refused, or the
// router redirects or finds nothing.
TEST_F(LogsTest, BadNames) {
  common::testing::WriteFile(dir_.path() / "config.json", "{\"api\":{\"token\":\"secret\"}}");
  fs::create_directories(logDir() / "session-20260302-210709-x.log");  // a folder with a log's name
  struct Row {
    const char* target;
    int status;  // 400: "invalid_name"
  };
  const Row rows[] = {
      {"/api/v1/logs/config.json", 400},
      {"/api/v1/logs/app.log%00", 400},
      {"/api/v1/logs/APP.log", 400},
      {"/api/v1/logs/app.log.", 400},
      {"/api/v1/logs/..%2fconfig.json", 301},
      {"/api/v1/logs/x%2fapp.log", 404},
      {"/api/v1/logs/%2e%2e%2fconfig.json", 301},
      {"/api/v1/logs/../config.json", 301},
      {"/api/v1/logs/app.log/x", 404},
      {"/api/v1/logs/session-20260302-210709-x.log", 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const Answer a = call(*h_, "GET", row.target);
    if (row.status == 400) {
      expectError(a, 400, "invalid_name", "invalid log name");
    } else {
      EXPECT_EQ(a.status, row.status) << a.text;
    }
    EXPECT_EQ(a.text.find("secret"), std::string::npos);
  }
}

// shaped: text is pattern with each "D" a decimal digit.
bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'D' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// run runs a shell command and gives its standard output; status is its
// exit status.
std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

TEST_F(LogsTest, SupportBundle) {
  const std::string streamKey = "live_1234567_abcdefSECRET";
  const json backup = {{"streamServiceType", "rtmp_common"},
                       {"streamServiceSettings", {{"key", "live_backupSECRET"}, {"service", "Twitch"}}}};
  update(*h_, [&](config::Config& c) {
    c.automation.cs2.token = "cs2tokenSECRET";
    c.automation.dota2.token = "dotatokenSECRET";
    c.automation.lol.token = "loltokenSECRET";
    c.automation.obs.password = "";
    c.automation.obs.backup = backup;
  });
  hub_->AddSecret(streamKey);
  hub_->Write("2026/03/02 21:07:09.000000 [Ingest] publish twitch/" + streamKey + "\n");
  common::testing::WriteFile(logDir() / "app.previous.log", "older lines\n");
  std::vector<std::unique_ptr<logs::Session>> sessions;
  for (int i = 0; i < 12; ++i) session(i)->Close(logs::Clock::now());
  sessions.push_back(session(20));  // open, so the newest

  auto r = testing::exchange(h_->port(), testing::request("GET", "/api/v1/support-bundle", "127.0.0.1"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("Content-Type"), "application/zip");
  EXPECT_TRUE(
      shaped(r->header("Content-Disposition"), R"(attachment; filename="zentudelay-support-DDDDDDDD-DDDDDD.zip")"))
      << r->header("Content-Disposition");
  const fs::path zip = dir_.path() / "bundle.zip";
  common::testing::WriteFile(zip, r->body);

  int status = 0;
  const std::string tested = run("unzip -t " + zip.string() + " 2>&1", status);
  EXPECT_EQ(status, 0) << tested;
  std::istringstream names(run("unzip -Z1 " + zip.string(), status));
  std::vector<std::string> got;
  for (std::string line; std::getline(names, line);) got.push_back(line);
  std::vector<std::string> want = {"logs/app.log", "logs/app.previous.log"};
  const auto listed = hub_->List();
  for (std::size_t i = 0; i < 10; ++i) want.push_back("logs/" + listed[i].Name);
  want.push_back("config.json");
  want.push_back("state.json");
  EXPECT_EQ(got, want);
  EXPECT_EQ(want[2], "logs/" + sessions[0]->Name);

  const json cfg = json::parse(run("unzip -p " + zip.string() + " config.json", status), nullptr, false);
  EXPECT_EQ(cfg["api"]["token"], "<redacted>");
  for (const char* game : {"cs2", "dota2", "lol"}) EXPECT_EQ(cfg["automation"][game]["token"], "<redacted>") << game;
  EXPECT_EQ(cfg["automation"]["obs"]["password"], "<redacted>") << "also when no password is set";
  EXPECT_FALSE(cfg["automation"]["obs"].contains("backup"));
  EXPECT_EQ(h_->store().Get().automation.obs.backup, backup) << "the stored settings keep it";
  const json state = json::parse(run("unzip -p " + zip.string() + " state.json", status), nullptr, false);
  EXPECT_EQ(state["httpPort"], testing::ConfiguredPort);
  const std::string app = run("unzip -p " + zip.string() + " logs/app.log", status);
  EXPECT_NE(app.find("[Ingest] publish twitch/***\n"), std::string::npos) << app;

  // No secret in any byte, stored or unpacked.
  const std::string all = r->body + run("unzip -p " + zip.string(), status);
  for (const std::string& secret : {std::string(testing::Token), streamKey, std::string("SECRET")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST(SupportBundle, ConfigAndName) {
  config::Config c = config::Default();
  c.api.token = "t";
  c.automation.obs.password = "hunter2";
  const json got = bundleConfig(c);
  EXPECT_EQ(got["automation"]["obs"]["password"], "<redacted>");
  EXPECT_EQ(got["api"]["token"], "<redacted>");
  // Everything else as stored.
  json rest = got;
  json stored = config::ToJSON(c);
  for (json* j : {&rest, &stored}) {
    (*j)["api"].erase("token");
    (*j)["automation"]["obs"].erase("password");
    for (const char* game : {"cs2", "dota2", "lol"}) (*j)["automation"][game].erase("token");
  }
  EXPECT_EQ(rest, stored);

  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Warsaw", 1);
  ::tzset();
  // 2026-03-02 21:07:09 UTC is 22:07:09 in Warsaw.
  EXPECT_EQ(bundleName(std::chrono::system_clock::time_point(std::chrono::seconds(1772485629))),
            "zentudelay-support-20260302-220709.zip");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Things named like logs that are no regular files: a FIFO, which would
// hold a reader until some writer came, a folder, and links to the
// settings beside the log folder. The log route answers 404 for each; ten
// bundles asked for at once by a page of another origin leave them out,
// and a stream deck's toggle answers meanwhile.
TEST_F(LogsTest, OnlyRegularFilesAreRead) {
  common::testing::WriteFile(dir_.path() / "config.json", "{\"api\":{\"token\":\"settingsSECRET\"}}");
  const fs::path fifo = logDir() / "session-20260302-210710-fifo.log";  // the newest
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory_symlink("..", logDir() / "session-20260302-210709-up.log");
  fs::create_symlink("../config.json", logDir() / "session-20260302-210709-link.log");
  fs::create_symlink("../config.json", logDir() / "app.previous.log");
  fs::create_directories(logDir() / "session-20260302-210709-dir.log");
  // A reader stuck on the FIFO all the same is let go at the end, so that
  // a failure ends the test instead of holding it.
  struct unblock {
    fs::path fifo;
    ~unblock() { ::close(::open(fifo.c_str(), O_RDWR | O_CLOEXEC)); }
  } letGo{fifo};

  for (const char* name : {"session-20260302-210710-fifo.log", "session-20260302-210709-link.log", "app.previous.log",
                           "session-20260302-210709-dir.log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(*h_, "GET", "/api/v1/logs/" + std::string(name)).status, 404);
  }

  std::vector<std::future<std::optional<testing::Reply>>> bundles;
  for (int i = 0; i < 10; ++i) {
    bundles.push_back(std::async(std::launch::async, [&]() -> std::optional<testing::Reply> {
      testing::Client c(h_->port(), 120s);
      if (!c.send(testing::request("GET", "/api/v1/support-bundle", "127.0.0.1", {"Origin: http://example.com"})))
        return std::nullopt;
      return c.read();
    }));
  }
  const Answer toggle = call(*h_, "GET", "/api/v1/quick/toggle?token=" + std::string(testing::Token));
  EXPECT_EQ(toggle.status, 200) << toggle.text;
  EXPECT_EQ(toggle.body.value("delayOn", false), true) << toggle.text;

  const fs::path zip = dir_.path() / "bundle.zip";
  for (auto& b : bundles) {
    const auto r = b.get();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body.find("settingsSECRET"), std::string::npos);
    common::testing::WriteFile(zip, r->body);
    int status = 0;
    EXPECT_EQ(run("unzip -Z1 " + zip.string(), status), "logs/app.log\nconfig.json\nstate.json\n");
    EXPECT_EQ(run("unzip -p " + zip.string() + " | grep -c settingsSECRET", status), "0\n");
  }
}

// A large log goes out in pieces: while the client has taken only the
// header, the backend holds a small part of the file, not the file; the
// download is the file byte for byte, as long as it says.
TEST_F(LogsTest, LargeLogIsStreamed) {
  constexpr std::size_t size = 64u << 20;
  const std::string name = "session-20260302-210709-big.log";
  std::string text;
  text.reserve(size + 100);
  for (std::uint32_t seed = 1; text.size() < size;) {
    seed = seed * 1664525 + 1013904223;
    text += "2026/03/02 21:07:09.000000 [Publish:twitch] frame " + std::to_string(seed) + "\n";
  }
  text.resize(size);
  common::testing::WriteFile(logDir() / name, text);
  auto heap = [&] { return call(*h_, "GET", "/api/v1/system").body.value("heapBytes", std::uint64_t{0}); };
  const std::uint64_t before = heap();

  testing::Client c(h_->port(), 60s);
  ASSERT_TRUE(c.send(testing::request("GET", "/api/v1/logs/" + name, "127.0.0.1")));
  std::string got;
  char b[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c.fd(), b, sizeof b, 0);
    ASSERT_GT(n, 0);
    got.append(b, static_cast<std::size_t>(n));
  }
  const std::uint64_t during = heap();
  EXPECT_LT(during, before + size / 4) << "before " << before << ", during " << during;

  const std::size_t end = got.find("\r\n\r\n") + 4;
  EXPECT_NE(got.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << got.substr(0, end);
  EXPECT_NE(got.find("Content-Disposition: attachment; filename=\"" + name + "\"\r\n"), std::string::npos);
  got.erase(0, end);
  while (got.size() < size) {
    const ssize_t n = ::recv(c.fd(), b, sizeof b, 0);
    ASSERT_GT(n, 0) << got.size();
    got.append(b, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got == text);
}

TEST(RecoveryCancel, WithoutAndWithARecovery) {
  core::testing::Dest dest;
  Harness h;
  expectError(call(h, "POST", "/api/v1/recovery/cancel"), 400, "no_recovery", "no recovery is running");

  // The drain-and-recover set-up: a delayed route whose encoder leaves.
  update(h, [&](config::Config& c) {
    for (auto& r : *c.routes) {
      r.enabled = r.id == "twitch";
      r.server = dest.Server();
      r.followDelay = true;
    }
    c.delay.drainOnStop = true;
    c.automation.recover.mode = "hint";
  });
  h.app().Start();
  boost::asio::io_context events;
  auto sub = h.app().Subscribe(events.get_executor());
  ASSERT_FALSE(h.app().EnableDelay(5, core::SourceUser));
  core::testing::Encoder enc(h.app().Ingest().Port);
  ASSERT_EQ(enc.Publish("twitch", "k").first, "NetStream.Publish.Start");
  enc.Start();
  ASSERT_TRUE(WaitFor([&] { return dest.Count() == 1; }, 10s));
  std::this_thread::sleep_for(2s);  // footage to drain
  enc.Close();
  ASSERT_TRUE(WaitFor([&] { return h.app().Recovery().has_value(); }, 10s));

  const Answer a = call(h, "POST", "/api/v1/recovery/cancel");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.text, "{\"ok\":true}\n");
  json ended;
  EXPECT_TRUE(WaitFor([&] {
    sub->Events.try_receive([&](boost::system::error_code, core::EventPtr e) {
      if (e->Type == "recover_ended") ended = e->Data;
    });
    return !ended.is_null();
  }));
  EXPECT_EQ(ended, (json{{"route", "twitch"}, {"reason", "cancelled by the user"}}));
  EXPECT_FALSE(h.app().Recovery().has_value());
  expectError(call(h, "POST", "/api/v1/recovery/cancel"), 400, "no_recovery", "no recovery is running");
  sub->Close();
}

}  // namespace
}  // namespace api
