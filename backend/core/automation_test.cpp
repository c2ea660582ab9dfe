// The game automation: phases switching the delay, hints, grace timers, the
// State's game status, OBS's stream through the connector, and the League
// of Legends poller following the settings.
#include "core/testing/core.h"
#include "core/testing/peer.h"

#include "lolwatch/testing/fake_lol.h"
#include "sysinfo/testing/port_holder.h"

namespace core {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::Clock;
using testing::CoreTest;
using testing::WaitFor;

gsi::Update phase(const char* p, bool own = true) {
  gsi::Update u;
  u.Phase = p;
  u.Map = "de_dust2";
  u.Own = own;
  return u;
}

// fakeClock is the automation's clock, moved by hand.
struct fakeClock {
  const TimePoint base = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> ns{0};
  TimePoint now() const { return base + std::chrono::nanoseconds(ns.load()); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// fakeOBS is OBS as the connector reaches it: whether it streams, which
// step fails, and what was asked.
struct fakeOBS {
  std::mutex mu;
  bool streaming = false;
  relay::Error connectErr, statusErr, requestErr;
  std::vector<std::string> calls;
  int open = 0;  // connections not closed

  void record(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  struct stream : OBSStream {
    fakeOBS& o;
    explicit stream(fakeOBS& o) : o(o) {}
    boost::asio::awaitable<std::pair<bool, relay::Error>> Streaming(relay::Context) override {
      o.record("Streaming");
      std::lock_guard lk(o.mu);
      co_return std::pair(o.streaming, o.statusErr);
    }
    boost::asio::awaitable<relay::Error> StartStream(relay::Context) override {
      o.record("StartStream");
      std::lock_guard lk(o.mu);
      co_return o.requestErr;
    }
    boost::asio::awaitable<relay::Error> StopStream(relay::Context) override {
      o.record("StopStream");
      std::lock_guard lk(o.mu);
      co_return o.requestErr;
    }
    void Close() override {
      o.record("Close");
      std::lock_guard lk(o.mu);
      --o.open;
    }
  };

  OBSConnector Connector() {
    return [this](relay::Context) -> boost::asio::awaitable<std::pair<std::unique_ptr<OBSStream>, relay::Error>> {
      std::lock_guard lk(mu);
      if (connectErr) co_return std::pair(nullptr, connectErr);
      ++open;
      co_return std::pair(std::make_unique<stream>(*this), relay::Error());
    };
  }
};

class AutomationTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    configure_ = [this](Options& o) {
      o.Clock = [this] { return clock_.now(); };
      // The scan is the real one, but only the game this test starts
      // counts: other tests, or a real game, may run a cs2 meanwhile.
      o.ProcessRunning = [this](const std::vector<std::string>& names) {
        ++scans_;
        const pid_t own = ownGame_;
        return own != 0 && sysinfo::ProcessAlive(own) && sysinfo::ProcessRunning(names);
      };
      if (useOBS_) o.OBS = obs_.Connector();
    };
  }

  json automation() const { return ToJson(app_->Snapshot())["automation"]; }
  // rules sets the rules of a game; the others keep their defaults.
  void rules(const std::string& game, const std::function<void(config::GameRules&)>& fn) {
    update([&](config::Config& c) { fn(*c.automation.Rules(game)); });
  }
  // ruling sets a game's mode, delay length and grace before switching off.
  static std::function<void(config::GameRules&)> ruling(std::string mode, int seconds, int grace) {
    return [mode = std::move(mode), seconds, grace](config::GameRules& r) {
      r.mode = mode;
      r.seconds = seconds;
      r.offGraceSeconds = grace;
    };
  }
  void drain() {
    while (sub_->Changed.try_receive([](boost::system::error_code) {})) {
    }
  }
  std::vector<std::pair<std::string, json>> gameEvents() {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& [t, d] : events()) {
      if (t == "game_action" || t == "game_hint" || t == "obs_error") out.push_back({t, d});
    }
    return out;
  }
  // settle waits until the core's own tasks are done.
  void settle(int tasks) {
    EXPECT_TRUE(WaitFor([&] { return app_->RunningTasks() <= tasks; }));
  }
  int count(const std::string& text) const {
    const std::string log = appLog();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  fakeClock clock_;
  std::atomic<int> scans_{0};
  std::atomic<pid_t> ownGame_{0};
  fakeOBS obs_;
  bool useOBS_ = true;
};

TEST_F(AutomationTest, LastUpdateShownPerGame) {
  update([](config::Config& c) {
    c.automation.cs2.mode = "auto";
    c.automation.dota2.mode = "hint";
  });
  start();
  const json idle = {{"phase", ""}, {"round", 0}, {"own", false}, {"scoreCT", 0}, {"scoreT", 0}};
  json a = automation();
  for (const char* game : {"cs2", "dota2", "lol"}) {
    EXPECT_EQ(a[game]["game"], idle) << game;
    EXPECT_EQ(a[game]["connected"], false) << game;
    EXPECT_EQ(a[game]["lastUpdateMs"], 0) << game;
    EXPECT_EQ(a[game]["pendingOff"], false) << game;
    EXPECT_FALSE(a[game].contains("lastAction")) << game;
    EXPECT_FALSE(a[game].contains("hint")) << game;
  }
  EXPECT_EQ(a["cs2"]["mode"], "auto");
  EXPECT_EQ(a["dota2"]["mode"], "hint");

  // Every update is shown and signalled, the unknown game ignored.
  drain();
  const gsi::Update u{"warmup", "de_dust2", "competitive", 7, "live", true, "p", 4, 3};
  app_->HandleGame("cs2", u);
  EXPECT_TRUE(WaitFor([&] { return sub_->Changed.try_receive([](boost::system::error_code) {}); }));
  app_->HandleGame("csgo", phase("live"));
  app_->HandleGame("", phase("menu"));
  a = automation();
  EXPECT_EQ(a["cs2"]["game"], gsi::ToJson(u));
  EXPECT_EQ(a["cs2"]["connected"], true);
  EXPECT_EQ(a["dota2"]["game"], idle);
  EXPECT_EQ(a["lol"]["connected"], false);
  EXPECT_EQ(a.size(), 3u);

  app_->HandleGame("lol", phase("menu"));
  app_->HandleGame("cs2", gsi::Update{});  // also an update that maps to no phase
  a = automation();
  EXPECT_EQ(a["lol"]["game"]["phase"], "menu");
  EXPECT_EQ(a["lol"]["connected"], true);
  EXPECT_EQ(a["cs2"]["game"], idle);
  EXPECT_TRUE(gameEvents().empty());
}

TEST_F(AutomationTest, ConnectedForFortyFiveSeconds) {
  start();
  app_->HandleGame("dota2", phase("live"));
  clock_.advance(std::chrono::milliseconds(1500));
  struct Row {
    std::chrono::milliseconds step;
    bool connected;
    std::int64_t ms;
  };
  const Row rows[] = {
      {0ms, true, 1500},
      {43'499ms, true, 44'999},
      {1ms, false, 45'000},
      {3'555'000ms, false, 3'600'000},
  };
  for (const auto& row : rows) {
    clock_.advance(row.step);
    const json g = automation()["dota2"];
    EXPECT_EQ(g["connected"], row.connected) << row.ms;
    EXPECT_EQ(g["lastUpdateMs"], row.ms) << row.ms;
    EXPECT_EQ(g["game"]["phase"], "live");
  }
  // A clock read before the update landed counts as no time at all.
  const GameStatus g = testPeer::Status(*app_, "dota2", clock_.base - 1s);
  EXPECT_TRUE(g.Connected);
  EXPECT_EQ(g.LastUpdateMs, 0);
}

// Each row starts a fresh core with cs2's rules and the delay as given,
// feeds the updates and looks at the outcome.
TEST_F(AutomationTest, Decisions) {
  struct Row {
    const char* name;
    std::function<void(config::GameRules&)> rules;
    bool delayOn;
    int delaySeconds;
    std::vector<gsi::Update> updates;
    bool wantOn;
    int wantSeconds;
    std::string lastAction;  // "" when none
    std::string hint;
    std::vector<std::pair<std::string, json>> events;
    int setDelays;  // "[Delay] automation" log lines
  };
  auto autoAt = [](int seconds) { return ruling("auto", seconds, 0); };
  const auto hint = ruling("hint", 30, 0);
  const json onLive = {{"game", "cs2"}, {"action", "on"}, {"phase", "live"}};
  const json offOver = {{"game", "cs2"}, {"action", "off"}, {"phase", "gameover"}};
  const json offMenu = {{"game", "cs2"}, {"action", "off"}, {"phase", "menu"}};
  const Row rows[] = {
      {"live switches on", autoAt(30), false, 10, {phase("live")}, true, 30, "on:live", "",
       {{"game_action", onLive}}, 1},
      {"the same update again", autoAt(30), false, 10, {phase("live"), phase("live")}, true, 30, "on:live", "",
       {{"game_action", onLive}}, 1},
      {"already on at 30", autoAt(30), true, 30, {phase("live")}, true, 30, "on:live", "", {}, 0},
      {"on at another length", autoAt(30), true, 20, {phase("live")}, true, 30, "on:live", "",
       {{"game_action", onLive}}, 1},
      {"seconds 0 keeps the length", autoAt(0), false, 45, {phase("live")}, true, 45, "on:live", "",
       {{"game_action", onLive}}, 1},
      {"game over switches off", autoAt(30), false, 10, {phase("live"), phase("gameover")}, false, 30,
       "off:gameover", "", {{"game_action", onLive}, {"game_action", offOver}}, 2},
      {"warmup keeps", autoAt(30), false, 10, {phase("live"), phase("warmup")}, true, 30, "on:live", "",
       {{"game_action", onLive}}, 1},
      {"an empty phase is no change", autoAt(30), false, 10, {phase("live"), phase(""), phase("live")}, true, 30,
       "on:live", "", {{"game_action", onLive}}, 1},
      {"another game's id", autoAt(30), false, 10, {}, false, 10, "", "", {}, 0},
      {"someone else's match", autoAt(30), false, 10, {phase("live", false)}, false, 10, "", "", {}, 0},
      {"someone else's menu", autoAt(30), true, 10, {phase("menu", false)}, false, 10, "off:menu", "",
       {{"game_action", offMenu}}, 1},
      {"every match when not only own",
       [](config::GameRules& r) {
         r.mode = "auto";
         r.seconds = 30;
         r.onlyOwnMatches = false;
       },
       false, 10, {phase("live", false)}, true, 30, "on:live", "", {{"game_action", onLive}}, 1},
      {"mode off", [](config::GameRules& r) { r.mode = "off"; }, false, 10, {phase("live")}, false, 10, "", "", {},
       0},
      {"hint on", hint, false, 10, {phase("live")}, false, 10, "on:live", "on", {{"game_hint", onLive}}, 0},
      {"hint cleared by the next phase", hint, false, 10, {phase("live"), phase("warmup")}, false, 10, "on:live",
       "", {{"game_hint", onLive}}, 0},
      {"hint off", hint, true, 10, {phase("gameover")}, true, 10, "off:gameover", "off", {{"game_hint", offOver}},
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (app_) app_->Close();
    seen_.clear();
    update([&](config::Config& c) {
      c.automation.cs2 = config::Config{}.automation.cs2;
      c.automation.cs2.onLive = "on";
      c.automation.cs2.onWarmup = "keep";
      c.automation.cs2.onGameOver = c.automation.cs2.onMenu = "off";
      c.automation.cs2.onlyOwnMatches = true;
      c.delay.seconds = row.delaySeconds;
      row.rules(c.automation.cs2);
    });
    start();
    if (row.delayOn) {
      ASSERT_FALSE(app_->EnableDelay(row.delaySeconds, SourceUser));
    }
    const int before = count("[Delay] automation");
    if (std::string(row.name) == "another game's id") app_->HandleGame("csgo", phase("live"));
    for (const auto& u : row.updates) app_->HandleGame("cs2", u);
    EXPECT_EQ(app_->Delay().On, row.wantOn);
    EXPECT_EQ(app_->Delay().Seconds, row.wantSeconds);
    const json g = automation()["cs2"];
    EXPECT_EQ(g.value("lastAction", ""), row.lastAction);
    EXPECT_EQ(g.value("hint", ""), row.hint);
    EXPECT_EQ(g["pendingOff"], false);
    EXPECT_EQ(g["lastActionMs"], 0);  // the fake clock stands still
    if (!row.events.empty()) waitEvent(row.events.back().first, row.events.back().second, 2s);
    EXPECT_EQ(gameEvents(), row.events);
    EXPECT_EQ(count("[Delay] automation") - before, row.setDelays);
  }
  EXPECT_TRUE(logged("[CS2] phase - -> live (map de_dust2, round 0, own=true)"));
  EXPECT_TRUE(logged("[CS2] phase live -> warmup (map de_dust2, round 0, own=true)"));
}

// In auto mode the state change comes before the event.
TEST_F(AutomationTest, StateSignalledBeforeTheEvent) {
  rules("dota2", [](config::GameRules& r) {
    r.mode = "auto";
    r.seconds = 20;
  });
  start();
  drain();
  app_->HandleGame("dota2", phase("live"));
  // The subscription's state wake-up is already there when the event is.
  ASSERT_FALSE(waitEvent("game_action", {{"game", "dota2"}}).is_null());
  EXPECT_TRUE(sub_->Changed.try_receive([](boost::system::error_code) {}));
  clock_.advance(1234ms);
  EXPECT_EQ(automation()["dota2"]["lastActionMs"], 1234);
}

TEST_F(AutomationTest, GraceTimer) {
  // A grace long enough that the steps below, each meant to come within
  // it, do so on a loaded machine too.
  rules("cs2", ruling("auto", 30, 3));
  start();
  const int tasks = app_->RunningTasks();
  const json off = {{"game", "cs2"}, {"action", "off"}, {"phase", "gameover"}};

  // Off after the grace, with the event.
  app_->HandleGame("cs2", phase("live"));
  const auto t0 = Clock::now();
  app_->HandleGame("cs2", phase("gameover"));
  EXPECT_EQ(automation()["cs2"]["pendingOff"], true);
  EXPECT_TRUE(app_->Delay().On);
  ASSERT_FALSE(waitEvent("game_action", off, 10s).is_null());
  EXPECT_GE(Clock::now() - t0, 3s);
  EXPECT_FALSE(app_->Delay().On);
  EXPECT_EQ(automation()["cs2"]["pendingOff"], false);
  EXPECT_EQ(automation()["cs2"]["lastAction"], "off:gameover");
  settle(tasks);

  // A new phase within the grace cancels it.
  seen_.clear();
  app_->HandleGame("cs2", phase("live"));
  app_->HandleGame("cs2", phase("gameover"));
  app_->HandleGame("cs2", phase("live"));
  EXPECT_EQ(automation()["cs2"]["pendingOff"], false);
  settle(tasks);
  std::this_thread::sleep_for(3200ms);
  EXPECT_TRUE(app_->Delay().On);
  EXPECT_TRUE(waitEvent("game_action", off, 0ms).is_null());

  // A manual change after the decision wins.
  app_->HandleGame("cs2", phase("gameover"));
  clock_.advance(100ms);
  ASSERT_FALSE(app_->EnableDelay(45, SourceUser));
  std::this_thread::sleep_for(3200ms);
  settle(tasks);
  EXPECT_TRUE(app_->Delay().On);
  EXPECT_EQ(app_->Delay().Seconds, 45);
  EXPECT_EQ(automation()["cs2"]["pendingOff"], false);
  EXPECT_TRUE(waitEvent("game_action", off, 0ms).is_null());

  // gameover, live, gameover in quick succession: off a grace after the last.
  app_->HandleGame("cs2", phase("live"));
  app_->HandleGame("cs2", phase("gameover"));
  std::this_thread::sleep_for(150ms);
  app_->HandleGame("cs2", phase("live"));
  std::this_thread::sleep_for(150ms);
  const auto last = Clock::now();
  app_->HandleGame("cs2", phase("gameover"));
  ASSERT_FALSE(waitEvent("game_action", off, 10s).is_null());
  EXPECT_GE(Clock::now() - last, 3s);
  settle(tasks);
}

// A timer whose completion was queued when a newer phase cancelled it must
// not act, nor clear the newer timer.
TEST_F(AutomationTest, LateTimerOfAnEarlierGeneration) {
  rules("cs2", ruling("auto", 30, 30));
  start();
  app_->HandleGame("cs2", phase("live"));
  app_->HandleGame("cs2", phase("gameover"));
  const std::uint64_t first = testPeer::PendingGen(*app_, "cs2");
  app_->HandleGame("cs2", phase("live"));
  app_->HandleGame("cs2", phase("gameover"));
  const std::uint64_t second = testPeer::PendingGen(*app_, "cs2");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, first);
  testPeer::FireLate(*app_, "cs2", "gameover", first);
  EXPECT_TRUE(app_->Delay().On);
  EXPECT_EQ(testPeer::PendingGen(*app_, "cs2"), second);
  // The current one acts.
  testPeer::FireLate(*app_, "cs2", "gameover", second);
  EXPECT_FALSE(app_->Delay().On);
  EXPECT_EQ(testPeer::PendingGen(*app_, "cs2"), 0u);
}

TEST_F(AutomationTest, CloseDuringTheGrace) {
  rules("cs2", ruling("auto", 30, 1));
  start();
  const int tasks = app_->RunningTasks();
  app_->HandleGame("cs2", phase("live"));
  app_->HandleGame("cs2", phase("gameover"));
  EXPECT_EQ(app_->RunningTasks(), tasks + 1);
  app_->Close();
  settle(tasks);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(app_->Delay().On);
  EXPECT_TRUE(waitEvent("game_action", {{"action", "off"}}, 0ms).is_null());
  // A late off step finds the core closed.
  testPeer::FireLate(*app_, "cs2", "gameover", 0);
  EXPECT_TRUE(app_->Delay().On);
  std::weak_ptr<App> weak = app_;
  sub_.reset();
  app_.reset();
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
}

TEST_F(AutomationTest, ProcessChecks) {
  update([](config::Config& c) {
    c.automation.cs2.mode = "auto";
    c.automation.dota2.mode = "off";
    c.automation.lol.mode = "off";
  });
  start();
  EXPECT_EQ(scans_, 0);
  EXPECT_EQ(automation()["cs2"].contains("running"), false);
  EXPECT_EQ(scans_, 1);  // cs2 only: dota2 and lol are off
  // Cached for 5 s.
  for (int i = 0; i < 5; i++) automation();
  clock_.advance(4999ms);
  automation();
  EXPECT_EQ(scans_, 1);
  clock_.advance(1ms);
  automation();
  EXPECT_EQ(scans_, 2);

  // A process named cs2 runs: shown once the cache runs out.
  sysinfo::testing::Holder cs2("cs2", false);
  ownGame_ = cs2.pid;
  EXPECT_EQ(automation()["cs2"].contains("running"), false);
  clock_.advance(5s);
  EXPECT_EQ(automation()["cs2"]["running"], true);
  EXPECT_EQ(scans_, 3);

  // Not looked at while the game sends updates, again 45 s after the last.
  app_->HandleGame("cs2", phase("menu"));
  clock_.advance(10s);
  EXPECT_EQ(automation()["cs2"].contains("running"), false);
  clock_.advance(35s);
  EXPECT_EQ(automation()["cs2"]["running"], true);
  EXPECT_EQ(scans_, 4);

  // League of Legends has no process to look for; switched off, nothing is.
  update([](config::Config& c) {
    c.automation.cs2.mode = "off";
    c.automation.lol.mode = "hint";
  });
  clock_.advance(10s);
  const json a = automation();
  EXPECT_FALSE(a["lol"].contains("running"));
  EXPECT_FALSE(a["cs2"].contains("running"));
  EXPECT_EQ(scans_, 4);
  ownGame_ = 0;
  cs2.Stop();
}

// OBS's stream follows the match through the connector; the delay decision
// stands whatever OBS does.
TEST_F(AutomationTest, StreamControl) {
  struct Row {
    const char* name;
    bool streaming;
    relay::Error connectErr, statusErr, requestErr;
    std::vector<std::string> live, over;  // the calls after "live", then after "gameover"
    const char* log;
    const char* error;  // of the obs_error event; "" when none
    int stopped;        // "[Game] OBS stream stopped" lines after "gameover"
  };
  const relay::Error refused(obsws::ErrUnreachable, "OBS WebSocket server not reachable: connection refused");
  const relay::Error closed(obsws::ErrClosed);
  const Row rows[] = {
      {"not streaming", false, {}, {}, {}, {"Streaming", "StartStream", "Close"}, {"Streaming", "Close"},
       "[Game] OBS stream started", "", 1},
      {"streaming", true, {}, {}, {}, {"Streaming", "Close"}, {"Streaming", "StopStream", "Close"},
       "[Game] OBS stream stopped", "", 1},
      // A failed status goes on as not streaming for a start; a stop reports it.
      {"status fails", true, {}, closed, {}, {"Streaming", "StartStream", "Close"}, {"Streaming", "Close"},
       "[Game] OBS stream control: OBS closed the connection", "OBS closed the connection", 0},
      {"request fails", false, {}, {}, closed, {"Streaming", "StartStream", "Close"}, {"Streaming", "Close"},
       "[Game] OBS stream control: OBS closed the connection", "OBS closed the connection", 1},
      {"no connection", false, refused, {}, {}, {}, {},
       "[Game] OBS stream control unavailable: OBS WebSocket server not reachable: connection refused",
       "OBS WebSocket server not reachable: connection refused", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (app_) app_->Close();
    seen_.clear();
    {
      std::lock_guard lk(obs_.mu);
      obs_.streaming = row.streaming;
      obs_.connectErr = row.connectErr;
      obs_.statusErr = row.statusErr;
      obs_.requestErr = row.requestErr;
      obs_.calls.clear();
    }
    rules("cs2", [](config::GameRules& r) {
      r.mode = "auto";
      r.seconds = 30;
      r.offGraceSeconds = 0;
      r.streamStart = r.streamStop = true;
    });
    start();
    const int tasks = app_->RunningTasks();
    const int logs = count(row.log);
    app_->HandleGame("cs2", phase("live"));
    settle(tasks);
    EXPECT_TRUE(app_->Delay().On);
    EXPECT_EQ(obs_.Calls(), row.live);
    {
      std::lock_guard lk(obs_.mu);
      obs_.calls.clear();
    }
    const int stopped = count("[Game] OBS stream stopped");
    app_->HandleGame("cs2", phase("gameover"));
    settle(tasks);
    EXPECT_FALSE(app_->Delay().On);
    EXPECT_EQ(count("[Game] OBS stream stopped") - stopped, row.stopped);
    EXPECT_EQ(obs_.Calls(), row.over);
    EXPECT_TRUE(logged(row.log));
    if (*row.error) {
      EXPECT_FALSE(waitEvent("obs_error", {{"error", row.error}}, 2s).is_null());
    } else {
      EXPECT_TRUE(waitEvent("obs_error", {}, 0ms).is_null());
    }
    EXPECT_GT(count(row.log), logs);
    EXPECT_EQ(obs_.open, 0);
  }
}

TEST_F(AutomationTest, StreamControlWithOBSNotListening) {
  useOBS_ = false;
  // Without a connector the core dials the OBS WebSocket of the settings;
  // nothing listens there.
  update([](config::Config& c) {
    c.automation.obs.host = "127.0.0.1";
    c.automation.obs.port = 9;
    c.automation.obs.autoDetect = false;
  });
  rules("cs2", [](config::GameRules& r) {
    r.mode = "auto";
    r.seconds = 30;
    r.streamStart = true;
  });
  start();
  app_->HandleGame("cs2", phase("live"));
  const json failed = waitEvent("obs_error", {});
  ASSERT_FALSE(failed.is_null());
  EXPECT_TRUE(failed.value("error", "").starts_with("OBS WebSocket server not reachable")) << failed.dump();
  EXPECT_TRUE(logged("[Game] OBS stream control unavailable: OBS WebSocket server not reachable"));
  EXPECT_TRUE(app_->Delay().On);
  // Only a live phase in auto mode starts the stream.
  rules("cs2", [](config::GameRules& r) { r.onWarmup = "on"; });
  app_->HandleGame("cs2", phase("warmup"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("[Game] OBS stream control unavailable"), 1);
}

// Updates from several posters, grace timers firing and being cancelled,
// snapshots and a Close in the middle, all at once (for the thread
// sanitizer; the lock checker watches the order).
TEST_F(AutomationTest, Interleaved) {
  update([](config::Config& c) {
    for (auto* r : {&c.automation.cs2, &c.automation.dota2, &c.automation.lol}) {
      r->mode = "auto";
      r->seconds = 30;
      r->offGraceSeconds = 1;
      r->onlyOwnMatches = false;
    }
    c.automation.dota2.mode = "hint";
  });
  start();
  std::atomic<bool> run{true};
  std::vector<std::thread> load;
  const char* phases[] = {"live", "gameover", "menu", "warmup", "live", "gameover"};
  for (const char* game : {"cs2", "dota2", "lol", "cs2"}) {
    load.emplace_back([&, game] {
      for (int i = 0; run; ++i) {
        app_->HandleGame(game, phase(phases[i % std::size(phases)], i % 3 != 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 == 0 ? 300 : 5));
      }
    });
  }
  load.emplace_back([&] {
    while (run) {
      (void)ToJson(app_->Snapshot());
      clock_.advance(1s);
    }
  });
  load.emplace_back([&] {
    while (run) {
      (void)app_->ToggleDelay(SourceHotkey);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(2500ms);
  app_->Close();
  std::this_thread::sleep_for(300ms);
  run = false;
  for (auto& t : load) t.join();
  EXPECT_TRUE(WaitFor([&] { return app_->RunningTasks() == 0; }, 3s)) << app_->RunningTasks();
  for (const char* game : {"cs2", "dota2", "lol"}) EXPECT_EQ(automation()[game]["pendingOff"], false) << game;
}

class LoLTest : public AutomationTest {
 protected:
  static void SetUpTestSuite() { pki_ = new platform::testing::PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    AutomationTest::SetUp();
    ASSERT_TRUE(pki_->ok);
    lol_ = std::make_unique<lolwatch::testing::FakeLoL>(*pki_, 0);
    ASSERT_TRUE(lol_->Listening());
    auto inner = configure_;
    configure_ = [this, inner](Options& o) {
      inner(o);
      lolwatch::Poller p = lolwatch::New();
      p.BaseURL = lol_->BaseURL();
      p.Every = 100ms;
      p.Repeat = 1s;
      // A request ends with the poller, never by its own limit here.
      p.Client.Timeout = 60s;
      o.LoL = p;
    };
  }
  void TearDown() override {
    AutomationTest::TearDown();
    lol_.reset();
  }
  void mode(const char* m) {
    update([m](config::Config& c) {
      c.automation.lol.mode = m;
      c.automation.lol.offGraceSeconds = 0;
    });
  }

  static platform::testing::PKI* pki_;
  std::unique_ptr<lolwatch::testing::FakeLoL> lol_;
};

platform::testing::PKI* LoLTest::pki_ = nullptr;

TEST_F(LoLTest, PollerFollowsTheMode) {
  start();
  const int tasks = app_->RunningTasks();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lol_->Requests(), 0);

  mode("hint");
  EXPECT_EQ(app_->RunningTasks(), tasks + 1);
  EXPECT_TRUE(WaitFor([&] { return automation()["lol"]["game"]["phase"] == "menu"; }));
  EXPECT_EQ(automation()["lol"]["connected"], true);

  // A match: reported through HandleGame, which suggests the delay.
  lol_->Set("/gamestats", {200, R"({"gameMode":"ARAM","mapName":"Map12","gameTime":3})"});
  lol_->Set("/activeplayername", {200, R"("Someone")"});
  ASSERT_FALSE(waitEvent("game_hint", {{"game", "lol"}, {"action", "on"}, {"phase", "live"}}).is_null());
  const json g = automation()["lol"];
  EXPECT_EQ(g["game"]["map"], "Map12");
  EXPECT_EQ(g["game"]["player"], "Someone");
  EXPECT_EQ(g["hint"], "on");

  // Another mode keeps the running poller.
  mode("auto");
  EXPECT_EQ(app_->RunningTasks(), tasks + 1);
  lol_->Set("/eventdata", {200, R"({"Events":[{"EventName":"GameEnd"}]})"});
  EXPECT_TRUE(WaitFor([&] { return automation()["lol"]["game"]["phase"] == "gameover"; }));

  // Off stops it: no request from then on.
  mode("off");
  settle(tasks);
  // A request sent just before the poller ended may still be on its way in.
  EXPECT_TRUE(WaitFor([&] { return lol_->Serving() == 0; }));
  const int requests = lol_->Requests();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lol_->Requests(), requests);
  // Each request had a connection of its own; "off" may have cut one
  // before its request went out.
  EXPECT_GE(lol_->Connections(), lol_->Requests());
  EXPECT_LE(lol_->Connections(), lol_->Requests() + 1);
}

TEST_F(LoLTest, CloseStopsThePoller) {
  mode("auto");
  start();
  EXPECT_TRUE(WaitFor([&] { return lol_->Requests() > 0; }));
  // A request in flight when the core closes: the stand-in holds it.
  lol_->Stall(true);
  EXPECT_TRUE(WaitFor([&] { return lol_->Held() > 0; }));
  app_->Close();
  // The input and the poller end at once, the request with them.
  EXPECT_TRUE(WaitFor([&] { return app_->RunningTasks() == 0; }, 10s));
  const int requests = lol_->Requests();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lol_->Requests(), requests);
  // A closed core starts no poller.
  mode("hint");
  EXPECT_EQ(app_->RunningTasks(), 0);
}

}  // namespace
}  // namespace core
