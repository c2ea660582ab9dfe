// Publish handling and ingest sessions against real sockets: encoders
// publish into the core's RTMP input, the core forwards to a destination
// server inside the test.
#include "core/testing/core.h"
#include "platform/platform.h"

#include <cstdlib>
#include <future>
#include <sstream>

namespace core {
namespace {

using namespace core::testing;

TEST(ServerFor, RouteServerTwitchIngestOrPreset) {
  struct Case {
    const char* platform;
    std::string server, twitchIngest, want;
  };
  const std::vector<Case> cases = {
      {"custom", "rtmp://own/app", "", "rtmp://own/app"},
      {"twitch", "", "auto", std::string(platform::TwitchGlobalIngest)},
      {"twitch", "", "", std::string(platform::TwitchGlobalIngest)},
      {"twitch", "", "rtmps://ingest.example/app", "rtmps://ingest.example/app"},
      {"youtube", "", "", platform::Find("youtube")->DefaultServer},
      {"youtube", "rtmp://own/app", "", "rtmp://own/app"},
      {"kick", "", "", ""},
      {"tiktok", "", "", ""},
      {"custom", "", "", ""},
      {"nosuch", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.server);
    config::Config cfg = config::Default();
    cfg.twitch.ingest = c.twitchIngest;
    config::Route r;
    r.platform = c.platform;
    r.server = c.server;
    EXPECT_EQ(ServerFor(cfg, r), c.want);
  }
}

TEST(FormatDuration, GoStyle) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(45s), "45s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(1h + 5s), "1h0m5s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
}

// Every refusal answers the encoder with its reason, closes the connection
// and goes out as an event; nothing starts.
TEST_F(CoreTest, RefusedPublishes) {
  Dest dest;
  // Routes without a server can only come from a settings file edited by
  // hand: updates refuse them.
  reopen([&](config::Config& c) {
    route(c, "youtube").enabled = false;
    c.routes->push_back({"kk", "Kick", "kick", true, "", false});
    c.routes->push_back({"tt", "TikTok", "tiktok", true, "", false});
    c.routes->push_back({"own", "Own", "custom", true, "", false});
  });
  start();
  const int tasks = app_->RunningTasks();
  struct Case {
    std::string app, key, wantReason;
  };
  const std::vector<Case> cases = {
      {"nowhere", "k", "unknown_route"}, {"youtube", "k", "route_disabled"}, {"live", "", "no_key"},
      {"kk", "k", "no_server"},          {"tt", "k", "no_server"},          {"own", "k", "no_server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    {
      Encoder enc(port());
      const auto t0 = Clock::now();
      auto [code, reason] = enc.Publish(c.app, c.key);
      EXPECT_EQ(code, "NetStream.Publish.Failed");
      EXPECT_EQ(reason, c.wantReason);
      EXPECT_TRUE(enc.Socket().WaitClosed(3s));
      EXPECT_LT(Clock::now() - t0, common::testing::Scaled(3s));
    }
    EXPECT_FALSE(waitEvent("publish_rejected", {{"path", c.app}, {"reason", c.wantReason}}).is_null());
    const std::string cmd = "ffmpeg -v quiet -re -f lavfi -i testsrc2=size=160x120:rate=10 -t 10 -c:v libx264 -f flv "
                            "rtmp://127.0.0.1:" + std::to_string(port()) + "/" + c.app + (c.key.empty() ? "" : "/" + c.key) +
                            " </dev/null";
    const auto t0 = Clock::now();
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_LT(Clock::now() - t0, 5s);
  }
  EXPECT_EQ(dest.Count(), 0u);
  EXPECT_TRUE(WaitFor([&] { return app_->RunningTasks() == tasks; }));
}

// A client that publishes again and again to no route, under a huge name
// with line breaks, escape sequences and bytes that are not UTF-8, makes
// one short log line per interval; the next one counts the others.
TEST_F(CoreTest, RepeatedRefusalsMakeOneShortLine) {
  std::atomic<std::int64_t> seconds{0};
  configure_ = [&](Options& o) {
    o.Clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); };
  };
  start();
  const std::string app = "x\n2026-03-02 [Delay] fake line\x1b[2J\xff" + std::string(30000, 'a');
  auto refuse = [&] {
    Encoder enc(port());
    EXPECT_EQ(enc.Publish(app, "k").second, "unknown_route");
  };
  for (int i = 0; i < 20; ++i) refuse();
  seconds += RefusalLogInterval.count();
  refuse();

  std::vector<std::string> lines;
  std::istringstream in(appLog());
  for (std::string line; std::getline(in, line);) {
    if (line.find("rejected publish") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << appLog().substr(0, 2000);
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 400u) << line;
    EXPECT_NE(line.find("[Ingest] rejected publish to /x\\x0a2026-03-02 [delay] fake line\\x1b[2j\\xffaaa"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("aaa...[+"), std::string::npos) << line;
  }
  EXPECT_TRUE(lines[0].ends_with(": unknown_route")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": unknown_route (19 more like it since the last such line)")) << lines[1];

  // The event each refusal sends to the pages carries the same bounded name.
  const auto ev = waitEvent("publish_rejected", {{"reason", "unknown_route"}});
  ASSERT_FALSE(ev.is_null());
  const std::string path = ev["path"];
  EXPECT_LT(path.size(), 400u);
  EXPECT_TRUE(path.starts_with("x\\x0a2026-03-02")) << path;
}

// "live", "app" or no name feed the preferred enabled route: the first
// Twitch route, else the first route of the list.
TEST_F(CoreTest, LiveFeedsThePreferredRoute) {
  Dest dest;
  struct Case {
    const char* name;
    std::vector<config::Route> routes;
    std::string want;
  };
  auto r = [&](const char* id, const char* platform, bool on) {
    return config::Route{id, id, platform, on, dest.Server(), false};
  };
  const std::vector<Case> cases = {
      {"twitch third wins", {r("yt1", "youtube", true), r("kk", "kick", true), r("tw", "twitch", true)}, "tw"},
      {"first twitch", {r("tw2", "twitch", true), r("tw1", "twitch", true)}, "tw2"},
      {"twitch off: first youtube", {r("tw", "twitch", false), r("yt1", "youtube", true), r("yt2", "youtube", true)}, "yt1"},
      {"mixed platforms: the first", {r("zz", "kick", true), r("aa", "youtube", true)}, "zz"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update([&](config::Config& cfg) { cfg.routes = c.routes; });
    for (const char* name : {"live", "app"}) {
      seen_.clear();
      Encoder enc(port());
      EXPECT_EQ(enc.Publish(name, "k").first, "NetStream.Publish.Start");
      EXPECT_FALSE(waitEvent("source_connected", {{"route", c.want}}).is_null()) << name;
    }
  }
  update([&](config::Config& cfg) { cfg.routes = std::vector<config::Route>{r("aa", "youtube", false)}; });
  Encoder enc(port());
  EXPECT_EQ(enc.Publish("live", "k").second, "unknown_route");
}

// A publish without a key uses the fallback key; the destination gets the
// stream under it, and the key shows in no log.
TEST_F(CoreTest, ForwardsUnderTheFallbackKeyWithoutShowingIt) {
  Dest dest;
  useOnly({"twitch"}, dest.Server());
  const std::string key = "live_123456789_secretpart?bandwidthtest=true";
  start(key);
  Encoder enc(port());
  ASSERT_EQ(enc.Publish("live", "").first, "NetStream.Publish.Start");
  enc.Start();
  ASSERT_TRUE(WaitFor([&] { return dest.Count() == 1 && dest.Publishes()[0].video >= 25; }));
  EXPECT_EQ(dest.Publishes()[0].app, "dest");
  EXPECT_EQ(dest.Publishes()[0].key, key);
  enc.Close();
  ASSERT_TRUE(WaitFor([&] { return dest.Publishes()[0].done; }));
  ASSERT_TRUE(logged("OBS disconnected (session 1)"));
  EXPECT_TRUE(WaitFor([&] { return openSessionLogs() == 0; }));
  std::string all = appLog();
  for (const auto& f : logs_->List()) all += common::testing::ReadFile(dir_ / "logs" / f.Name.c_str());
  EXPECT_NE(all.find("destination rtmp://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(all.find("secretpart"), std::string::npos);
}

// A second encoder on a streaming route replaces the first; disabling or
// removing the route disconnects its encoder and refuses the next publish.
TEST_F(CoreTest, ReplaceDisableRemove) {
  Dest dest;
  useOnly({"twitch", "youtube"}, dest.Server());
  start();
  Encoder first(port());
  ASSERT_EQ(first.Publish("twitch", "k").first, "NetStream.Publish.Start");
  first.Start();
  ASSERT_TRUE(WaitFor([&] { return dest.Count() == 1; }));
  Encoder second(port());
  ASSERT_EQ(second.Publish("twitch", "k").first, "NetStream.Publish.Start");
  second.Start();
  EXPECT_TRUE(first.Socket().WaitClosed(3s));
  EXPECT_TRUE(logged("replaces the running one"));
  EXPECT_TRUE(logged("(session 2)"));
  EXPECT_TRUE(WaitFor([&] { return dest.Count() == 2 && dest.Publishes()[0].done && !dest.Publishes()[1].done; }));

  Encoder yt(port());
  ASSERT_EQ(yt.Publish("youtube", "k").first, "NetStream.Publish.Start");
  yt.Start();
  update([](config::Config& c) { route(c, "twitch").enabled = false; });
  EXPECT_TRUE(second.Socket().WaitClosed(3s));
  update([](config::Config& c) { c.routes->erase(c.routes->begin() + 1); });  // youtube
  EXPECT_TRUE(yt.Socket().WaitClosed(3s));
  EXPECT_TRUE(WaitFor([&] {
    auto p = dest.Publishes();
    return std::all_of(p.begin(), p.end(), [](const Dest::Publish& x) { return x.done; });
  }));
  Encoder again(port());
  EXPECT_EQ(again.Publish("twitch", "k").second, "route_disabled");
  Encoder gone(port());
  EXPECT_EQ(gone.Publish("youtube", "k").second, "unknown_route");
  EXPECT_EQ(app_->Routes().size(), 3u);
}

// When the encoder stops: a delayed session drains when drainOnStop is on,
// stops at once when it is off; a live one sends what is left and ends.
TEST_F(CoreTest, SessionEnd) {
  struct Case {
    const char* name;
    int delay;  // 0: off
    bool drain;
    std::chrono::milliseconds minTail, maxTail;  // destination end after the encoder's
  };
  const std::vector<Case> cases = {
      {"drains", 2, true, 1500ms, 3500ms},
      {"stops", 2, false, 0ms, 1500ms},
      {"live flush", 0, true, 0ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dest dest;
    useOnly({"twitch"}, dest.Server());
    update([&](config::Config& cfg) {
      cfg.delay.drainOnStop = c.drain;
      route(cfg, "twitch").followDelay = true;
    });
    start();
    if (c.delay > 0) {
      ASSERT_FALSE(app_->EnableDelay(c.delay, SourceUser));
    }
    Encoder enc(port());
    ASSERT_EQ(enc.Publish("twitch", "k").first, "NetStream.Publish.Start");
    enc.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay * 1000 + 2000));
    const auto stopped = Clock::now();
    enc.Close();
    ASSERT_TRUE(WaitFor([&] { return dest.Count() == 1 && dest.Publishes()[0].done; }, 8s));
    const auto p = dest.Publishes()[0];
    EXPECT_GE(p.ended - stopped, c.minTail);
    EXPECT_LE(p.ended - stopped, common::testing::Scaled(c.maxTail));
    if (!c.drain && c.delay > 0) {
      // What reached the destination tells a stop from a drain however
      // busy the machine is: the delayed footage never went out.
      EXPECT_LE(p.video, enc.Sent() - (c.delay - 1) * 25);
    }
    if (c.drain && c.delay > 0) {
      EXPECT_TRUE(logged("[Ingest:twitch] OBS stopped - sending the remaining 2s of delayed footage"));
      EXPECT_GE(p.video, enc.Sent() - 2);
    }
    if (c.delay == 0) {
      EXPECT_GE(p.video, enc.Sent() - 2);
    }
    EXPECT_TRUE(WaitFor([&] { return openSessionLogs() == 0; }));
    app_->Close();
    app_.reset();
  }
}

// An encoder that comes back while a recovery is armed continues the
// draining session: one destination publish, the delay shortened by the
// outage once, however many routes come back.
TEST_F(CoreTest, ReattachContinuesTheTail) {
  Dest dest;
  useOnly({"twitch", "youtube"}, dest.Server());
  update([](config::Config& c) {
    c.delay.drainOnStop = true;
    c.automation.recover.mode = "hint";
    for (auto& r : *c.routes) r.followDelay = true;
  });
  start();
  // The encoders must be back before the footage runs out: a slow machine
  // gets a longer delay.
  const int delay = ScaledDelay(5s);
  ASSERT_FALSE(app_->EnableDelay(delay, SourceUser));
  std::vector<std::unique_ptr<Encoder>> encs;
  for (const char* id : {"twitch", "youtube"}) {
    encs.push_back(std::make_unique<Encoder>(port()));
    ASSERT_EQ(encs.back()->Publish(id, "k").first, "NetStream.Publish.Start");
    encs.back()->Start();
  }
  ASSERT_TRUE(WaitFor([&] { return dest.Count() == 2; }, 10s));
  std::this_thread::sleep_for(2s);
  for (auto& e : encs) e->Close();
  ASSERT_TRUE(WaitFor([&] { return app_->Recovery().has_value(); }));
  // No OBS process: the first step finds it gone.
  EXPECT_TRUE(WaitFor([&] {
    auto r = app_->Recovery();
    return r && r->Stage == "waiting";
  }));
  EXPECT_TRUE(logged("[Recover:twitch] source gone, " + std::to_string(delay) +
                     "s of footage left to play - watching OBS (hint)"));
  std::this_thread::sleep_for(2200ms);
  encs.clear();
  for (const char* id : {"twitch", "youtube"}) {
    encs.push_back(std::make_unique<Encoder>(port()));
    ASSERT_EQ(encs.back()->Publish(id, "k").first, "NetStream.Publish.Start");
    encs.back()->Start(1000);
  }
  // The encoders come back one after the other; on a slow machine their
  // outages can round to different whole seconds, and the delay follows
  // the longer one.
  int longest = 0;
  for (const char* id : {"twitch", "youtube"}) {
    auto ev = waitEvent("recovered", {{"route", id}});
    ASSERT_FALSE(ev.is_null()) << id;
    EXPECT_EQ(ev["gapMs"].get<int>() % 1000, 0);
    EXPECT_GE(ev["gapMs"].get<int>(), 2000);
    longest = std::max(longest, ev["gapMs"].get<int>());
  }
  EXPECT_EQ(app_->Delay().Seconds, delay - longest / 1000);
  EXPECT_FALSE(app_->Recovery().has_value());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(dest.Count(), 2u);
  for (const auto& p : dest.Publishes()) {
    EXPECT_FALSE(p.done);
  }

  // Another key is another destination: a fresh session, the tail stops.
  for (auto& e : encs) e->Close();
  ASSERT_TRUE(WaitFor([&] { return app_->Recovery().has_value(); }));
  Encoder other(port());
  ASSERT_EQ(other.Publish("twitch", "other").first, "NetStream.Publish.Start");
  other.Start();
  EXPECT_TRUE(logged("(session 2)"));
  EXPECT_FALSE(waitEvent("recover_ended", {{"route", "twitch"}, {"reason", "taken over"}}).is_null());
  EXPECT_TRUE(WaitFor([&] { return dest.Count() == 3 && dest.Publishes()[0].done; }));
  EXPECT_EQ(dest.Publishes()[2].key, "other");
  // The other route's recovery runs out with its footage.
  EXPECT_FALSE(
      waitEvent("recover_ended", {{"route", "youtube"}, {"reason", "the delayed footage ran out"}}, 8s + std::chrono::seconds(delay))
          .is_null());
}

// The State is read from another thread all the while an encoder leaves
// and comes back to continue its route's tail; afterwards it shows the
// returning connection, and the returning encoder's timestamps starting
// again at 0 are no timestamp fault.
TEST_F(CoreTest, StateDuringReattach) {
  Dest dest;
  useOnly({"twitch"}, dest.Server());
  update([](config::Config& c) {
    c.delay.drainOnStop = true;
    c.automation.recover.mode = "hint";
    route(c, "twitch").followDelay = true;
  });
  start();
  // The encoder must be back before the footage runs out.
  ASSERT_FALSE(app_->EnableDelay(ScaledDelay(5s), SourceUser));
  std::atomic<bool> reading{true};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (reading) {
      common::WriteJSON(ToJson(app_->Snapshot()), -1);
      ++reads;
    }
  });
  auto enc = std::make_unique<Encoder>(port());
  ASSERT_EQ(enc->Publish("twitch", "k").first, "NetStream.Publish.Start");
  enc->Start();
  ASSERT_TRUE(WaitFor([&] { return dest.Count() == 1; }, 10s));
  std::this_thread::sleep_for(2s);
  enc->Close();
  ASSERT_TRUE(WaitFor([&] { return app_->Recovery().has_value(); }));
  enc.reset();
  Encoder back(port());
  ASSERT_EQ(back.Publish("twitch", "k").first, "NetStream.Publish.Start");
  back.Start(1000);
  ASSERT_FALSE(waitEvent("recovered", {{"route", "twitch"}}).is_null());
  std::this_thread::sleep_for(300ms);
  const int before = reads;
  EXPECT_TRUE(WaitFor([&] { return reads > before + 2; }));
  reading = false;
  reader.join();

  const auto st = ToJson(app_->Snapshot());
  const auto& tw = st["routes"][0];
  ASSERT_EQ(tw["id"], "twitch");
  EXPECT_EQ(tw["source"]["remote"], "127.0.0.1:" + std::to_string(back.Socket().LocalPort()));
  EXPECT_EQ(tw["source"]["media"]["timestampGlitches"], 0);
  for (const auto& issue : tw["issues"]) EXPECT_NE(issue["code"], "timestamps");
  EXPECT_EQ(dest.Count(), 1u);
}

// A live session whose destination is down when its encoder leaves: its
// publisher shows in the State while it runs, a cut stops it, and without
// one it ends by itself once its footage is overdue. Either way it leaves
// no task, and a destination that comes back gets nothing stale.
TEST_F(CoreTest, LiveTailWithTheDestinationDown) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "overdue");
    int destPort = 0;
    {
      Dest gone;
      destPort = gone.Port();
    }
    useOnly({"twitch"}, "rtmp://127.0.0.1:" + std::to_string(destPort) + "/dest");
    start();
    const int tasks = app_->RunningTasks();
    {
      Encoder enc(port());
      ASSERT_EQ(enc.Publish("twitch", "k").first, "NetStream.Publish.Start");
      enc.Start();
      std::this_thread::sleep_for(3s);
      enc.Close();
      ASSERT_TRUE(WaitFor([&] { return !app_->Snapshot().Streaming; }));
    }
    const auto st = ToJson(app_->Snapshot());
    EXPECT_TRUE(st["routes"][0].contains("output")) << common::WriteJSON(st["routes"][0], -1);
    if (cut) app_->CutStream();
    EXPECT_TRUE(WaitFor([&] { return app_->RunningTasks() == tasks; }, 20s)) << app_->RunningTasks() << " vs " << tasks;
    Dest back(destPort);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(back.Count(), 0u);
    EXPECT_FALSE(ToJson(app_->Snapshot())["routes"][0].contains("output"));
    EXPECT_TRUE(WaitFor([&] { return openSessionLogs() == 0; }));
    app_->Close();
    app_.reset();
  }
}

// Two settings changes at once whose notifications reach the core in the
// reverse order: the core still ends on the newest settings, so a route
// disabled last refuses the next publish.
TEST_F(CoreTest, SettingsNotifiedOutOfOrder) {
  Dest dest;
  useOnly({"twitch"}, dest.Server());
  // Subscribed before the core: holds the first change's notification
  // back until the second change is through.
  std::atomic<bool> hold{false}, held{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  store_->Subscribe([&hold, &held, released](config::Config, config::Config) {
    if (!hold.exchange(false)) return;
    held = true;
    released.wait();
  });
  start();
  hold = true;
  std::thread first([&] { update([](config::Config& c) { route(c, "youtube").enabled = true; }); });
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  update([](config::Config& c) { route(c, "youtube").enabled = false; });
  release.set_value();
  first.join();

  config::Config saved = store_->Get();
  EXPECT_FALSE(route(saved, "youtube").enabled);
  for (const auto& r : app_->Routes()) {
    EXPECT_EQ(r.Cfg.enabled, r.Cfg.id == "twitch") << r.Cfg.id;
  }
  Encoder enc(port());
  EXPECT_EQ(enc.Publish("youtube", "k").second, "route_disabled");
  EXPECT_EQ(dest.Count(), 0u);
}

// A route removed while its delayed stream runs stops sending at once
// instead of draining to a destination nobody can see any more: the
// destination's publish ends well before the delay's tail would have.
TEST_F(CoreTest, RemovedRouteDoesNotDrain) {
  Dest dest;
  useOnly({"twitch"}, dest.Server());
  update([](config::Config& c) {
    c.delay.drainOnStop = true;
    route(c, "twitch").followDelay = true;
  });
  start();
  ASSERT_FALSE(app_->EnableDelay(10, SourceUser));
  Encoder enc(port());
  ASSERT_EQ(enc.Publish("twitch", "k").first, "NetStream.Publish.Start");
  enc.Start();
  ASSERT_TRUE(WaitFor([&] { return dest.Count() == 1; }, 20s));
  update([](config::Config& c) { c.routes->erase(c.routes->begin()); });
  const auto removed = Clock::now();
  EXPECT_TRUE(enc.Socket().WaitClosed(10s));
  ASSERT_TRUE(WaitFor([&] { return dest.Publishes()[0].done; }));
  EXPECT_LT(dest.Publishes()[0].ended - removed, 5s);
  EXPECT_TRUE(WaitFor([&] { return openSessionLogs() == 0; }));
}

// Broken encoders end their session cleanly: nothing leaks.
TEST_F(CoreTest, BrokenEncodersEndCleanly) {
  Dest dest;
  useOnly({"twitch"}, dest.Server());
  start();
  const int tasks = app_->RunningTasks();
  struct Case {
    const char* name;
    Bytes tail;
  };
  Bytes half;
  {
    ClientBytes c;
    c.Tag(9, 0, Bytes(4000, 0x17));
    half = c.Take();
    half.resize(half.size() / 2);
  }
  const std::vector<Case> cases = {
      {"killed mid-tag", half},
      {"garbage", Bytes(5000, 0xC7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc(port());
    ASSERT_EQ(enc.Publish("twitch", "k").first, "NetStream.Publish.Start");
    enc.Start();
    std::this_thread::sleep_for(500ms);
    enc.Stop();
    enc.Raw(c.tail);
    enc.Close();
    EXPECT_TRUE(enc.Socket().WaitClosed(20s));
  }
  EXPECT_TRUE(WaitFor([&] { return openSessionLogs() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return app_->RunningTasks() == tasks; }, 5s)) << app_->RunningTasks() << " vs " << tasks;
}

// A publish during a cut starts no publisher; its log still closes.
TEST_F(CoreTest, PublishDuringCut) {
  Dest dest;
  useOnly({"twitch"}, dest.Server());
  start();
  app_->CutStream();
  Encoder enc(port());
  ASSERT_EQ(enc.Publish("twitch", "k").first, "NetStream.Publish.Start");
  enc.Start();
  ASSERT_TRUE(logged("(session 1)"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(dest.Count(), 0u);
  EXPECT_EQ(openSessionLogs(), 1);
  enc.Close();
  EXPECT_TRUE(WaitFor([&] { return openSessionLogs() == 0; }));
}

}  // namespace
}  // namespace core
