// The game routes over the wire: setup status, install and uninstall on a
// Steam installation the test makes, and game-state posts sent by curl the
// way the games send them.
#include "api/games.h"
#include "api/live_client.h"
#include "api/testing/server.h"
#include "gsi/gsi.h"
#include "gsi/testing/steam.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

namespace api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;
using testing::Answer;
using testing::Harness;
using testing::call;
using testing::update;

constexpr const char* FixtureToken = "fixture-token-7Hq2";
constexpr const char* CS2Endpoint = "http://127.0.0.1:3333/api/v1/gsi/cs2";

// post sends file as curl does when a game posts: the status, the body and
// its type as curl read them.
Answer post(Harness& h, const std::string& path, const fs::path& file, const std::string& extra = "") {
  const std::string marker = "\n--zd-status--";
  const std::string cmd = "curl -sS --max-time 10 -o - -w '" + marker + "%{http_code} %{content_type}' " + extra +
                          " --data-binary @'" + file.string() + "' -H 'Content-Type: application/json' " +
                          "http://127.0.0.1:" + std::to_string(h.port()) + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char b[4096];
  while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
  ::pclose(p);
  const std::size_t at = out.rfind(marker);
  if (at == std::string::npos) return {0, {}, out, ""};
  const std::string tail = out.substr(at + marker.size()), text = out.substr(0, at);
  return {std::atoi(tail.c_str()), json::parse(text, nullptr, false), text, tail.size() > 4 ? tail.substr(4) : ""};
}

fs::path fixture(const char* name) { return fs::path(ZD_GSI_TESTDATA) / (std::string(name) + ".json"); }

json status(const std::string& game, bool steam, const std::string& dir, bool installed, const std::string& error,
            const std::string& endpoint) {
  GameSetup s{game, steam, dir, installed, false, error, endpoint};
  return ToJson(s);
}

TEST(Games, SetupOnAFakeSteam) {
  TempDir home("zd-api-home");
  gsi::testing::FakeSteam steam(home.path());
  gsi::testing::Home useHome(home.path());  // before the server's threads start
  Harness h;
  const std::string cs2Dir = gsi::testing::CS2Cfg(steam.second).string();
  const fs::path cs2File = fs::path(cs2Dir) / gsi::CfgFileName;
  const std::string token = h.store().Get().automation.cs2.token;

  const json fresh = status("cs2", true, cs2Dir, false, "", CS2Endpoint);
  Answer a = call(h, "GET", "/api/v1/games/cs2");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.text, common::WriteJSON(fresh, -1) + "\n");
  EXPECT_EQ(call(h, "GET", "/api/v1/cs2").text, a.text);

  a = call(h, "POST", "/api/v1/cs2/install", "ignored");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, status("cs2", true, cs2Dir, true, "", CS2Endpoint));
  EXPECT_EQ(ReadFile(cs2File), gsi::ConfigFile(CS2Endpoint, token));
  struct stat st{};
  ASSERT_EQ(::stat(cs2File.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call(h, "GET", "/api/v1/games/cs2").body["installed"], true);

  // The endpoint follows the settings' port, not the port listened on.
  a = call(h, "PATCH", "/api/v1/config", R"({"network":{"httpPort":3334}})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(call(h, "GET", "/api/v1/cs2").body,
            status("cs2", true, cs2Dir, false, "", "http://127.0.0.1:3334/api/v1/gsi/cs2"));

  for (int i = 0; i < 2; ++i) {
    a = call(h, "POST", "/api/v1/games/cs2/uninstall");
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["installed"], false);
  }
  EXPECT_FALSE(fs::exists(cs2File));

  // Dota 2's gamestate_integration folder is made under its cfg folder.
  const fs::path dotaDir = gsi::testing::DotaCfg(steam.second) / "gamestate_integration";
  const std::string dotaEndpoint = "http://127.0.0.1:3334/api/v1/gsi/dota2";
  EXPECT_FALSE(fs::exists(dotaDir));
  a = call(h, "POST", "/api/v1/games/dota2/install");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, status("dota2", true, dotaDir.string(), true, "", dotaEndpoint));
  EXPECT_EQ(ReadFile(dotaDir / gsi::CfgFileName),
            gsi::DotaConfigFile(dotaEndpoint, h.store().Get().automation.dota2.token));

  // Refusals write nothing else.
  a = call(h, "POST", "/api/v1/games/dota2/uninstall");
  EXPECT_EQ(a.status, 200) << a.text;
  fs::remove_all(dotaDir);
  WriteFile(dotaDir, "not a folder");
  a = call(h, "POST", "/api/v1/games/dota2/install");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, json({{"error", "install_failed"}, {"detail", "game cfg folder not found: " + dotaDir.string()}}));
  EXPECT_EQ(ReadFile(dotaDir), "not a folder");
  EXPECT_EQ(call(h, "POST", "/api/v1/games/dota2/uninstall").status, 200);  // nothing can be installed there

  fs::create_directory(cs2File);
  a = call(h, "POST", "/api/v1/cs2/install");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, json({{"error", "install_failed"}, {"detail", "open " + cs2File.string() + ": Is a directory"}}));
  a = call(h, "POST", "/api/v1/cs2/uninstall");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            json({{"error", "uninstall_failed"}, {"detail", "remove " + cs2File.string() + ": Is a directory"}}));
  EXPECT_TRUE(fs::is_directory(cs2File));
}

TEST(Games, WithoutSteamAndOtherGames) {
  TempDir home("zd-api-home");
  gsi::testing::Home useHome(home.path());
  Harness h;
  const json noSteam = status("cs2", false, "", false, "Steam not found", CS2Endpoint);
  EXPECT_EQ(call(h, "GET", "/api/v1/cs2").body, noSteam);
  Answer a = call(h, "POST", "/api/v1/cs2/install");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.text, R"({"error":"cs2_not_found","detail":"Steam not found"})"
                    "\n");
  a = call(h, "POST", "/api/v1/games/dota2/install");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, json({{"error", "dota2_not_found"}, {"detail", "Steam not found"}}));
  a = call(h, "POST", "/api/v1/cs2/uninstall");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, noSteam);

  // League of Legends needs no cfg file; every route shows the same.
  const std::string lol = R"({"game":"lol","steamFound":false,"installed":true,"noSetup":true,"endpoint":""})"
                          "\n";
  const std::pair<const char*, const char*> routes[] = {{"GET", ""}, {"POST", "/install"}, {"POST", "/uninstall"}};
  for (const auto& [method, suffix] : routes) {
    EXPECT_EQ(call(h, method, std::string("/api/v1/games/lol") + suffix).text, lol) << suffix;
    for (const char* name : {"csgo", "CS2"}) {
      a = call(h, method, std::string("/api/v1/games/") + name + suffix);
      EXPECT_EQ(a.status, 404) << name << suffix;
      EXPECT_EQ(a.body, json({{"error", "unknown_game"}, {"detail", "unknown game \"" + std::string(name) + "\""}}))
          << name << suffix;
    }
  }
}

class GSI : public ::testing::Test {
 protected:
  void SetUp() override {
    update(h_, [](config::Config& c) {
      c.automation.cs2.token = FixtureToken;
      c.automation.dota2.token = FixtureToken;
    });
  }
  json game(const char* name) { return call(h_, "GET", "/api/v1/state").body["automation"][name]; }

  Harness h_;
  TempDir dir_{"zd-api-gsi"};
};

TEST_F(GSI, FixturesReachTheState) {
  Answer a = post(h_, "/api/v1/gsi/cs2", fixture("cs2-live-own"));
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.text, "");
  json g = game("cs2");
  EXPECT_EQ(g["game"], json::parse(R"({"phase":"live","map":"de_dust2","mode":"competitive","round":7,)"
                                   R"("roundPhase":"live","own":true,"player":"ZentuTester","scoreCT":4,"scoreT":3})"));
  EXPECT_EQ(g["connected"], true);
  EXPECT_EQ(game("dota2")["connected"], false);

  struct Row {
    const char* path;
    const char* fixture;
    const char* game;
    const char* phase;
    bool own;
  };
  const Row rows[] = {
      {"/api/v1/gsi/cs2", "cs2-spectating", "cs2", "live", false},
      {"/api/v1/gsi/cs2", "cs2-menu", "cs2", "menu", true},
      {"/api/v1/gsi/cs2", "cs2-intermission", "cs2", "halftime", true},
      {"/api/v1/gsi/dota2", "dota-in-progress", "dota2", "live", true},
      {"/api/v1/gsi/dota2", "dota-spectating", "dota2", "live", false},
  };
  for (const auto& row : rows) {
    a = post(h_, row.path, fixture(row.fixture));
    EXPECT_EQ(a.status, 200) << row.fixture << ": " << a.text;
    g = game(row.game);
    EXPECT_EQ(g["game"]["phase"], row.phase) << row.fixture;
    EXPECT_EQ(g["game"]["own"], row.own) << row.fixture;
    EXPECT_EQ(g["connected"], true) << row.fixture;
  }
}

// Decoding comes before the token; the token before the core.
TEST_F(GSI, Refusals) {
  const std::string live = ReadFile(fixture("cs2-live-own"));
  std::string wrongToken = live;
  wrongToken.replace(wrongToken.find(FixtureToken), 6, "wrong-");
  std::string padded = live;  // exactly the limit
  padded.insert(1, 256 * 1024 - live.size(), ' ');
  struct Row {
    const char* what;
    std::string path;
    std::string body;
    int status;
    std::string text;
    std::string extra = "";
  };
  const Row rows[] = {
      {"empty", "/api/v1/gsi/cs2", "", 400, "gsi: json: unexpected end of input"},
      {"cut short", "/api/v1/gsi/cs2", "{", 400, "gsi: json: unexpected end of input"},
      {"array", "/api/v1/gsi/dota2", "[1]", 400, "gsi: json: cannot unmarshal array into value of type object"},
      {"text round", "/api/v1/gsi/cs2", R"({"map":{"round":"5"}})", 400,
       "gsi: json: cannot unmarshal string into map.round of type int64"},
      {"text appid", "/api/v1/gsi/cs2", R"({"provider":{"appid":"730"},"auth":{"token":"wrong"}})", 400,
       "gsi: json: cannot unmarshal string into provider.appid of type int64"},
      {"no token", "/api/v1/gsi/cs2", R"({"map":{"phase":"live"}})", 401, "gsi: bad or missing auth token"},
      {"empty token", "/api/v1/gsi/dota2", R"({"auth":{"token":""}})", 401, "gsi: bad or missing auth token"},
      {"wrong token", "/api/v1/gsi/cs2", wrongToken, 401, "gsi: bad or missing auth token"},
      {"the other game's parser is used", "/api/v1/gsi/dota2", R"({"map":{"round":"5"}})", 401,
       "gsi: bad or missing auth token"},
      {"over the limit", "/api/v1/gsi/cs2", padded + " ", 400, "bad body"},
      {"over the limit, chunked", "/api/v1/gsi/cs2", padded + " ", 400, "bad body",
       "-H 'Transfer-Encoding: chunked'"},
      {"lol is polled", "/api/v1/gsi/lol", live, 404, "404 page not found"},
      {"csgo", "/api/v1/gsi/csgo", live, 404, "404 page not found"},
      {"unknown game before the size", "/api/v1/gsi/csgo", padded + " ", 404, "404 page not found"},
      {"foreign page", "/api/v1/gsi/cs2", live, 403, "forbidden origin", "-H 'Origin: https://example.com'"},
  };
  for (const auto& row : rows) {
    const fs::path file = dir_.path() / "body.json";
    WriteFile(file, row.body);
    const Answer a = post(h_, row.path, file, row.extra);
    EXPECT_EQ(a.status, row.status) << row.what << ": " << a.text;
    EXPECT_EQ(a.text, row.text + "\n") << row.what;
    EXPECT_EQ(a.type, "text/plain; charset=utf-8") << row.what;
  }
  EXPECT_EQ(game("cs2")["connected"], false);  // nothing reached the core

  WriteFile(dir_.path() / "body.json", padded);
  const Answer a = post(h_, "/api/v1/gsi/cs2", dir_.path() / "body.json");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(game("cs2")["game"]["map"], "de_dust2");
}

// The automation end to end: the games' posts by curl, the delay and the
// live socket's events. How soon an event follows its post is
// bench/gsi.cpp's figure. The grace is long enough for three posts by curl
// on a loaded machine.
TEST_F(GSI, AutomationOverHTTP) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  constexpr auto grace = 5s;
  update(h_, [](config::Config& c) {
    c.automation.cs2.mode = "auto";
    c.automation.cs2.seconds = 30;
    c.automation.cs2.offGraceSeconds = 5;
  });
  testing::LiveClient live(h_.port());
  ASSERT_EQ(live.handshake(), 101);
  // nextEvent skips states up to the next event of the socket.
  auto nextEvent = [&](std::chrono::milliseconds wait) {
    for (auto end = Clock::now() + common::testing::Scaled(wait); Clock::now() < end;) {
      auto m = live.nextBy(end);
      if (!m) break;
      const json j = json::parse(m->payload, nullptr, false);
      if (j["type"] == "event") return j["data"];
    }
    return json();
  };
  auto delay = [&] { return call(h_, "GET", "/api/v1/state").body["delay"]; };

  ASSERT_EQ(post(h_, "/api/v1/gsi/cs2", fixture("cs2-live-own")).status, 200);
  json e = nextEvent(20s);
  EXPECT_EQ(e, json({{"type", "game_action"}, {"data", {{"game", "cs2"}, {"action", "on"}, {"phase", "live"}}}}));
  EXPECT_EQ(delay()["on"], true);
  EXPECT_EQ(delay()["seconds"], 30);
  EXPECT_EQ(game("cs2")["lastAction"], "on:live");

  // Off once the grace has passed, and not before.
  auto t0 = Clock::now();
  ASSERT_EQ(post(h_, "/api/v1/gsi/cs2", fixture("cs2-gameover")).status, 200);
  EXPECT_EQ(game("cs2")["pendingOff"], true);
  EXPECT_EQ(delay()["on"], true);
  e = nextEvent(grace + 20s);
  EXPECT_GE(Clock::now() - t0, grace);
  EXPECT_EQ(e["data"], json({{"game", "cs2"}, {"action", "off"}, {"phase", "gameover"}}));
  EXPECT_EQ(delay()["on"], false);
  EXPECT_EQ(game("cs2")["pendingOff"], false);

  // gameover, live, gameover within the grace: off a grace after the last.
  ASSERT_EQ(post(h_, "/api/v1/gsi/cs2", fixture("cs2-live-own")).status, 200);
  EXPECT_EQ(nextEvent(20s)["data"]["action"], "on");
  ASSERT_EQ(post(h_, "/api/v1/gsi/cs2", fixture("cs2-gameover")).status, 200);
  ASSERT_EQ(post(h_, "/api/v1/gsi/cs2", fixture("cs2-live-own")).status, 200);
  const auto last = Clock::now();
  ASSERT_EQ(post(h_, "/api/v1/gsi/cs2", fixture("cs2-gameover")).status, 200);
  e = nextEvent(grace + 20s);
  EXPECT_GE(Clock::now() - last, grace);
  EXPECT_EQ(e["data"], json({{"game", "cs2"}, {"action", "off"}, {"phase", "gameover"}}));
  EXPECT_TRUE(nextEvent(500ms).is_null());  // no second off
}

}  // namespace
}  // namespace api
