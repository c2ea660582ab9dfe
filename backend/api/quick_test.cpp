// The quick routes and the legacy routes over the wire, against a real core
// and settings store (no stream: the stream checks are in
// control_stream_test.cpp).
#include "api/service_routes.h"
#include "api/testing/server.h"
#include "core/state.h"

#include <gtest/gtest.h>

#include <limits>

namespace api {
namespace {

using json = nlohmann::ordered_json;
using testing::Answer;
using testing::call;
using testing::expectError;
using testing::keys;
using testing::Harness;
using testing::Token;
using testing::update;

const std::string tokenQuery = std::string("token=") + Token;

// set puts the delay switch where a row starts.
void set(Harness& h, bool on, int seconds) {
  ASSERT_FALSE(h.app().SelectDelay(seconds, core::SourceUser));
  ASSERT_FALSE(on ? h.app().EnableDelay(0, core::SourceUser) : h.app().DisableDelay(core::SourceUser));
}

TEST(QuickSeconds, ReadsANumberFromTheStart) {
  constexpr int most = std::numeric_limits<int>::max();
  constexpr int least = std::numeric_limits<int>::min();
  const std::vector<std::pair<std::string, int>> rows = {
      {"abc", 0},          {"", 0},           {" +5", 5},     {"\t 7", 7},   {"120s", 120},
      {"-5", -5},          {"0x10", 0},       {"+", 0},       {"- 5", 0},    {"007", 7},
      {"2147483647", most}, {"2147483648", most}, {"-2147483648", least}, {"-2147483649", least},
      {"99999999999999999999", most}, {"-99999999999999999999", least},
      {"4294967416", most},  // wrapping would make it 120
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(quickSeconds(in), want) << '"' << in << '"';
}

// Only the exact token passes, in the address or in the header; the
// refusal has no detail, and a refused request changes nothing.
TEST(Quick, TokenRequired) {
  Harness h;
  struct Row {
    const char* name;
    std::string target;
    std::vector<std::string> extra;
    int status;
  };
  std::string upper = Token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Row> rows = {
      {"no token", "/api/v1/quick/toggle", {}, 401},
      {"empty token", "/api/v1/quick/toggle?token=", {}, 401},
      {"other case", "/api/v1/quick/toggle?token=" + upper, {}, 401},
      {"longer", "/api/v1/quick/toggle?" + tokenQuery + "0", {}, 401},
      {"shorter", "/api/v1/quick/toggle?" + tokenQuery.substr(0, tokenQuery.size() - 1), {}, 401},
      {"header other case", "/api/v1/quick/toggle", {"X-Zentu-Token: " + upper}, 401},
      {"in the address", "/api/v1/quick/toggle?" + tokenQuery, {}, 200},
      {"in the header", "/api/v1/quick/toggle", {std::string("X-Zentu-Token: ") + Token}, 200},
      {"an unknown action still needs it", "/api/v1/quick/reboot", {}, 401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool before = h.app().Delay().On;
    const Answer a = call(h, "GET", row.target, {}, row.extra);
    EXPECT_EQ(a.status, row.status) << a.text;
    if (row.status == 401) {
      EXPECT_EQ(a.text, "{\"error\":\"token_required\"}\n");
      EXPECT_EQ(h.app().Delay().On, before);
    } else {
      EXPECT_EQ(h.app().Delay().On, !before);
    }
  }
}

TEST(Quick, Actions) {
  Harness h;
  update(h, [](config::Config& c) { c.delay.presets = std::vector<std::int64_t>{25, 60, 120}; });
  struct Row {
    const char* target;  // the token is added
    bool on;             // the switch before the request
    int seconds;
    int status;
    const char* detail;  // of a 400 "invalid_action"
    bool wantOn;
    int wantSeconds;
  };
  const char* range = "delay must be 1-600 seconds";
  const std::vector<Row> rows = {
      {"toggle", false, 40, 200, "", true, 40},
      {"toggle", true, 40, 200, "", false, 40},
      {"enable?seconds=120", false, 40, 200, "", true, 120},
      {"enable?seconds=abc", false, 40, 200, "", true, 40},
      {"enable?seconds=", false, 40, 200, "", true, 40},
      {"enable?seconds=120s", false, 40, 200, "", true, 120},
      {"enable?seconds=%20%2B5", false, 40, 200, "", true, 5},
      {"enable?seconds=0x10", false, 40, 200, "", true, 40},
      {"enable?seconds=-5", false, 40, 400, range, false, 40},
      {"enable?seconds=99999999999999999999", false, 40, 400, range, false, 40},
      {"enable?seconds=4294967416", false, 40, 400, range, false, 40},
      {"toggle?seconds=120", true, 120, 200, "", false, 120},
      {"toggle?seconds=120", true, 40, 200, "", true, 120},
      {"select?seconds=700", false, 40, 400, range, false, 40},
      {"select?seconds=-1", true, 40, 400, range, true, 40},
      {"select?seconds=0", true, 40, 200, "", true, 40},
      {"select?seconds=90", false, 40, 200, "", false, 90},
      {"live", true, 40, 200, "", false, 40},
      {"disable", true, 40, 200, "", false, 40},
      {"cycle", false, 40, 200, "", true, 25},
      {"cycle", true, 40, 200, "", true, 60},
      {"cycle", true, 120, 200, "", true, 25},
      {"reboot", true, 40, 400, R"(unknown action "reboot")", true, 40},
      {"Toggle", false, 40, 400, R"(unknown action "Toggle")", false, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    set(h, row.on, row.seconds);
    std::string target = std::string("/api/v1/quick/") + row.target;
    target += (target.find('?') == std::string::npos ? "?" : "&") + tokenQuery;
    const Answer a = call(h, "GET", target);
    if (row.status == 200) {
      ASSERT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(keys(a.body), (std::vector<std::string>{"delayOn", "phase", "seconds"}));
      EXPECT_EQ(a.body["delayOn"], row.wantOn);
      EXPECT_EQ(a.body["seconds"], row.wantSeconds);
      EXPECT_EQ(a.body["phase"], h.app().Snapshot().Delay.Phase);
    } else {
      expectError(a, row.status, "invalid_action", row.detail);
    }
    EXPECT_EQ(h.app().Delay().On, row.wantOn);
    EXPECT_EQ(h.app().Delay().Seconds, row.wantSeconds);
  }

  // An empty action is no route; HEAD acts as GET does (stream decks may
  // send either).
  EXPECT_EQ(call(h, "GET", "/api/v1/quick/?" + tokenQuery).status, 404);
  set(h, false, 40);
  auto r = testing::exchange(
      h.port(), testing::request("HEAD", "/api/v1/quick/toggle?" + tokenQuery, "127.0.0.1"), /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(h.app().Delay().On);
}

TEST(Quick, OverlayAndClip) {
  Harness h;
  const bool visible = h.store().Get().overlay.visible;
  const Answer a = call(h, "GET", "/api/v1/quick/overlay?seconds=9&" + tokenQuery);
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(keys(a.body), (std::vector<std::string>{"delayOn", "phase", "seconds"}));
  EXPECT_EQ(h.store().Get().overlay.visible, !visible);
  EXPECT_EQ(h.app().Delay().Seconds, h.store().Get().delay.seconds) << "the seconds of an overlay switch are ignored";

  // Clip refusals answer as POST /api/v1/clip does.
  update(h, [](config::Config& c) { c.clip.enabled = false; });
  expectError(call(h, "GET", "/api/v1/quick/clip?" + tokenQuery), 400, "clip_disabled", "clips are switched off");
  update(h, [](config::Config& c) { c.clip.enabled = true; });
  expectError(call(h, "GET", "/api/v1/quick/clip?seconds=10&" + tokenQuery), 400, "clip_no_stream",
              "no stream is running");
}

// The token travels in the address: no request target, query or token
// reaches the log; the delay change logs only the core's own line.
TEST(Quick, TokenNeverLogged) {
  common::testing::TempDir dir("zd-api-quick-log");
  std::error_code ec;
  auto hub = logs::Hub::Open(dir.path() / "logs", ec);
  ASSERT_TRUE(hub) << ec.message();
  logs::SetOutput(hub);
  {
    Harness h(std::nullopt, [&](Options& o) { o.Logs = hub; });
    for (const char* target : {"enable?seconds=120", "toggle", "select?seconds=700", "nosuch", "clip", "overlay"}) {
      EXPECT_NE(call(h, "GET", std::string("/api/v1/quick/") + target + "?" + tokenQuery).status, 0) << target;
      EXPECT_NE(call(h, "GET", std::string("/api/v1/quick/") + target, {}, {std::string("X-Zentu-Token: ") + Token})
                    .status,
                0)
          << target;
    }
  }
  logs::SetOutput(nullptr);
  hub->Close();
  const std::string log = common::testing::ReadFile(dir.path() / "logs" / "app.log");
  EXPECT_NE(log.find("[Delay] hotkey -> on=true 120s\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(Token), std::string::npos) << log;
  EXPECT_EQ(log.find("quick"), std::string::npos) << log;
  EXPECT_EQ(log.find("seconds="), std::string::npos) << log;
}

TEST(Legacy, StatusKeysByteForByte) {
  Harness h;
  update(h, [](config::Config& c) { c.delay.seconds = 45; });
  set(h, false, 45);
  const Answer a = call(h, "GET", "/api/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.text,
            "{\"isDelayed\":false,\"delaySeconds\":45,\"mode\":\"LIVE\",\"currentDelayMs\":0,\"arming\":false,"
            "\"receiving\":false,\"bufferedMs\":0}\n");
}

// bufferedMs comes from the first route that has both a buffer and a
// source; a draining route has a buffer only.
TEST(Legacy, BufferedFromTheFirstRouteWithBufferAndSource) {
  core::State s;
  s.Delay.On = true;
  s.Delay.Seconds = 30;
  s.Delay.Phase = "arming";
  s.Delay.EffectiveMs = 1200;
  s.Streaming = true;
  auto route = [](bool buffer, bool source, std::int64_t span) {
    core::RouteState r;
    if (buffer) r.Buffer = engine::BufferStats{.SpanMs = span};
    if (source) r.Source = core::SourceState{};
    return r;
  };
  s.Routes = {route(true, false, 111), route(false, true, 222), route(true, true, 333), route(true, true, 444)};
  EXPECT_EQ(common::WriteJSON(legacyStatus(s), -1),
            R"({"isDelayed":true,"delaySeconds":30,"mode":"DELAYED","currentDelayMs":1200,"arming":true,)"
            R"("receiving":true,"bufferedMs":333})");
}

TEST(Legacy, Actions) {
  Harness h;
  struct Row {
    const char* name;
    const char* target;
    std::string body;
    int status;
    const char* code;
    bool wantOn;
    int wantSeconds;
  };
  const std::vector<Row> rows = {
      {"on without a stream", "/api/delay/on", "", 200, "", true, 40},
      {"on again", "/api/delay/on", "", 200, "", true, 40},
      {"toggle", "/api/delay/toggle", "", 200, "", false, 40},
      {"toggle back", "/api/delay/toggle", "not json: not read", 200, "", true, 40},
      {"off", "/api/delay/off", "", 200, "", false, 40},
      {"set", "/api/delay/set", R"({"seconds":60})", 200, "", false, 60},
      {"set, key in other case", "/api/delay/set", R"({"Seconds":70})", 200, "", false, 70},
      {"set 0 changes nothing", "/api/delay/set", R"({"seconds":0})", 200, "", false, 70},
      {"set 700", "/api/delay/set", R"({"seconds":700})", 400, "invalid_delay", false, 70},
      {"set beyond int", "/api/delay/set", R"({"seconds":4294967366})", 400, "invalid_delay", false, 70},
      {"set, empty", "/api/delay/set", "", 400, "invalid_json", false, 70},
      {"set, a list", "/api/delay/set", "[1]", 400, "invalid_json", false, 70},
      {"set, a text", "/api/delay/set", R"({"seconds":"x"})", 400, "invalid_json", false, 70},
      {"set, a fraction", "/api/delay/set", R"({"seconds":1.5})", 400, "invalid_json", false, 70},
  };
  set(h, false, 40);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer a = call(h, "POST", row.target, row.body);
    if (row.status == 200) {
      ASSERT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(a.body["isDelayed"], row.wantOn);
      EXPECT_EQ(a.body["mode"], row.wantOn ? "DELAYED" : "LIVE");
      EXPECT_EQ(a.body["delaySeconds"], row.wantSeconds);
      EXPECT_EQ(a.body["arming"], false);  // no stream, nothing to arm
      EXPECT_EQ(a.body["receiving"], false);
      EXPECT_EQ(a.body["bufferedMs"], 0);
      EXPECT_EQ(a.body, call(h, "GET", "/api/status").body);
    } else {
      expectError(a, row.status, row.code);
    }
    EXPECT_EQ(h.app().Delay().On, row.wantOn);
    EXPECT_EQ(h.app().Delay().Seconds, row.wantSeconds);
  }
  EXPECT_EQ(call(h, "POST", "/api/delay/set", R"({"seconds":700})").body["detail"], "delay must be 1-600 seconds");
  EXPECT_EQ(h.store().Get().delay.seconds, 70) << "changed seconds are saved";
}

}  // namespace
}  // namespace api
