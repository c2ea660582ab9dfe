// The recovery watching OBS while a draining route's footage plays out:
// an encoder on the RTMP input, FakeOBS as OBS, the process check switched
// by the test. Stages are read from the State, ends from the events and
// the log.
#include "core/testing/obs.h"

#include <set>

namespace core::testing {
namespace {

class RecoveryTest : public OBSTest {
 protected:
  // arm streams a second to route twitch with a delay of seconds, then the
  // encoder leaves; true when a recovery was armed.
  bool arm(const std::string& mode, int seconds) {
    useOnly({"twitch"}, dest_.Server());
    update([&](config::Config& c) {
      c.delay.drainOnStop = true;
      c.automation.recover.mode = mode;
      for (auto& r : *c.routes) r.followDelay = true;
    });
    start();
    if (seconds > 0) {
      EXPECT_FALSE(app_->EnableDelay(seconds, SourceUser));
    }
    const std::size_t before = dest_.Count();
    enc_ = std::make_unique<Encoder>(port());
    EXPECT_EQ(enc_->Publish("twitch", "k").first, "NetStream.Publish.Start");
    enc_->Start();
    EXPECT_TRUE(WaitFor([&] { return dest_.Count() == before + 1; }, 30s));
    std::this_thread::sleep_for(1s);
    const auto armedLines = [&] {
      const std::string log = appLog();
      std::size_t n = 0;
      for (auto at = log.find("watching OBS"); at != std::string::npos; at = log.find("watching OBS", at + 1)) ++n;
      return n;
    };
    const std::size_t armedBefore = armedLines();
    enc_->Close();
    // A recovery whose first look already ends it may be gone before the
    // first poll: its log line says it was armed.
    return WaitFor([&] { return app_->Recovery().has_value() || armedLines() > armedBefore; }, 2s);
  }
  // comeBack publishes to twitch again, as OBS's restarted stream would.
  void comeBack() {
    enc_ = std::make_unique<Encoder>(port());
    ASSERT_EQ(enc_->Publish("twitch", "k").first, "NetStream.Publish.Start");
    enc_->Start(1000);
  }
  // crashThenReturn: OBS is gone as the encoder drops, the recovery is
  // armed in mode for seconds, and OBS comes back once the recovery waits
  // for it.
  bool crashThenReturn(const std::string& mode, int seconds) {
    running_ = false;
    obs_.Crash();
    if (!arm(mode, seconds) || !waitStage("waiting")) return false;
    running_ = true;
    return obs_.Restart();
  }
  // waitStage waits for the running recovery's stage; it records every
  // stage seen on the way.
  bool waitStage(const std::string& stage, std::chrono::milliseconds wait = 5s) {
    return WaitFor(
        [&] {
          auto r = app_->Recovery();
          if (!r) return false;
          // "watching" lasts only until the first step, which runs at once.
          if (r->Stage != "watching" && (stages_.empty() || stages_.back() != r->Stage)) stages_.push_back(r->Stage);
          return r->Stage == stage;
        },
        wait);
  }
  int requests(const std::string& type) const { return static_cast<int>(requestData(type, 0).size()); }
  bool ended() { return !waitEvent("recover_ended", {}, 0ms).is_null(); }

  Dest dest_;
  std::unique_ptr<Encoder> enc_;
  std::vector<std::string> stages_;
};

// Hint: OBS crashes and comes back; the user starts the stream.
TEST_F(RecoveryTest, HintFollowsOBS) {
  ASSERT_TRUE(crashThenReturn("hint", 10));
  ASSERT_TRUE(waitStage("ready"));
  obs_.Update([](obsws::testing::FakeState& s) { s.Streaming = true; });
  ASSERT_TRUE(waitStage("resuming"));
  EXPECT_EQ(stages_, (std::vector<std::string>{"waiting", "ready", "resuming"}));
  EXPECT_EQ(requests("StartStream"), 0);
  comeBack();
  ASSERT_FALSE(waitEvent("recovered", {{"route", "twitch"}}).is_null());
  EXPECT_FALSE(app_->Recovery().has_value());
  EXPECT_FALSE(ended());
  EXPECT_EQ(dest_.Count(), 1u);
}

// Auto with OBS pointing here: the backend starts OBS's stream.
TEST_F(RecoveryTest, AutoStartsOBS) {
  obs_.Update([](obsws::testing::FakeState& s) { s.Service = {"rtmp_custom", json{{"server", kLocal}}}; });
  obsws::testing::FakeFaults slow;
  slow.Delay = {{"StartStream", 1s}};  // long enough to see "starting"
  obs_.SetFaults(slow);
  ASSERT_TRUE(crashThenReturn("auto", 12));
  ASSERT_TRUE(waitStage("resuming"));
  EXPECT_EQ(stages_, (std::vector<std::string>{"waiting", "starting", "resuming"}));
  EXPECT_EQ(requests("StartStream"), 1);
  EXPECT_TRUE(logged("[Recover:twitch] OBS is back, stream started again"));
  comeBack();
  ASSERT_FALSE(waitEvent("recovered", {{"route", "twitch"}}).is_null());
  EXPECT_FALSE(ended());
}

// Auto with OBS streaming elsewhere: never started, asked again each step.
TEST_F(RecoveryTest, AutoLeavesAForeignService) {
  obs_.Update([](obsws::testing::FakeState& s) { s.Service = {"rtmp_custom", json{{"server", "rtmp://live.example/app"}}}; });
  ASSERT_TRUE(crashThenReturn("auto", 12));
  ASSERT_TRUE(waitStage("ready"));
  EXPECT_EQ(app_->Recovery()->Error, "obs_not_pointed_here");
  EXPECT_EQ(ToJson(*app_->Recovery()).value("error", ""), "obs_not_pointed_here");
  const int asked = requests("GetStreamServiceSettings");
  EXPECT_TRUE(WaitFor([&] { return requests("GetStreamServiceSettings") >= asked + 2; }, 6s));
  EXPECT_EQ(requests("StartStream"), 0);
  // Each look passes through "starting" while OBS answers; it ends ready.
  EXPECT_TRUE(waitStage("ready"));
  EXPECT_TRUE(logged("[Recover:twitch] cannot start the stream in OBS: obs_not_pointed_here"));
}

// How a recovery ends when OBS does not come back.
TEST_F(RecoveryTest, Ends) {
  struct Case {
    const char* name;
    bool running;  // the OBS process
    bool listening;  // its WebSocket
    int seconds;
    const char* reason;
    std::chrono::milliseconds within;  // from the arming, with room for a loaded machine
  } cases[] = {
      {"OBS stays, its user stopped streaming", true, true, 10, "OBS stopped the stream", 3s},
      {"the WebSocket is gone while OBS runs", true, false, 10, "OBS is still running", 3s},
      {"OBS stays closed", false, false, 2, "the delayed footage ran out", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = c.running;
    if (!c.listening) obs_.Crash();
    ASSERT_TRUE(arm("hint", c.seconds));
    const auto armed = Clock::now();
    ASSERT_FALSE(waitEvent("recover_ended", {{"route", "twitch"}, {"reason", c.reason}}, 8s).is_null());
    // Scaled, the first two still end long before their footage would.
    EXPECT_LE(Clock::now() - armed, common::testing::Scaled(c.within));
    EXPECT_TRUE(logged(std::string("[Recover:twitch] ") + c.reason +
                       " - the remaining footage goes out and the stream ends"));
    EXPECT_FALSE(app_->Recovery().has_value());
    app_->Close();
    app_.reset();
    seen_.clear();
    if (!c.listening) {
      ASSERT_TRUE(obs_.Restart());
    }
  }
}

// The user's cancel and a returning encoder race for the recovery: it ends
// once, by whichever claimed it, never by both.
TEST_F(RecoveryTest, ReattachRacesCancel) {
  for (int lag : {0, 5, 150}) {
    SCOPED_TRACE("cancel " + std::to_string(lag) + " ms after the publish began");
    ASSERT_TRUE(arm("hint", 4));
    std::atomic<bool> go{false};
    std::error_code cancelled;
    std::thread user([&] {
      while (!go) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(lag));
      cancelled = app_->CancelRecovery();
    });
    Encoder back(port());
    go = true;
    const auto answer = back.Publish("twitch", "k").first;
    user.join();
    EXPECT_EQ(answer, "NetStream.Publish.Start");
    back.Start(1000);
    // Whichever claimed the recovery ends it; a second ending would follow
    // within moments.
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& [type, data] : events()) {
        if (type == "recover_ended" || (type == "recovered" && data.value("route", "") == "twitch")) return true;
      }
      return false;
    }));
    std::this_thread::sleep_for(500ms);
    const bool recovered = !waitEvent("recovered", {{"route", "twitch"}}, 0ms).is_null();
    int ends = 0;
    for (const auto& [type, data] : events()) ends += type == "recover_ended" ? 1 : 0;
    EXPECT_EQ(ends + (recovered ? 1 : 0), 1);
    EXPECT_EQ(!cancelled, ends == 1);
    if (ends == 1) {
      EXPECT_FALSE(waitEvent("recover_ended", {{"reason", "cancelled by the user"}}, 0ms).is_null());
    }
    EXPECT_FALSE(app_->Recovery().has_value());
    back.Close();
    app_->Close();
    app_.reset();
    seen_.clear();
  }
}

// Nothing is armed with the mode off or without a delay.
TEST_F(RecoveryTest, NothingArmed) {
  running_ = true;
  struct Case {
    const char* mode;
    int seconds;
  } cases[] = {{"off", 10}, {"hint", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.seconds));
    EXPECT_FALSE(arm(c.mode, c.seconds));
    EXPECT_EQ(obs_.Connections(), 0);
    app_->Close();
    app_.reset();
  }
}

}  // namespace
}  // namespace core::testing
