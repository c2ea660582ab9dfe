// The delay switch, the retention and memory split it hands to the routes,
// the State record's shape, and all of it hammered from several threads at
// once while encoders stream into the core.
#include "common/testing/sanitizer.h"
#include "core/testing/core.h"
#include "core/testing/peer.h"

#include <array>
#include <cstdio>
#include <map>
#include <random>

namespace core {

namespace {

using namespace core::testing;
using json = nlohmann::ordered_json;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// keys lists an object's member names in order, comma-separated.
std::string keys(const json& j) {
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

// routeOf is the State's record of that route; null when it is not listed.
json routeOf(const json& st, const std::string& id) {
  for (const auto& r : st["routes"]) {
    if (r["id"] == id) return r;
  }
  return nullptr;
}

class DelayTest : public CoreTest {
 protected:
  json state() const { return ToJson(app_->Snapshot()); }
  // saved reads one delay or overlay value back from config.json.
  json saved(const char* section, const char* key) const {
    return json::parse(common::testing::ReadFile(dir_ / "config.json"))[section][key];
  }
  int delayLines() const {
    const std::string log = appLog();
    int n = 0;
    for (auto at = log.find("[Delay] "); at != std::string::npos; at = log.find("[Delay] ", at + 1)) ++n;
    return n;
  }
  // encode starts an encoder on route id, keyed by the id.
  std::unique_ptr<Encoder> encode(const std::string& id) {
    auto enc = std::make_unique<Encoder>(port());
    EXPECT_EQ(enc->Publish(id, id + "-key").first, "NetStream.Publish.Start") << id;
    enc->Start();
    return enc;
  }
  // waitState waits until pred holds for the State and gives that State.
  json waitState(const std::function<bool(const json&)>& pred, std::chrono::milliseconds wait = 8s) {
    json st;
    EXPECT_TRUE(WaitFor(
        [&] {
          st = state();
          return pred(st);
        },
        wait))
        << common::WriteJSON(st, 2);
    return st;
  }
};

TEST(DelayErrors, FixedMessages) {
  EXPECT_EQ(ErrInvalidDelay.message(), "delay must be 1-600 seconds");
  EXPECT_EQ(ErrNoPresets.message(), "no delay presets configured");
}

// Each step runs on the state the step before left. Changed seconds are
// saved; the switch never is; a refused value changes and logs nothing.
TEST_F(DelayTest, SwitchAndSecondsWhatIsSaved) {
  update([](config::Config& c) { c.delay.seconds = 30; });
  start();
  struct Step {
    const char* name;
    std::function<std::error_code()> op;
    std::error_code wantErr;
    bool wantOn;
    int wantSeconds;
    bool wantSave;  // config.json then holds wantSeconds
  };
  App& a = *app_;
  const std::vector<Step> steps = {
      {"toggle on", [&] { return a.ToggleDelay(SourceUser); }, {}, true, 30, false},
      {"select 45 while on", [&] { return a.SelectDelay(45, SourceUser); }, {}, true, 45, true},
      {"disable", [&] { return a.DisableDelay(SourceHotkey); }, {}, false, 45, false},
      {"select the same 45", [&] { return a.SelectDelay(45, SourceUser); }, {}, false, 45, false},
      {"enable keeping the seconds", [&] { return a.EnableDelay(0, SourceUser); }, {}, true, 45, false},
      {"enable 600", [&] { return a.EnableDelay(600, SourceUser); }, {}, true, 600, true},
      {"enable 601", [&] { return a.EnableDelay(601, SourceUser); }, ErrInvalidDelay, true, 600, false},
      {"select -5", [&] { return a.SelectDelay(-5, SourceUser); }, ErrInvalidDelay, true, 600, false},
      {"enable 1", [&] { return a.EnableDelay(1, SourceAutomation); }, {}, true, 1, true},
      {"toggle off", [&] { return a.ToggleDelay(SourceUser); }, {}, false, 1, false},
      {"select 45 while off", [&] { return a.SelectDelay(45, SourceUser); }, {}, false, 45, true},
  };
  int wantLines = delayLines();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto rev = store_->Rev();
    const json before = saved("delay", "seconds");
    EXPECT_EQ(s.op(), s.wantErr);
    EXPECT_EQ(a.Delay().On, s.wantOn);
    EXPECT_EQ(a.Delay().Seconds, s.wantSeconds);
    EXPECT_EQ(store_->Rev(), rev + (s.wantSave ? 1 : 0));
    EXPECT_EQ(saved("delay", "seconds"), s.wantSave ? json(s.wantSeconds) : before);
    EXPECT_EQ(store_->Get().delay.seconds, saved("delay", "seconds").get<int>());
    if (!s.wantErr) ++wantLines;
    EXPECT_EQ(delayLines(), wantLines);
  }
  EXPECT_NE(appLog().find("[Delay] user -> on=true 30s\n"), std::string::npos);
  EXPECT_NE(appLog().find("[Delay] hotkey -> on=false 45s\n"), std::string::npos);
}

// Presets 240, 25, 120: the next larger preset, wrapping to the smallest;
// from off the smallest, switched on.
TEST_F(DelayTest, CycleThroughPresets) {
  update([](config::Config& c) { c.delay.presets = std::vector<std::int64_t>{240, 25, 120}; });
  start();
  struct Case {
    bool on;
    int seconds, want;
  };
  const std::vector<Case> cases = {{true, 120, 240}, {true, 240, 25}, {false, 120, 25}, {true, 30, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + (c.on ? " on" : " off"));
    ASSERT_FALSE(app_->EnableDelay(c.seconds, SourceUser));
    if (!c.on) {
      ASSERT_FALSE(app_->DisableDelay(SourceUser));
    }
    EXPECT_FALSE(app_->CycleDelay(SourceHotkey));
    EXPECT_TRUE(app_->Delay().On);
    EXPECT_EQ(app_->Delay().Seconds, c.want);
    EXPECT_EQ(saved("delay", "seconds"), c.want);
  }
  EXPECT_EQ(store_->Get().delay.presets, (std::vector<std::int64_t>{240, 25, 120}));
}

TEST_F(DelayTest, OnlyManualChangesCount) {
  start();
  EXPECT_EQ(app_->Delay().LastManual, Clock::time_point{});
  struct Case {
    std::string_view source;
    bool manual;
  };
  for (const auto& c : {Case{SourceAutomation, false}, Case{SourceUser, true}, Case{SourceAutomation, false},
                        Case{SourceHotkey, true}}) {
    SCOPED_TRACE(std::string(c.source));
    const auto before = app_->Delay().LastManual;
    const auto t0 = Clock::now();
    ASSERT_FALSE(app_->ToggleDelay(c.source));
    if (c.manual) {
      EXPECT_GE(app_->Delay().LastManual, t0);
    } else {
      EXPECT_EQ(app_->Delay().LastManual, before);
    }
  }
}

// A stream deck and a hotkey pressing at the same moment: every press of a
// toggle flips the switch and every press of the preset cycle moves one
// preset on, so the number of presses decides where each ends; no two
// presses of the overlay save the same value.
TEST_F(DelayTest, PressesFromTwoThreads) {
  update([](config::Config& c) { c.delay.presets = std::vector<std::int64_t>{10, 20, 30}; });
  start();
  std::atomic<bool> overlayCase{false};
  std::atomic<int> overlayFlips{0}, overlaySaves{0};
  store_->Subscribe([&](config::Config old, config::Config now) {
    if (!overlayCase) return;
    ++overlaySaves;
    if (old.overlay.visible != now.overlay.visible) ++overlayFlips;
  });
  struct Case {
    const char* name;
    int presses;  // per thread and round
    std::function<void()> press;
    int period;
    std::function<int()> position;  // one step on per press, modulo period
    bool savesFail;  // a folder in the way of the settings file: the presses' saves fail at once
  };
  const std::vector<Case> cases = {
      {"delay", 1000, [&] { EXPECT_FALSE(app_->ToggleDelay(SourceHotkey)); }, 2,
       [&] { return app_->Delay().On ? 1 : 0; }, false},
      {"overlay", 100, [&] { EXPECT_FALSE(app_->ToggleOverlay()); }, 2,
       [&] { return store_->Get().overlay.visible ? 1 : 0; }, false},
      // Off, the cycle goes to the smallest preset as it does from the
      // largest. Each press would save its seconds; the saves fail fast
      // here, so the presses come as close together as the toggles'.
      {"presets", 1000, [&] { EXPECT_FALSE(app_->CycleDelay(SourceHotkey)); }, 3,
       [&] { return app_->Delay().On ? app_->Delay().Seconds / 10 - 1 : 2; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    overlayCase = std::string_view(c.name) == "overlay";
    if (c.savesFail) std::filesystem::create_directory(dir_ / "config.json.tmp");
    // A round that loses a press, or counts one twice, ends in the wrong
    // place.
    for (int round = 0; round < 4; ++round) {
      const int before = c.position();
      std::vector<std::thread> deck;
      for (int t = 0; t < 2; ++t) {
        deck.emplace_back([&] {
          for (int i = 0; i < c.presses; ++i) c.press();
        });
      }
      for (auto& t : deck) t.join();
      c.press();
      EXPECT_EQ(c.position(), (before + 2 * c.presses + 1) % c.period) << "round " << round;
    }
    if (c.savesFail) std::filesystem::remove(dir_ / "config.json.tmp");
  }
  EXPECT_EQ(overlaySaves, 4 * 201);
  EXPECT_EQ(overlayFlips, overlaySaves);
  EXPECT_EQ(saved("overlay", "visible"), store_->Get().overlay.visible);
  EXPECT_EQ(state()["overlay"]["visible"], store_->Get().overlay.visible);
}

// Two sources choosing different seconds at the same moment: whichever
// choice runs last is also the one saved.
TEST_F(DelayTest, ChoicesFromTwoThreadsSaveTheRunningSeconds) {
  start();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Both start together and share the presses, so their last ones meet.
    std::atomic<int> ready{0}, left{100};
    std::vector<std::thread> sources;
    for (int seconds : {10, 20}) {
      sources.emplace_back([&, seconds] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        while (left.fetch_sub(1) > 0) EXPECT_FALSE(app_->SelectDelay(seconds, SourceHotkey));
      });
    }
    for (auto& t : sources) t.join();
    EXPECT_EQ(store_->Get().delay.seconds, app_->Delay().Seconds);
    EXPECT_EQ(saved("delay", "seconds"), app_->Delay().Seconds);
  }
}

// A settings file that cannot be written: changed seconds still take
// effect and the failure is logged; an overlay change fails whole.
// (A folder in the way of the temporary file stops root as well.)
TEST_F(DelayTest, UnwritableSettings) {
  update([](config::Config& c) { c.delay.seconds = 30; });
  start();
  const std::string file = common::testing::ReadFile(dir_ / "config.json");
  const bool visible = store_->Get().overlay.visible;
  const auto rev = store_->Rev();
  std::filesystem::create_directory(dir_ / "config.json.tmp");

  EXPECT_FALSE(app_->SelectDelay(50, SourceUser));
  EXPECT_EQ(app_->Delay().Seconds, 50);
  EXPECT_TRUE(logged("[Delay] persist: "));
  EXPECT_EQ(state()["delay"]["seconds"], 50);

  auto err = app_->SetOverlayVisible(!visible);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, config::StoreError::Kind::Write);
  err = app_->ToggleOverlay();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, config::StoreError::Kind::Write);
  EXPECT_EQ(store_->Get().overlay.visible, visible);
  EXPECT_EQ(store_->Get().delay.seconds, 30);
  EXPECT_EQ(store_->Rev(), rev);
  EXPECT_EQ(common::testing::ReadFile(dir_ / "config.json"), file);

  std::filesystem::remove(dir_ / "config.json.tmp");
  EXPECT_FALSE(app_->ToggleOverlay());
  EXPECT_EQ(saved("overlay", "visible"), !visible);
  EXPECT_EQ(state()["overlay"]["visible"], !visible);
}

// Retention follows the strategy for the routes that follow the delay, and
// the memory budget is split among the routes that stream.
TEST_F(DelayTest, RetentionAndMemorySplit) {
  Dest dest;
  useOnly({"twitch", "youtube", "kick"}, dest.Server());
  update([](config::Config& c) {
    c.delay.seconds = 30;
    c.delay.standbySeconds = 60;
    c.delay.memoryMB = 1536;
    route(c, "twitch").followDelay = true;
    route(c, "youtube").followDelay = false;
    route(c, "kick").followDelay = true;
  });
  start();
  std::map<std::string, std::unique_ptr<Encoder>> encs;
  for (const char* id : {"twitch", "youtube", "kick"}) encs[id] = encode(id);
  waitState([](const json& st) {
    int n = 0;
    for (const auto& r : st["routes"]) n += r.contains("buffer") ? 1 : 0;
    return n == 3;
  });

  struct Case {
    const char* strategy;
    bool on;
    std::int64_t follows, other;  // retentionMs
  };
  const std::vector<Case> cases = {
      {"standby", false, 64000, 4000},
      {"eco", false, 4000, 4000},
      {"standby", true, 64000, 4000},
      {"eco", true, 34000, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + (c.on ? " on at 30" : " off"));
    update([&](config::Config& cfg) { cfg.delay.strategy = c.strategy; });
    ASSERT_FALSE(c.on ? app_->EnableDelay(0, SourceUser) : app_->DisableDelay(SourceUser));
    const json st = state();
    for (const char* id : {"twitch", "kick"}) EXPECT_EQ(routeOf(st, id)["buffer"]["retentionMs"], c.follows) << id;
    EXPECT_EQ(routeOf(st, "youtube")["buffer"]["retentionMs"], c.other);
    auto handed = testPeer::Routes(*app_);
    EXPECT_EQ(handed["twitch"].target, c.on ? Nanos(30s) : 0ns);
    EXPECT_EQ(handed["youtube"].target, 0ns);
    for (const auto& [id, h] : handed) EXPECT_EQ(h.maxByte, 512 * kMiB) << id;
  }

  ASSERT_FALSE(app_->DisableDelay(SourceUser));
  encs.erase("youtube");
  encs.erase("kick");
  EXPECT_TRUE(WaitFor([&] { return testPeer::Routes(*app_)["twitch"].maxByte == 1536 * kMiB; }));
  for (const auto& [id, h] : testPeer::Routes(*app_)) EXPECT_EQ(h.maxByte, 1536 * kMiB) << id;
}

// A delay that needs more memory than the route's share: the footage the
// delay needs is kept and reaches the destination, and the route shows how
// much memory the delay needs at the incoming bitrate, logged once.
TEST_F(DelayTest, DelayBeyondTheMemoryShare) {
  Dest dest;
  useOnly({"twitch"}, dest.Server());
  update([](config::Config& c) { route(c, "twitch").followDelay = true; });
  start();
  ASSERT_FALSE(app_->EnableDelay(3, SourceUser));
  auto enc = encode("twitch");
  waitState([](const json& s) { return routeOf(s, "twitch").contains("buffer"); });
  constexpr std::int64_t cap = 8 << 10;  // well under 3 s of the encoder's stream
  testPeer::SetCap(*app_, "twitch", cap);
  auto memory = [](const json& s) {
    const json tw = routeOf(s, "twitch");
    for (const auto& i : tw["issues"]) {
      if (i["code"] == "memory") return i;
    }
    return json();
  };
  const json st = waitState([&](const json& s) { return !memory(s).is_null() && memory(s)["params"]["kbps"] != 0; });
  const json issue = memory(st);
  EXPECT_EQ(issue["severity"], "warn");
  EXPECT_EQ(issue["params"]["shareMB"], 0);
  EXPECT_EQ(issue["params"]["neededMB"], 1);
  EXPECT_EQ(issue["params"]["delaySeconds"], 3);
  EXPECT_GT(issue["params"]["kbps"].get<std::int64_t>(), 0);
  EXPECT_GT(routeOf(st, "twitch")["buffer"]["bytes"].get<std::int64_t>(), cap);
  // Every frame goes out, 3 s late, however small the cap.
  ASSERT_TRUE(WaitFor([&] { return dest.Count() == 1 && dest.Publishes()[0].video >= 75; }, 10s));
  EXPECT_EQ(routeOf(state(), "twitch")["delay"]["jumps"], 0);
  const std::string line = "[Delay:twitch] a 3s delay at ";
  ASSERT_TRUE(logged(line));
  std::this_thread::sleep_for(1500ms);
  const std::string log = appLog();
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once";
  EXPECT_NE(log.find("more than this route's share of 0 MB (delay.memoryMB)"), std::string::npos);
}

// The record's keys in order, the parts left out, and the controls in each
// situation: idle, streaming while the delay arms, cut, and draining.
TEST_F(DelayTest, StateShape) {
  Dest dest;
  useOnly({"twitch", "youtube"}, dest.Server());
  update([](config::Config& c) {
    c.delay.presets = std::vector<std::int64_t>{240, 25, 120};
    c.delay.drainOnStop = true;
    route(c, "twitch").name = "<b>Tw & Co</b>";
    route(c, "twitch").followDelay = true;
    route(c, "youtube").followDelay = false;
  });
  start();
  const std::string top = "version,uptimeMs,ingest,delay,routes,streaming,sessionMs,inKbps,outKbps,cut,overlay,controls,"
                          "automation,overlayUrl,httpPort,configRev";
  const std::string bare = "id,name,platform,enabled,followDelay,localUrl,server";

  json st = state();
  EXPECT_EQ(keys(st), top);
  EXPECT_EQ(keys(st["ingest"]), "listening,port");
  EXPECT_EQ(keys(st["delay"]),
            "on,seconds,phase,effectiveMs,readyInMs,instantMaxMs,strategy,standbySeconds,presets,startDelayed,maxSeconds");
  EXPECT_EQ(common::WriteJSON(st["delay"], -1),
            R"({"on":false,"seconds":25,"phase":"idle","effectiveMs":0,"readyInMs":-1,"instantMaxMs":0,)"
            R"("strategy":"standby","standbySeconds":240,"presets":[240,25,120],"startDelayed":false,"maxSeconds":600})");
  std::string ids;
  for (const auto& r : st["routes"]) {
    ids += r["id"].get<std::string>() + ",";
    EXPECT_EQ(keys(r), bare + ",issues,draining");
    EXPECT_EQ(r["issues"], json::array());
  }
  EXPECT_EQ(ids, "twitch,youtube,kick,tiktok,");
  EXPECT_EQ(keys(st["automation"]), "cs2,dota2,lol");
  for (const auto& [game, g] : st["automation"].items()) {
    EXPECT_EQ(keys(g), "mode,connected,lastUpdateMs,game,lastActionMs,pendingOff") << game;
  }
  EXPECT_EQ(st["overlay"], config::ToJSON(store_->Get())["overlay"]);
  EXPECT_EQ(st["overlayUrl"], "http://127.0.0.1:" + std::to_string(store_->Get().network.httpPort) + "/overlay");
  EXPECT_EQ(st["configRev"], store_->Rev());
  const std::string text = common::WriteJSON(st, -1);
  EXPECT_NE(text.find(R"("name":"\u003cb\u003eTw \u0026 Co\u003c/b\u003e")"), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);

  // Controls are a map: written with their names sorted.
  struct Controls {
    const char* situation;
    std::function<json()> reach;
    std::string want;
  };
  std::map<std::string, std::unique_ptr<Encoder>> encs;
  const std::vector<Controls> cases = {
      {"idle, delay off", [&] { return state(); },
       R"({"cut":{"enabled":false,"reason":"not_streaming"},"disable":{"enabled":false},)"
       R"("enable":{"enabled":true,"reason":"applies_on_start"},"resume":{"enabled":false},"select":{"enabled":true}})"},
      {"idle, delay on",
       [&] {
         EXPECT_FALSE(app_->EnableDelay(0, SourceUser));
         return state();
       },
       R"({"cut":{"enabled":false,"reason":"not_streaming"},"disable":{"enabled":true},)"
       R"("enable":{"enabled":false},"resume":{"enabled":false},"select":{"enabled":true}})"},
      {"streaming, live",
       [&] {
         EXPECT_FALSE(app_->DisableDelay(SourceUser));
         for (const char* id : {"twitch", "youtube"}) encs[id] = encode(id);
         return waitState([](const json& s) {
           return routeOf(s, "twitch").contains("output") && routeOf(s, "youtube").contains("output");
         });
       },
       R"({"cut":{"enabled":true},"disable":{"enabled":false},)"
       R"("enable":{"enabled":true},"resume":{"enabled":false},"select":{"enabled":true}})"},
      {"streaming, arming",
       [&] {
         EXPECT_FALSE(app_->EnableDelay(30, SourceUser));
         // The time left is known once a keyframe is in the buffer.
         return waitState([](const json& s) { return s["delay"]["readyInMs"].get<std::int64_t>() >= 0; });
       },
       R"({"cut":{"enabled":true},"disable":{"enabled":true},)"
       R"("enable":{"enabled":false},"resume":{"enabled":false},"select":{"enabled":true}})"},
      {"cut",
       [&] {
         app_->CutStream();
         return state();
       },
       R"({"cut":{"enabled":false},"disable":{"enabled":false,"reason":"cut"},)"
       R"("enable":{"enabled":false,"reason":"cut"},"resume":{"enabled":true},"select":{"enabled":false}})"},
      {"resumed, live",
       [&] {
         app_->ResumeStream();
         return state();
       },
       R"({"cut":{"enabled":true},"disable":{"enabled":false},)"
       R"("enable":{"enabled":true},"resume":{"enabled":false},"select":{"enabled":true}})"},
      {"draining",
       [&] {
         // The tail lasts as long as the delay: long enough for the state
         // to be read while it drains, however busy the machine.
         EXPECT_FALSE(app_->EnableDelay(ScaledDelay(3s), SourceUser));
         waitState([](const json& s) { return routeOf(s, "twitch")["delay"]["phase"] == "delayed"; });
         encs.clear();
         // The live route's publisher sends what is left, then ends.
         return waitState([](const json& s) {
           return !s["streaming"].get<bool>() && !routeOf(s, "youtube").contains("output");
         });
       },
       R"({"cut":{"enabled":false,"reason":"not_streaming"},"disable":{"enabled":true},)"
       R"("enable":{"enabled":false},"resume":{"enabled":false},"select":{"enabled":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    st = c.reach();
    EXPECT_EQ(common::WriteJSON(st["controls"], -1), c.want);
    const std::string situation = c.situation;
    json tw = routeOf(st, "twitch");
    if (situation == "streaming, arming") {
      EXPECT_EQ(st["streaming"], true);
      EXPECT_EQ(st["delay"]["phase"], "arming");
      EXPECT_GT(st["delay"]["readyInMs"].get<std::int64_t>(), 0);
      EXPECT_LE(st["delay"]["readyInMs"].get<std::int64_t>(), 30000);
      EXPECT_LT(st["delay"]["effectiveMs"].get<std::int64_t>(), 30000);
      EXPECT_EQ(keys(tw), bare + ",source,output,delay,buffer,issues,draining");
      EXPECT_EQ(keys(tw["source"]), "remote,sinceMs,media");
      EXPECT_EQ(keys(tw["output"]), "state,server,sinceMs,reconnects,bitrateKbps,bytesOut");
      EXPECT_EQ(keys(tw["delay"]), "phase,targetMs,appliedMs,readyInMs,lagMs,jumps,pending");
      EXPECT_EQ(keys(tw["buffer"]), "frames,bytes,spanMs,instantMaxMs,retentionMs");
      // Less than 4 s observed: no findings yet, written as null.
      EXPECT_TRUE(tw["issues"].is_null());
      EXPECT_EQ(routeOf(st, "youtube")["delay"]["phase"], "live");
    } else if (situation == "cut") {
      EXPECT_EQ(st["streaming"], true);
      EXPECT_EQ(st["cut"], true);
      for (const auto& r : st["routes"]) EXPECT_FALSE(r.contains("output")) << r["id"];
    } else if (situation == "resumed, live") {
      EXPECT_EQ(st["delay"]["on"], false);
      EXPECT_EQ(st["delay"]["seconds"], 30);
      EXPECT_TRUE(tw.contains("output"));
    } else if (situation == "draining") {
      EXPECT_EQ(st["delay"]["phase"], "draining");
      EXPECT_EQ(st["sessionMs"], 0);
      EXPECT_EQ(keys(tw), bare + ",output,delay,buffer,issues,draining");
      EXPECT_EQ(tw["output"]["state"], "draining");
      EXPECT_EQ(tw["issues"], json::array());
      EXPECT_EQ(tw["draining"], true);
      EXPECT_EQ(keys(routeOf(st, "youtube")), bare + ",issues,draining");
      // The tail's recovery is shown between automation and overlayUrl.
      EXPECT_EQ(keys(st), "version,uptimeMs,ingest,delay,routes,streaming,sessionMs,inKbps,outKbps,cut,overlay,"
                          "controls,automation,recovery,overlayUrl,httpPort,configRev");
      EXPECT_EQ(keys(st["recovery"]), "route,mode,stage,sinceMs,remainingMs");
    }
  }
  waitState([](const json& s) { return s["delay"]["phase"] == "idle" && !s.contains("recovery"); });

  // Settings order, whatever order the core keeps its records in; no
  // routes at all is an empty list.
  update([](config::Config& c) { std::reverse(c.routes->begin(), c.routes->end()); });
  ids.clear();
  st = state();
  for (const auto& r : st["routes"]) ids += r["id"].get<std::string>() + ",";
  EXPECT_EQ(ids, "tiktok,kick,youtube,twitch,");
  update([](config::Config& c) { c.routes->clear(); });
  EXPECT_EQ(state()["routes"], json::array());
}

// Every operation from several threads at once while three encoders
// stream, drop out and come back: no call hangs, and afterwards every route
// sends through exactly one destination connection.
TEST_F(DelayTest, Stress) {
  const auto runFor = common::testing::UnderTSan ? 8s : 20s;
  const std::vector<std::string> ids = {"twitch", "youtube", "kick"};
  Dest dest;
  useOnly(ids, dest.Server());
  update([](config::Config& c) {
    c.delay.seconds = 2;
    c.delay.presets = std::vector<std::int64_t>{1, 2, 3};
    c.delay.drainOnStop = true;
    for (auto& r : *c.routes) r.followDelay = true;
  });
  start();
  const int tasks = app_->RunningTasks();

  // Each encoder publishes again whenever the input refuses or drops it,
  // as OBS's reconnect does.
  std::atomic<bool> encoding{true};
  std::vector<std::thread> encoders;
  for (const auto& id : ids) {
    encoders.emplace_back([&, id] {
      while (encoding) {
        Encoder enc(port());
        if (enc.Publish(id, id + "-key").first != "NetStream.Publish.Start") {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        enc.Start();
        while (encoding && !enc.Socket().WaitClosed(100ms)) {
        }
      }
    });
  }

  struct Op {
    const char* name;
    std::function<void(std::mt19937&)> run;
  };
  const std::vector<Op> ops = {
      {"ToggleDelay", [&](std::mt19937&) { app_->ToggleDelay(SourceUser); }},
      {"EnableDelay", [&](std::mt19937& g) { app_->EnableDelay(static_cast<int>(g() % 4), SourceHotkey); }},
      {"DisableDelay", [&](std::mt19937&) { app_->DisableDelay(SourceAutomation); }},
      {"SelectDelay", [&](std::mt19937& g) { app_->SelectDelay(1 + static_cast<int>(g() % 3), SourceUser); }},
      {"CycleDelay", [&](std::mt19937&) { app_->CycleDelay(SourceHotkey); }},
      {"CutStream", [&](std::mt19937&) { app_->CutStream(); }},
      {"ResumeStream", [&](std::mt19937&) { app_->ResumeStream(); }},
      {"Snapshot", [&](std::mt19937&) { common::WriteJSON(ToJson(app_->Snapshot()), -1); }},
      {"route on/off", [&](std::mt19937& g) {
         const std::string id = ids[g() % ids.size()];
         store_->Update([&](config::Config& c) -> std::optional<config::StoreError> {
           route(c, id).enabled = !route(c, id).enabled;
           return std::nullopt;
         });
       }},
  };

  // A watchdog fails every call that runs longer than 10 s (a save's fsync
  // on a busy disk may take a few); one that never returns would hang the
  // test, so after a minute it aborts.
  struct Slot {
    std::atomic<const char*> op{nullptr};
    std::atomic<std::int64_t> since{0};
    bool reported = false;
  };
  constexpr int kWorkers = 4;
  std::array<Slot, kWorkers> slots;
  std::atomic<bool> running{true};
  const auto stuck = common::testing::Scaled(10s), hung = common::testing::Scaled(60s);
  std::thread watchdog([&] {
    while (running) {
      const auto now = Clock::now().time_since_epoch().count();
      for (auto& s : slots) {
        const auto since = s.since.load();
        if (since == 0) continue;
        const auto took = Clock::duration(now - since);
        if (took > hung) {
          std::fprintf(stderr, "%s has not returned for a minute\n", s.op.load());
          std::abort();
        }
        if (took > stuck && !s.reported) {
          s.reported = true;
          ADD_FAILURE() << s.op.load() << " took over 10 s";
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> workers;
  std::array<int, kWorkers> calls{};
  // Each worker runs for runFor and until it has made its calls, however
  // slow the machine.
  constexpr int kCalls = 100;
  const auto end = Clock::now() + runFor, last = Clock::now() + common::testing::Scaled(runFor * 2);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 g(static_cast<unsigned>(w + 1));
      while ((Clock::now() < end || calls[w] <= kCalls) && Clock::now() < last) {
        const Op& op = ops[g() % ops.size()];
        slots[w].op = op.name;
        slots[w].since = Clock::now().time_since_epoch().count();
        op.run(g);
        slots[w].since = 0;
        ++calls[w];
        std::this_thread::sleep_for(std::chrono::milliseconds(g() % 4));
      }
    });
  }
  for (auto& t : workers) t.join();
  running = false;
  watchdog.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_GT(calls[w], kCalls) << "worker " << w;

  app_->ResumeStream();
  update([&](config::Config& c) {
    for (const auto& id : ids) route(c, id).enabled = true;
  });
  // oneEach: every route streams and exactly one destination connection per
  // route is open.
  auto oneEach = [&](std::string& why) {
    const json st = state();
    const auto pubs = dest.Publishes();
    for (const auto& id : ids) {
      const auto open =
          std::count_if(pubs.begin(), pubs.end(), [&](const Dest::Publish& p) { return p.key == id + "-key" && !p.done; });
      const json r = routeOf(st, id);
      why = id + ": " + std::to_string(open) + " open, " + common::WriteJSON(r, -1);
      if (open != 1 || !r.contains("source") || !r.contains("output")) return false;
    }
    return true;
  };
  std::string why;
  EXPECT_TRUE(WaitFor([&] { return oneEach(why); }, 20s)) << why;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(oneEach(why)) << why;

  encoding = false;
  for (auto& t : encoders) t.join();
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto pubs = dest.Publishes();
        return std::all_of(pubs.begin(), pubs.end(), [](const Dest::Publish& p) { return p.done; });
      },
      15s));
  EXPECT_TRUE(WaitFor([&] { return app_->RunningTasks() == tasks; }, 10s)) << app_->RunningTasks() << " vs " << tasks;
}

}  // namespace
}  // namespace core
