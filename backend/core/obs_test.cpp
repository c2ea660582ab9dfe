// The OBS setup assistant against FakeOBS (OBS running) and fixture trees
// of OBS's settings files (OBS closed). Which of the two applies is the
// test's process check; the settings folder is the test's own.
#include "core/testing/obs.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::testing {
namespace {

asio::awaitable<relay::Error> errorOf(asio::awaitable<std::pair<OBSStatus, relay::Error>> op) {
  auto [st, err] = co_await std::move(op);
  co_return err;
}

// after starts op once d has passed.
asio::awaitable<relay::Error> after(std::chrono::milliseconds d, asio::awaitable<relay::Error> op) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return co_await std::move(op);
}

// The service a fresh OBS has, and one a user typed in.
const obsws::StreamService kTwitch{"rtmp_common", json{{"server", "auto"}, {"service", "Twitch"}, {"key", "live_1"}}};
const obsws::StreamService kCustom{"rtmp_custom", json{{"server", "rtmp://live.example/app"}, {"key", "k"}}};

TEST_F(OBSTest, ApplyRewritesTheService) {
  struct Case {
    const char* name;
    obsws::StreamService before;
    bool keepOldServer = false;
    std::vector<nlohmann::json> sets;  // each SetStreamServiceSettings' data
  } cases[] = {
      {"a listed service keeps its type", kTwitch, false,
       {{{"streamServiceType", "rtmp_common"},
         {"streamServiceSettings",
          {{"key", "live_1"}, {"server", kLocal}, {"service", "Twitch"}, {"using_custom_server", true}}}}}},
      {"use_auth true stays", {"rtmp_custom", json{{"server", "rtmp://x/app"}, {"use_auth", true}}}, false,
       {{{"streamServiceType", "rtmp_custom"}, {"streamServiceSettings", {{"server", kLocal}, {"use_auth", true}}}}}},
      {"no use_auth gains false", kCustom, false,
       {{{"streamServiceType", "rtmp_custom"},
         {"streamServiceSettings", {{"key", "k"}, {"server", kLocal}, {"use_auth", false}}}}}},
      {"another type becomes custom", {"whip_custom", json{{"server", "https://x/whip"}}}, false,
       {{{"streamServiceType", "rtmp_custom"}, {"streamServiceSettings", {{"server", kLocal}, {"use_auth", false}}}}}},
      // OBS ignores the first write: the second is a custom server built
      // from the settings as they were.
      {"OBS keeps the old server", kTwitch, true,
       {{{"streamServiceType", "rtmp_common"},
         {"streamServiceSettings",
          {{"key", "live_1"}, {"server", kLocal}, {"service", "Twitch"}, {"using_custom_server", true}}}},
        {{"streamServiceType", "rtmp_custom"},
         {"streamServiceSettings", {{"key", "live_1"}, {"server", kLocal}, {"service", "Twitch"}, {"use_auth", false}}}}}},
  };
  running_ = true;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearBackup();
    obs_.Update([&](obsws::testing::FakeState& s) { s.Service = c.before; });
    obs_.SetFaults({.KeepOldServerOnce = c.keepOldServer});
    const std::size_t seen = obs_.Requests().size();
    auto [st, err] = apply(setup(true, false));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(requestData("SetStreamServiceSettings", seen), c.sets);
    EXPECT_TRUE(backupIs(c.before));
    EXPECT_EQ(st.Mode, "websocket");
    EXPECT_TRUE(st.Connected);
    EXPECT_EQ(st.Server, kLocal);
    EXPECT_TRUE(st.PointsToZentu);
    EXPECT_TRUE(st.HasBackup);
  }
}

// A second apply finds the local URL in place; another route of ours is
// rewritten without a backup, so the user's service stays the saved one.
TEST_F(OBSTest, ApplyKeepsTheFirstBackup) {
  running_ = true;
  update([](config::Config& c) {
    c.network.lan = true;
    c.network.bindAddress = "::1";
  });
  start();
  const std::string local = LocalURL(store_->Get(), "twitch");
  ASSERT_EQ(local, "rtmp://[::1]:1935/twitch");
  // The State shows the same address.
  for (const auto& r : app_->Snapshot().Routes) {
    if (r.Cfg.id == "twitch") {
      EXPECT_EQ(ToJson(r).value("localUrl", ""), local);
    }
  }
  obs_.Update([&](obsws::testing::FakeState& s) { s.Service = kCustom; });
  ASSERT_FALSE(apply(setup(true, false, "twitch")).second);
  const std::size_t seen = obs_.Requests().size();
  ASSERT_FALSE(apply(setup(true, false, "twitch")).second);
  EXPECT_TRUE(requestData("SetStreamServiceSettings", seen).empty());
  EXPECT_TRUE(backupIs(kCustom));

  for (const std::string other : {"rtmp://127.0.0.1:1935/youtube", "rtmp://[::1]:1935/youtube"}) {
    SCOPED_TRACE(other);
    obs_.Update([&](obsws::testing::FakeState& s) { s.Service = {"rtmp_custom", json{{"server", other}}}; });
    ASSERT_FALSE(apply(setup(true, false, "twitch")).second);
    EXPECT_EQ(obsws::ServiceServer(obs_.State().Service), local);
    EXPECT_TRUE(backupIs(kCustom));
  }
}

TEST_F(OBSTest, ApplyRefusals) {
  running_ = true;
  start();
  // Live: the service is not touched.
  obs_.Update([](obsws::testing::FakeState& s) { s.Streaming = true; });
  auto [st, err] = apply(setup(true, false));
  EXPECT_TRUE(err.Is(ErrOBSStreaming)) << err.Message();
  EXPECT_EQ(err.Message(), "obs_streaming");
  EXPECT_EQ(st.Mode, "");
  EXPECT_EQ(obsws::ServiceServer(obs_.State().Service), "auto");
  EXPECT_TRUE(store_->Get().automation.obs.backup.is_null());

  // OBS goes away between the backup and the rewrite: the backup stays.
  obs_.Update([](obsws::testing::FakeState& s) { s.Streaming = false; });
  obs_.SetFaults({.Delay = {{"SetStreamServiceSettings", 3s}}});
  auto pending = spawn(app_->OBSApply(ctx(), setup(true, false)));
  ASSERT_TRUE(waitRequest("SetStreamServiceSettings"));
  obs_.Crash();
  auto [st2, err2] = pending.get();
  // Mostly ErrClosed; the client sometimes reports the aborted read instead.
  EXPECT_TRUE(err2);
  EXPECT_EQ(st2.Mode, "");
  EXPECT_TRUE(backupIs(obsws::testing::FakeState{}.Service));
  ASSERT_TRUE(obs_.Restart());
  obs_.SetFaults({});

  // Wrong password and nobody listening map to their codes.
  update([](config::Config& c) { c.automation.obs.password = "wrong"; });
  EXPECT_EQ(apply(setup(true, false)).second.Message(), "obs_auth_failed");
  update([](config::Config& c) { c.automation.obs.port = 1; });
  EXPECT_EQ(apply(setup(true, false)).second.Message(), "obs_unreachable");
}

TEST_F(OBSTest, ApplyAddsTheOverlayOnce) {
  running_ = true;
  start();
  const std::string overlay = "http://127.0.0.1:" + std::to_string(store_->Get().network.httpPort) + "/overlay";
  obs_.Update([](obsws::testing::FakeState& s) {
    s.Scenes = {"Scene", "Game"};
    s.Scene = "Game";
    s.Inputs = {{"ZentuDelay Overlay", "browser_source", json{{"url", "https://example.com/chat"}}, "Scene"}};
  });
  auto [st, err] = apply(setup(false, true));
  ASSERT_FALSE(err) << err.Message();
  const auto created = requestData("CreateInput", 0);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["sceneName"], "Game");
  EXPECT_EQ(created[0]["inputName"], "ZentuDelay Overlay 2");
  EXPECT_EQ(created[0]["inputKind"], "browser_source");
  EXPECT_EQ(created[0]["inputSettings"]["url"], overlay);
  EXPECT_EQ(created[0]["inputSettings"]["width"], 1920);
  EXPECT_EQ(created[0]["inputSettings"]["height"], 1080);
  EXPECT_TRUE(st.OverlayPresent);
  EXPECT_TRUE(requestData("SetStreamServiceSettings", 0).empty());

  // A source showing the overlay on our port, whatever its name and host.
  // The address is read before the fake's lock is taken: the settings'
  // lock is never taken inside it.
  const std::string url = "http://localhost:" + std::to_string(store_->Get().network.httpPort) + "/overlay?x=1";
  obs_.Update([&](obsws::testing::FakeState& s) { s.Inputs = {{"Alerts", "browser_source", json{{"url", url}}}}; });
  const std::size_t seen = obs_.Requests().size();
  ASSERT_FALSE(apply(setup(false, true)).second);
  EXPECT_TRUE(requestData("CreateInput", seen).empty());

  // A failed creation is the request's own error.
  obs_.Update([](obsws::testing::FakeState& s) { s.Inputs.clear(); });
  obs_.SetFaults({.NoBrowserSource = true});
  auto failed = apply(setup(false, true)).second;
  EXPECT_EQ(obsws::RequestCode(failed), 605) << failed.Message();
  EXPECT_TRUE(failed.Message().starts_with("OBS CreateInput failed (605): ")) << failed.Message();
}

TEST_F(OBSTest, ApplyToTheFiles) {
  start();
  const std::string kService = R"({"settings":{"key":"k","server":"rtmp://live.example/app"},"type":"rtmp_custom"})";
  profile({{"service.json", kService}});
  // The overlay needs OBS running: nothing is written, not even the server.
  auto [st, err] = apply(setup(true, true));
  EXPECT_EQ(err.Message(), "obs_closed_overlay");
  EXPECT_EQ(profileFile("service.json"), kService);
  EXPECT_FALSE(fs::exists(profilePath() / "service.json.zentu-backup"));
  EXPECT_TRUE(store_->Get().automation.obs.backup.is_null());

  auto [st2, err2] = apply(setup(true, false, "youtube"));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(st2.Mode, "files");
  EXPECT_EQ(st2.Server, "rtmp://127.0.0.1:1935/youtube");
  EXPECT_TRUE(st2.PointsToZentu);
  EXPECT_EQ(json::parse(profileFile("service.json")),
            json::parse(R"({"settings":{"key":"k","server":"rtmp://127.0.0.1:1935/youtube","use_auth":false},
                            "type":"rtmp_custom"})"));
  EXPECT_TRUE(backupIs(kCustom));
  // Pointing here already, for any route: the files stay as they are.
  const std::string now = profileFile("service.json");
  ASSERT_FALSE(apply(setup(true, false, "twitch")).second);
  EXPECT_EQ(profileFile("service.json"), now);
  EXPECT_TRUE(backupIs(kCustom));
  // {} changes nothing.
  ASSERT_FALSE(apply(setup(false, false)).second);
  EXPECT_EQ(profileFile("service.json"), now);
}

// Revert puts the saved service back in either mode and clears the backup.
TEST_F(OBSTest, Revert) {
  start();
  auto [none, nerr] = revert();
  EXPECT_EQ(nerr.Message(), "no_backup");

  // Files: {"settings","type"}, the previous bytes beside it.
  profile({{"service.json", R"({"settings":{"server":"rtmp://127.0.0.1:1935/twitch"},"type":"rtmp_custom"})"}});
  const std::string before = profileFile("service.json");
  saveBackup(obsws::ToJSON(kCustom));
  auto [st, err] = revert();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(profileFile("service.json"),
            "{\n    \"settings\": {\n        \"key\": \"k\",\n        \"server\": \"rtmp://live.example/app\"\n    },\n"
            "    \"type\": \"rtmp_custom\"\n}");
  EXPECT_EQ(profileFile("service.json.zentu-backup"), before);
  EXPECT_TRUE(store_->Get().automation.obs.backup.is_null());
  EXPECT_FALSE(st.HasBackup);
  EXPECT_EQ(st.Server, "rtmp://live.example/app");

  // WebSocket: the saved type and settings as they were.
  running_ = true;
  saveBackup(obsws::ToJSON(kTwitch));
  obs_.Update([](obsws::testing::FakeState& s) { s.Service = kCustom; });
  const std::size_t seen = obs_.Requests().size();
  auto [st2, err2] = revert();
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(requestData("SetStreamServiceSettings", seen), std::vector<nlohmann::json>{unordered(obsws::ToJSON(kTwitch))});
  EXPECT_TRUE(store_->Get().automation.obs.backup.is_null());

  // Live, or a backup that does not decode: OBS is left alone, the backup stays.
  obs_.Update([](obsws::testing::FakeState& s) {
    s.Service = kCustom;
    s.Streaming = true;
  });
  saveBackup(obsws::ToJSON(kTwitch));
  EXPECT_EQ(revert().second.Message(), "obs_streaming");
  obs_.Update([](obsws::testing::FakeState& s) { s.Streaming = false; });
  saveBackup(json{{"streamServiceType", 5}});
  const std::size_t seen2 = obs_.Requests().size();
  auto bad = revert().second;
  EXPECT_TRUE(bad.Is(obsws::ErrDecode)) << bad.Message();
  EXPECT_TRUE(requestData("SetStreamServiceSettings", seen2).empty());
  EXPECT_FALSE(store_->Get().automation.obs.backup.is_null());
}

// Apply then revert leaves OBS with exactly the service it had, although
// OBS merges the settings sent for the type it has into its own, so a key
// the apply added does not go by sending the saved settings alone. Empty
// settings, as a fresh OBS has, OBS refuses: they come back as settings
// that mean none.
TEST_F(OBSTest, RevertRestoresExactly) {
  const obsws::StreamService fresh{"rtmp_common", json::object()};
  struct Case {
    obsws::StreamService before, after;
  } cases[] = {
      {kTwitch, kTwitch},
      {kCustom, kCustom},
      {fresh, {"rtmp_common", json{{"server", ""}, {"using_custom_server", false}}}},
  };
  running_ = true;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(obsws::ToJSON(c.before).dump());
    clearBackup();
    obs_.Update([&](obsws::testing::FakeState& s) { s.Service = c.before; });
    ASSERT_FALSE(apply(setup(true, false)).second);
    ASSERT_EQ(obs_.State().Service.Type, c.before.Type);
    auto [st, err] = revert();
    ASSERT_FALSE(err) << err.Message();
    const obsws::StreamService now = obs_.State().Service;
    EXPECT_EQ(now.Type, c.after.Type);
    EXPECT_EQ(unordered(now.Settings), unordered(c.after.Settings));
    EXPECT_TRUE(store_->Get().automation.obs.backup.is_null());
  }
}

// Apply, revert and enable-websocket sent at once, in any order, with OBS
// running or closed: OBS ends with its own service, or pointing here with
// its own service saved, never neither.
TEST_F(OBSTest, ChangesRunOneAtATime) {
  start();
  profile({});
  tree({{"global.ini", "[Basic]\nProfileDir=Main\n[OBSWebSocket]\nServerEnabled=false\n"}});
  // OBS takes the change before it answers, so that overlapping steps
  // would see each other's half-done work.
  obs_.SetFaults({.Late = {{"SetStreamServiceSettings", 40ms}, {"GetStreamServiceSettings", 20ms}}});
  std::mt19937 pick(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    running_ = round % 2 == 0;
    const bool pointed = pick() % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (running_ ? ", running" : ", closed") +
                 (pointed ? ", pointing here" : ", its own service"));
    const obsws::StreamService start = pointed ? obsws::PointService(kCustom, kLocal) : kCustom;
    obs_.Update([&](obsws::testing::FakeState& s) { s.Service = start; });
    ASSERT_FALSE(obsws::WriteProfileService(profilePath(), start));
    if (pointed) {
      saveBackup(obsws::ToJSON(kCustom));
    } else {
      clearBackup();
    }

    // Each one a few milliseconds after the round begins, in any order.
    std::vector<std::future<relay::Error>> done;
    auto soon = [&] { return std::chrono::milliseconds(pick() % 60); };
    done.push_back(spawn(after(soon(), errorOf(app_->OBSApply(ctx(60s), setup(true, false))))));
    done.push_back(spawn(after(soon(), errorOf(app_->OBSRevert(ctx(60s))))));
    done.push_back(spawn(after(soon(), app_->OBSEnableWebSocket(ctx(60s)))));
    for (auto& d : done) {
      const relay::Error err = d.get();
      EXPECT_TRUE(!err || err.Is(ErrNoBackup) || err.Is(ErrOBSRunning)) << err.Message();
    }

    const obsws::StreamService now = running_ ? obs_.State().Service : obsws::ReadProfileService(profilePath()).first;
    const bool own = now.Type == kCustom.Type && unordered(now.Settings) == unordered(kCustom.Settings);
    const bool here = PointsToZentu(store_->Get(), obsws::ServiceServer(now)) && backupIs(kCustom);
    EXPECT_TRUE(own || here) << "OBS has " << obsws::ToJSON(now).dump() << ", the backup is "
                             << store_->Get().automation.obs.backup.dump();
  }
}

// As it went wrong: an apply that came while a revert waited for OBS's
// answer saved the service the revert had just put back and pointed OBS
// here, and the revert then cleared that backup. Now it waits its turn.
TEST_F(OBSTest, ApplyDuringARevertWaitsForIt) {
  running_ = true;
  start();
  obs_.Update([](obsws::testing::FakeState& s) { s.Service = obsws::PointService(kCustom, kLocal); });
  saveBackup(obsws::ToJSON(kCustom));
  obs_.SetFaults({.Late = {{"SetStreamServiceSettings", 1s}}});
  auto reverting = spawn(app_->OBSRevert(ctx()));
  ASSERT_TRUE(waitRequest("SetStreamServiceSettings"));
  auto [st, err] = apply(setup(true, false));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(reverting.get().second);
  EXPECT_EQ(obsws::ServiceServer(obs_.State().Service), kLocal);
  EXPECT_TRUE(backupIs(kCustom));
}

// A step that waits for another one waits within its own limit.
TEST_F(OBSTest, AWaitingChangeEndsWithItsContext) {
  running_ = true;
  start();
  obs_.SetFaults({.Late = {{"SetStreamServiceSettings", 60s}}});
  auto stopFirst = common::Signal::Make();
  auto first = spawn(app_->OBSApply(relay::Context(stopFirst, Clock::now() + 60s), setup(true, false)));
  ASSERT_TRUE(waitRequest("SetStreamServiceSettings"));
  const std::size_t seen = obs_.Requests().size();
  EXPECT_TRUE(run(app_->OBSEnableWebSocket(ctx(100ms))).Is(relay::ErrDeadlineExceeded));
  auto stop = common::Signal::Make();
  auto revert = spawn(app_->OBSRevert(relay::Context(stop)));
  stop->Fire();
  EXPECT_TRUE(revert.get().second.Is(relay::ErrCanceled));
  EXPECT_EQ(obs_.Requests().size(), seen);  // the waiting ones sent nothing
  stopFirst->Fire();
  EXPECT_TRUE(first.get().second.Is(relay::ErrCanceled));
  // The turn is free again.
  obs_.SetFaults({});
  EXPECT_FALSE(apply(setup(true, false)).second);
}

TEST_F(OBSTest, InspectFilesAndConnection) {
  start();
  OBSStatus st = inspect();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Mode, "files");
  EXPECT_EQ(st.Error, "OBS profile not found");
  EXPECT_EQ(ToJson(st).dump(),
            R"({"running":false,"webSocketFound":false,"webSocketEnabled":false,"connected":false,)"
            R"("error":"OBS profile not found","authFailed":false,"streaming":false,"hasKey":false,)"
            R"("pointsToZentu":false,"overlayPresent":false,"hasBackup":false,"mode":"files",)"
            R"("keyframeConfigurable":false,"keyframeOk":false})");

  // Running, the password refused; the config file is reported either way.
  running_ = true;
  tree({{"plugin_config/obs-websocket/config.json", R"({"server_enabled":true,"server_port":4455})"}});
  obs_.Restart();
  update([](config::Config& c) { c.automation.obs.password = "wrong"; });
  st = inspect();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Mode, "websocket");
  EXPECT_TRUE(st.WebSocketFound);
  EXPECT_TRUE(st.WebSocketEnabled);
  EXPECT_FALSE(st.Connected);
  EXPECT_TRUE(st.AuthFailed);
  EXPECT_EQ(st.Error, "obs-websocket rejected the password");
}

TEST_F(OBSTest, InspectKeyframes) {
  struct Case {
    const char* name;
    std::string mode;
    std::string encoder;
    std::int64_t seconds;
    bool configurable, ok;
  } cases[] = {
      {"advanced 2", "Advanced", R"({"keyint_sec":2})", 2, true, true},
      {"advanced 0", "Advanced", R"({"keyint_sec":0})", 0, true, false},
      {"advanced 3", "Advanced", R"({"keyint_sec":3})", 3, true, false},
      {"simple does not read the encoder", "Simple", R"({"keyint_sec":2})", 0, false, false},
  };
  start();
  for (bool running : {false, true}) {
    running_ = running;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (running ? ", running" : ", closed"));
      profile({{"service.json", R"({"settings":{"server":"auto","service":"Twitch"},"type":"rtmp_common"})"},
               {"basic.ini", "[Output]\nMode=" + c.mode + "\n"},
               {"streamEncoder.json", c.encoder}});
      const OBSStatus st = inspect();
      EXPECT_EQ(st.Error, "");
      EXPECT_EQ(st.OutputMode, c.mode == "Simple" ? "simple" : "advanced");
      EXPECT_EQ(st.KeyframeSeconds, c.seconds);
      EXPECT_EQ(st.KeyframeConfigurable, c.configurable);
      EXPECT_EQ(st.KeyframeOK, c.ok);
      EXPECT_EQ(ToJson(st).contains("keyframeSeconds"), c.seconds != 0);
      EXPECT_EQ(st.ServiceName, "Twitch");
    }
  }
}

// With autoDetect, OBS's own config file gives the port and password.
TEST_F(OBSTest, AutoDetect) {
  obsws::testing::FakeOBS other({.Password = "s3cret"});
  ASSERT_TRUE(other.Start());
  running_ = true;
  update([&](config::Config& c) {
    c.automation.obs.port = 1;
    c.automation.obs.password = "wrong";
    c.automation.obs.autoDetect = true;
  });
  tree({{"plugin_config/obs-websocket/config.json",
         json{{"server_enabled", true}, {"server_port", other.Port()}, {"server_password", "s3cret"},
              {"auth_required", true}}
             .dump()}});
  start();
  const OBSStatus st = inspect();
  EXPECT_TRUE(st.Connected) << st.Error;
  EXPECT_EQ(st.Version, "29.0.2");
  // auth_required false: no password is sent, and OBS wants one.
  tree({{"plugin_config/obs-websocket/config.json",
         json{{"server_port", other.Port()}, {"server_password", "s3cret"}, {"auth_required", false}}.dump()}});
  EXPECT_TRUE(inspect().AuthFailed);
}

TEST_F(OBSTest, EnableWebSocket) {
  start();
  const std::string kConfig = R"({"server_enabled":false,"server_port":4455,"alerts_enabled":true})";
  tree({{"plugin_config/obs-websocket/config.json", kConfig}});
  running_ = true;
  EXPECT_EQ(run(app_->OBSEnableWebSocket(ctx())).Message(), "obs_running");
  EXPECT_EQ(common::testing::ReadFile(obsDir_.path() / "plugin_config/obs-websocket/config.json"), kConfig);
  running_ = false;
  EXPECT_FALSE(run(app_->OBSEnableWebSocket(ctx())));
  EXPECT_TRUE(inspect().WebSocketEnabled);
}

TEST(OBSPoints, PointsToZentu) {
  config::Config cfg;
  cfg.network.rtmpPort = 1935;
  struct Case {
    const char* server;
    bool lan;
    const char* bind;
    bool want;
  } cases[] = {
      {"rtmp://127.0.0.1:1935/twitch", false, "", true},
      {"rtmp://localhost:1935/", false, "", true},
      {"rtmp://127.0.0.1:1936/twitch", false, "", false},
      {"RTMP://127.0.0.1:1935/twitch", false, "", false},
      {"rtmp://127.0.0.1:19350/twitch", false, "", false},
      {"rtmp://192.168.1.5:1935/twitch", true, "192.168.1.5", true},
      {"rtmp://192.168.1.5:1935/twitch", false, "192.168.1.5", false},
      {"rtmp://[::1]:1935/twitch", true, "::1", true},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    cfg.network.lan = c.lan;
    cfg.network.bindAddress = c.bind;
    EXPECT_EQ(PointsToZentu(cfg, c.server), c.want);
  }
  cfg.network.lan = true;
  cfg.network.bindAddress = "fd00::2";
  EXPECT_EQ(LocalURL(cfg, "kick"), "rtmp://[fd00::2]:1935/kick");
  cfg.network.bindAddress = "";
  EXPECT_EQ(LocalURL(cfg, "kick"), "rtmp://127.0.0.1:1935/kick");
}

}  // namespace
// The game automation reaches OBS through the OBS WebSocket of the
// settings when no other way is given: a live match starts the stream, the
// end of the match stops it, and a stream already running is left alone.
TEST_F(OBSTest, GameAutomationStartsAndStopsTheStream) {
  // A stream that goes nowhere: the fake streams to its stored server.
  obs_.Update([](obsws::testing::FakeState& st) {
    st.Service = {"rtmp_custom", json{{"server", "rtmp://127.0.0.1:9/app"}, {"key", "k"}}};
  });
  running_ = true;
  update([](config::Config& c) {
    auto& r = *c.automation.Rules("cs2");
    r.mode = "auto";
    r.seconds = 30;
    r.offGraceSeconds = 0;
    r.streamStart = true;
    r.streamStop = true;
  });
  start();
  const auto match = [](const char* phase) {
    gsi::Update u;
    u.Phase = phase;
    u.Map = "de_dust2";
    u.Own = true;
    return u;
  };
  app_->HandleGame("cs2", match("live"));
  EXPECT_TRUE(WaitFor([&] { return !requestData("StartStream", 0).empty(); }, 5s));
  EXPECT_TRUE(logged("[Game] OBS stream started"));
  app_->HandleGame("cs2", match("gameover"));
  EXPECT_TRUE(WaitFor([&] { return !requestData("StopStream", 0).empty(); }, 5s));
  EXPECT_TRUE(logged("[Game] OBS stream stopped"));

  // Already streaming: the next live match sends no second start.
  obs_.Update([](obsws::testing::FakeState& st) { st.Streaming = true; });
  const std::size_t before = obs_.Requests().size();
  app_->HandleGame("cs2", match("live"));
  EXPECT_TRUE(WaitFor([&] { return !requestData("GetStreamStatus", before).empty(); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(requestData("StartStream", before).empty());
}

}  // namespace core::testing
