// The control routes over the wire, against a real core and settings store
// (no stream: the end-to-end checks are in control_stream_test.cpp).
#include "api/bodies.h"
#include "api/control_routes.h"
#include "api/settings.h"
#include "api/testing/server.h"
#include "clip/clip.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace api {
namespace {

using json = nlohmann::ordered_json;
using testing::Harness;

using testing::Answer;
using testing::call;
using testing::expectError;
using testing::update;

// change sends one settings change. A refusal must be the error given and
// leave the document as it was; a success gives the answer and the
// document after it.
std::optional<std::pair<Answer, config::Config>> change(Harness& h, std::string_view method, std::string_view target,
                                                        std::string_view body, int status, std::string_view code,
                                                        std::string_view detail) {
  const config::Config before = h.store().Get();
  Answer a = call(h, method, target, body);
  config::Config after = h.store().Get();
  if (status != 200) {
    expectError(a, status, code, detail);
    EXPECT_EQ(config::Encode(after), config::Encode(before));
    return std::nullopt;
  }
  EXPECT_EQ(a.status, 200) << a.text;
  if (a.status != 200) return std::nullopt;
  return std::pair{std::move(a), std::move(after)};
}

std::vector<std::string> routeIDs(const config::Config& c) {
  std::vector<std::string> ids;
  for (const auto& r : c.routes.value_or(std::vector<config::Route>{})) ids.push_back(r.id);
  return ids;
}

// Each row runs on the document the rows before it left. Whatever a row
// sends, the API token, the game tokens, the version and the OBS backup
// never change, an error changes nothing at all, and a success answers
// what GET /api/v1/config then shows.
TEST(ControlConfig, Patch) {
  Harness h;
  const json backup = {{"streamServiceType", "rtmp_common"}, {"streamServiceSettings", {{"key", "live_1"}}}};
  update(h, [&](config::Config& c) { c.automation.obs.backup = backup; });
  const config::Config first = h.store().Get();

  using Check = std::function<void(const json& answer, const config::Config& stored)>;
  struct Row {
    const char* name;
    std::string body;
    int status;
    const char* code;    // "" on success
    const char* detail;  // "" for any
    Check check;
  };
  const std::string big(2 << 20, ' ');
  const std::vector<Row> rows = {
      {"seconds", R"({"delay":{"seconds":40}})", 200, "", "",
       [](const json& a, const config::Config& c) {
         EXPECT_EQ(c.delay.seconds, 40);
         EXPECT_EQ(a["restartRequired"], false);
       }},
      {"seconds 0 is normalised", R"({"delay":{"seconds":0}})", 200, "", "",
       [](const json&, const config::Config& c) { EXPECT_EQ(c.delay.seconds, 25); }},
      {"null is an empty patch", "null", 200, "", "",
       [](const json& a, const config::Config&) { EXPECT_EQ(a["restartRequired"], false); }},
      {"http port", R"({"network":{"httpPort":3334}})", 200, "", "",
       [](const json& a, const config::Config& c) {
         EXPECT_EQ(c.network.httpPort, 3334);
         EXPECT_EQ(a["restartRequired"], true);
       }},
      {"rtmp port", R"({"network":{"rtmpPort":1940}})", 200, "", "",
       [](const json& a, const config::Config&) { EXPECT_EQ(a["restartRequired"], true); }},
      {"api token", R"({"api":{"token":"x"}})", 200, "", "", nullptr},
      {"api token, other case", R"({"API":{"Token":"x"}})", 200, "", "", nullptr},
      {"version, other case", R"({"Version":9})", 200, "", "", nullptr},
      {"game token", R"({"automation":{"cs2":{"token":"x","mode":"auto"}}})", 200, "", "",
       [](const json&, const config::Config& c) { EXPECT_EQ(c.automation.cs2.mode, "auto"); }},
      {"game token, other case", R"({"automation":{"CS2":{"TOKEN":"x"}},"AUTOMATION":{"lol":{"Token":"y"}}})", 200, "",
       "", nullptr},
      {"a nulled section keeps its token", R"({"automation":{"dota2":null}})", 200, "", "",
       [](const json&, const config::Config& c) { EXPECT_EQ(c.automation.dota2.mode, "off"); }},
      {"backup", R"({"automation":{"obs":{"backup":{"streamServiceType":"x"}}}})", 200, "", "", nullptr},
      {"password", R"({"automation":{"obs":{"password":"hunter2"}}})", 200, "", "",
       [](const json& a, const config::Config& c) {
         EXPECT_EQ(c.automation.obs.password, "hunter2");
         EXPECT_EQ(a["config"]["automation"]["obs"]["password"], "********");
       }},
      {"masked password sent back", R"({"automation":{"obs":{"password":"********","port":4456}}})", 200, "", "",
       [](const json&, const config::Config& c) {
         EXPECT_EQ(c.automation.obs.password, "hunter2");
         EXPECT_EQ(c.automation.obs.port, 4456);
       }},
      {"names", R"({"delay":{"presets":[25,45,90],"names":{"45":"Warm-up","90":"Old"}}})", 200, "", "",
       [](const json&, const config::Config& c) { EXPECT_EQ(c.delay.names->size(), 2u); }},
      {"a name removed by null", R"({"delay":{"names":{"45":null}}})", 200, "", "",
       [](const json&, const config::Config& c) {
         EXPECT_EQ(*c.delay.names, (std::map<std::string, std::string>{{"90", "Old"}}));
       }},
      {"one route", R"({"routes":[{"id":"main","name":"Main","platform":"twitch","enabled":true}]})", 200, "", "",
       [](const json&, const config::Config& c) { EXPECT_EQ(routeIDs(c), std::vector<std::string>{"main"}); }},
      {"routes null restores the defaults", R"({"routes":null})", 200, "", "",
       [](const json&, const config::Config& c) {
         EXPECT_EQ(routeIDs(c), (std::vector<std::string>{"twitch", "youtube", "kick", "tiktok"}));
       }},
      {"duplicate route ids",
       R"({"routes":[{"id":"a","name":"A","platform":"twitch"},{"id":"a","name":"B","platform":"kick"}]})", 400,
       "invalid_config", R"(duplicate route id "a")", nullptr},
      {"unknown member", R"({"colour":1})", 400, "invalid_config", R"(json: unknown field "colour")", nullptr},
      {"unknown member deeper", R"({"routes":[{"id":"a","name":"A","platform":"twitch","colour":1}]})", 400,
       "invalid_config", R"(json: unknown field "colour")", nullptr},
      {"wrong type", R"({"delay":{"seconds":"x"}})", 400, "invalid_config", "", nullptr},
      {"an object over a number", R"({"delay":{"seconds":{"a":null}}})", 400, "invalid_config", "", nullptr},
      {"validation", R"({"network":{"rtmpPort":3334}})", 400, "invalid_config", "rtmpPort and httpPort must differ",
       nullptr},
      {"empty body", "", 400, "invalid_json", "", nullptr},
      {"a list", "[1]", 400, "invalid_json", "", nullptr},
      {"text after the object", "{} x", 400, "invalid_json", "", nullptr},
      {"2 MiB", "{" + big + "}", 400, "invalid_body", "http: request body too large", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto done = change(h, "PATCH", "/api/v1/config", row.body, row.status, row.code, row.detail);
    if (!done) continue;
    const auto& [a, after] = *done;
    EXPECT_EQ(a.body["config"], call(h, "GET", "/api/v1/config").body);
    EXPECT_EQ(a.body["config"]["api"]["token"], testing::Token);
    EXPECT_FALSE(a.body["config"]["automation"]["obs"].contains("backup"));
    EXPECT_EQ(after.api.token, testing::Token);
    EXPECT_EQ(after.version, 1);
    EXPECT_EQ(after.automation.obs.backup, backup);
    for (std::string_view game : config::Games) {
      EXPECT_EQ(after.automation.Rules(game)->token, first.automation.Rules(game)->token) << game;
    }
    if (row.check) row.check(a.body, after);
  }
  // The server still serves on the port it was started with.
  EXPECT_EQ(call(h, "GET", "/api/v1/state").body["httpPort"], 3334);
}

// The page reads the settings, changes one field and sends the whole
// section back: the masked password it read does not overwrite the real one.
TEST(ControlConfig, MaskedPasswordRoundTrip) {
  Harness h;
  update(h, [](config::Config& c) { c.automation.obs.password = "s3cret"; });
  const json got = call(h, "GET", "/api/v1/config").body;
  json obs = got["automation"]["obs"];
  EXPECT_EQ(obs["password"], "********");
  obs["host"] = "127.0.0.2";
  const Answer a = call(h, "PATCH", "/api/v1/config", json{{"automation", {{"obs", obs}}}}.dump());
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(h.store().Get().automation.obs.password, "s3cret");
  EXPECT_EQ(h.store().Get().automation.obs.host, "127.0.0.2");
  // An empty password is shown as it is.
  ASSERT_EQ(call(h, "PATCH", "/api/v1/config", R"({"automation":{"obs":{"password":""}}})").status, 200);
  EXPECT_EQ(call(h, "GET", "/api/v1/config").body["automation"]["obs"]["password"], "");
}

TEST(ControlConfig, Reset) {
  Harness h;
  update(h, [](config::Config& c) {
    c.delay.seconds = 40;
    c.delay.memoryMB = 512;
    c.hotkeys.toggle = "F9";
    c.hotkeys.presets = std::vector<config::HotkeyPreset>{{"F1", 30}};
    c.overlay.visible = false;
    c.overlay.look = "ember";
    c.automation.cs2.mode = "auto";
    c.automation.obs.password = "pw";
    c.automation.obs.backup = {{"streamServiceType", "x"}};
    c.clip.seconds = 30;
  });
  const config::Config first = h.store().Get();
  struct Row {
    std::string body;
    int status;
    const char* code;
    const char* detail;
    std::function<void(const config::Config&)> check;
  };
  const std::vector<Row> rows = {
      {R"({"section":"overlay"})", 200, "", "",
       [](const config::Config& c) {
         EXPECT_TRUE(c.overlay.visible);
         EXPECT_EQ(c.overlay.look, "stone");
       }},
      {R"({"section":"delay"})", 200, "", "",
       [](const config::Config& c) {
         EXPECT_EQ(c.delay.seconds, 25);
         EXPECT_EQ(c.delay.memoryMB, 1536);
       }},
      {R"({"section":"hotkeys"})", 200, "", "",
       [](const config::Config& c) {
         EXPECT_EQ(c.hotkeys.toggle, "F8");
         EXPECT_FALSE(c.hotkeys.presets);
       }},
      {R"({"section":"automation"})", 200, "", "",
       [&](const config::Config& c) {
         EXPECT_EQ(c.automation.cs2.mode, "off");
         EXPECT_EQ(c.automation.obs.password, "");
         EXPECT_TRUE(c.automation.obs.backup.is_null());
         for (std::string_view game : config::Games) {
           EXPECT_EQ(c.automation.Rules(game)->token, first.automation.Rules(game)->token) << game;
         }
       }},
      {R"({"section":"network"})", 400, "invalid_section", R"(unknown section "network")", nullptr},
      {R"({"section":"Delay"})", 400, "invalid_section", R"(unknown section "Delay")", nullptr},
      {"", 400, "invalid_json", "", nullptr},
      {"[1]", 400, "invalid_json", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const auto done = change(h, "POST", "/api/v1/config/reset", row.body, row.status, row.code, row.detail);
    if (!done) continue;
    const auto& [a, after] = *done;
    EXPECT_EQ(a.body["restartRequired"], false);
    EXPECT_EQ(a.body["config"], maskedConfig(after));
    EXPECT_EQ(after.clip.seconds, 30);  // other sections stay
    row.check(after);
  }
}

TEST(ControlDelay, Actions) {
  Harness h;
  struct Row {
    const char* name;
    bool on;  // the switch before the request
    int seconds;
    std::string body;
    int status;
    const char* code;
    const char* detail;
    bool wantOn;
    int wantSeconds;
  };
  const std::vector<Row> rows = {
      {"toggle at the same seconds switches off", true, 120, R"({"action":"toggle","seconds":120})", 200, "", "", false,
       120},
      {"toggle at other seconds moves there", true, 25, R"({"action":"toggle","seconds":120})", 200, "", "", true, 120},
      {"toggle while off switches on there", false, 25, R"({"action":"toggle","seconds":120})", 200, "", "", true, 120},
      {"toggle without seconds", false, 40, R"({"action":"toggle"})", 200, "", "", true, 40},
      {"enable keeps the seconds", false, 40, R"({"action":"enable","seconds":0,"source":"hotkey"})", 200, "", "", true,
       40},
      {"enable, keys in other case", false, 40, R"({"ACTION":"enable","Seconds":30})", 200, "", "", true, 30},
      {"live", true, 40, R"({"action":"live"})", 200, "", "", false, 40},
      {"select", false, 40, R"({"action":"select","seconds":240})", 200, "", "", false, 240},
      {"unknown action", false, 40, R"({"action":"jump"})", 400, "invalid_delay", R"(unknown action "jump")", false,
       40},
      {"no action", false, 40, "{}", 400, "invalid_delay", R"(unknown action "")", false, 40},
      {"out of range", false, 40, R"({"action":"enable","seconds":900})", 400, "invalid_delay",
       "delay must be 1-600 seconds", false, 40},
      {"beyond int", false, 40, R"({"action":"enable","seconds":4294967321})", 400, "invalid_delay",
       "delay must be 1-600 seconds", false, 40},
      {"a fraction", false, 40, R"({"seconds":1.5})", 400, "invalid_json", "", false, 40},
      {"a list", false, 40, "[1]", 400, "invalid_json", "", false, 40},
      {"empty", false, 40, "", 400, "invalid_json", "", false, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.on) {
      ASSERT_FALSE(h.app().EnableDelay(row.seconds, core::SourceUser));
    } else {
      ASSERT_FALSE(h.app().SelectDelay(row.seconds, core::SourceUser));
      ASSERT_FALSE(h.app().DisableDelay(core::SourceUser));
    }
    const Answer a = call(h, "POST", "/api/v1/delay", row.body);
    if (row.status == 200) {
      ASSERT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(a.body["delay"]["on"], row.wantOn);
      EXPECT_EQ(a.body["delay"]["seconds"], row.wantSeconds);
    } else {
      expectError(a, row.status, row.code, row.detail);
    }
    EXPECT_EQ(h.app().Delay().On, row.wantOn);
    EXPECT_EQ(h.app().Delay().Seconds, row.wantSeconds);
  }
}

TEST(ControlOverlay, VisibleAndToggle) {
  Harness h;
  struct Row {
    std::string body;
    int status;
    const char* code;
    const char* detail;
    bool want;  // overlay.visible afterwards
  };
  const std::vector<Row> rows = {
      {"{}", 400, "invalid_overlay", "visible or toggle required", true},
      {R"({"visible":null,"toggle":false})", 400, "invalid_overlay", "visible or toggle required", true},
      {R"({"visible":false})", 200, "", "", false},
      {R"({"toggle":true,"visible":false})", 200, "", "", true},
      {R"({"Toggle":true})", 200, "", "", false},
      {R"({"visible":"yes"})", 400, "invalid_json", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const Answer a = call(h, "POST", "/api/v1/overlay", row.body);
    if (row.status == 200) {
      ASSERT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(a.body["overlay"]["visible"], row.want);
    } else {
      expectError(a, row.status, row.code, row.detail);
    }
    EXPECT_EQ(h.store().Get().overlay.visible, row.want);
  }
}

TEST(ControlRead, StateSystemAndStreamControl) {
  common::testing::TempDir data("zd-api-data");
  Harness h(std::nullopt, [&](Options& o) {
    o.Version = "1.2.3";
    o.DataDir = data.path().string();
  });
  const json system = call(h, "GET", "/api/v1/system").body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : system.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "pid", "runtimeVersion", "os", "dataDir", "configPath", "logDir",
                                            "clipDefaultFolder", "memoryBytes", "heapBytes", "tasks", "cpus"}));
  EXPECT_EQ(system["version"], "1.2.3");
  EXPECT_EQ(system["pid"], ::getpid());
  EXPECT_EQ(system["os"], platformName());
  EXPECT_NE(system["runtimeVersion"].get<std::string>().find(", boost 1."), std::string::npos);
  EXPECT_EQ(system["dataDir"], data.path().string());
  EXPECT_EQ(system["configPath"], h.store().Path().string());
  EXPECT_EQ(system["logDir"], "");
  EXPECT_EQ(system["clipDefaultFolder"], core::DefaultClipFolder());
  EXPECT_TRUE(system["memoryBytes"].is_number_unsigned());
  EXPECT_TRUE(system["heapBytes"].is_number_unsigned());
  EXPECT_GE(system["tasks"], 1);  // the asking connection at least
  EXPECT_GE(system["cpus"], 1);
#if defined(__x86_64__)
  EXPECT_EQ(system["os"], "linux/amd64");
#endif

  const json state = call(h, "GET", "/api/v1/state").body;
  EXPECT_EQ(state["httpPort"], testing::ConfiguredPort);
  EXPECT_EQ(state["streaming"], false);

  struct Row {
    const char* target;
    bool cut;
  };
  for (const Row row : {Row{"/api/v1/stream/cut", true}, Row{"/api/v1/stream/resume", false}}) {
    SCOPED_TRACE(row.target);
    // The body is not read, whatever it holds.
    const Answer a = call(h, "POST", row.target, "not json");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["cut"], row.cut);
    EXPECT_EQ(a.body["controls"]["resume"]["enabled"], row.cut);
  }
}

// A taken RTMP port shows in the State; once it is free a retry opens it.
TEST(ControlIngest, RetryAfterThePortIsFreed) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  Harness h(std::nullopt, {}, "127.0.0.1:" + std::to_string(port));
  h.app().Start();

  json ingest = call(h, "GET", "/api/v1/state").body["ingest"];
  EXPECT_EQ(ingest["listening"], false);
  EXPECT_EQ(ingest["error"], "port_in_use");
  EXPECT_EQ(call(h, "POST", "/api/v1/ingest/retry").body["ingest"]["listening"], false);

  ::close(holder);
  ingest = call(h, "POST", "/api/v1/ingest/retry").body["ingest"];
  EXPECT_EQ(ingest["listening"], true);
  EXPECT_EQ(ingest["port"], port);
  EXPECT_FALSE(ingest.contains("error"));
}

// Clip refusals that need no stream; the body is read only when the
// request announces one.
TEST(ControlClip, RefusalsWithoutAStream) {
  Harness h;
  struct Row {
    const char* name;
    bool enabled;
    std::string raw;
    int status;
    const char* code;
    const char* detail;
  };
  auto post = [](std::vector<std::string> extra, std::string_view body = {}) {
    return testing::request("POST", "/api/v1/clip", "127.0.0.1", std::move(extra), body);
  };
  const std::vector<Row> rows = {
      {"switched off", false, post({}), 400, "clip_disabled", "clips are switched off"},
      {"switched off, with seconds", false, post({}, R"({"seconds":10})"), 400, "clip_disabled",
       "clips are switched off"},
      {"no stream, no body", true, post({}), 400, "clip_no_stream", "no stream is running"},
      {"no stream, length 0", true, post({"Content-Length: 0"}), 400, "clip_no_stream", "no stream is running"},
      {"no stream, {}", true, post({}, "{}"), 400, "clip_no_stream", "no stream is running"},
      {"bad seconds", true, post({}, R"({"seconds":"x"})"), 400, "invalid_json", ""},
      {"chunked, empty", true, post({"Transfer-Encoding: chunked"}, "") + "0\r\n\r\n", 400, "invalid_json", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    update(h, [&](config::Config& c) { c.clip.enabled = row.enabled; });
    auto r = testing::exchange(h.port(), row.raw);
    ASSERT_TRUE(r);
    expectError({r->status, json::parse(r->body, nullptr, false), r->body, r->header("Content-Type")}, row.status, row.code, row.detail);
  }
}

TEST(ControlClip, Codes) {
  namespace errc = boost::system::errc;
  const auto io = errc::make_error_code(errc::io_error);
  struct Row {
    clip::Error err;
    int status;
    std::string_view code;
  };
  const std::vector<Row> rows = {
      {clip::Error(core::ErrClipDisabled, "x"), 400, "clip_disabled"},
      {clip::Error(core::ErrClipNoStream, "x"), 400, "clip_no_stream"},
      {clip::Error(core::ErrClipBusy, "x"), 409, "clip_busy"},
      {clip::Error(clip::Errc::NoFootage), 400, "clip_no_footage"},
      {clip::Error(io, "write: x", clip::ErrNoFootage), 400, "clip_no_footage"},  // known by what it wraps
      {clip::Error(clip::UnsupportedError{"hevc", "opus"}), 400, "clip_unsupported"},
      {clip::Error(clip::Errc::NoTracks), 400, "clip_failed"},
      {clip::Error(io, "write: x"), 400, "clip_failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err.Message());
    EXPECT_EQ(clipCode(row.err), std::make_pair(row.status, row.code));
  }
}

// An object over a non-object is taken as it is, nulls included; lists are
// replaced, never merged.
TEST(MergePatch, Rules) {
  struct Row {
    const char* target;
    const char* patch;
    const char* want;
  };
  const Row rows[] = {
      {R"({"a":1,"b":{"c":1,"d":2}})", R"({"b":{"c":null,"e":3}})", R"({"a":1,"b":{"d":2,"e":3}})"},
      {R"({"a":1})", R"({"a":{"b":null}})", R"({"a":{"b":null}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":1})", R"({"A":2,"x":null})", R"({"a":1,"A":2})"},
      {R"({"a":{"b":1}})", R"({"a":{"b":2},"a":null})", R"({})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.patch);
    json target, patch, want;
    ASSERT_FALSE(common::ParseJSON(row.target, target));
    ASSERT_FALSE(common::ParseJSON(row.patch, patch));
    ASSERT_FALSE(common::ParseJSON(row.want, want));
    mergePatch(target, patch);
    EXPECT_EQ(target.dump(), want.dump());
  }
}

}  // namespace
}  // namespace api
