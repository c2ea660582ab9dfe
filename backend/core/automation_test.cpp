// Game updates reaching the State.
#include "core/test_core.h"

#include "engine/buffer.h"

namespace core {

// testPeer reads a game's status at a chosen time.
struct testPeer {
  static std::int64_t LastUpdate(App& app, const std::string& game) {
    std::lock_guard lk(app.mu_);
    return app.automation_.at(game).lastUpdate.value_or(-1);
  }
  static GameStatus Status(App& app, const std::string& game, std::int64_t now) {
    const config::Config cfg = app.store_->Get();
    std::lock_guard lk(app.mu_);
    return app.gameStatus(cfg, game, now);
  }
};

namespace {

using json = nlohmann::ordered_json;
using testing::CoreTest;
using testing::WaitFor;

gsi::Update phase(const char* p) {
  gsi::Update u;
  u.Phase = p;
  return u;
}

class AutomationTest : public CoreTest {
 protected:
  json automation() const { return ToJson(app_->Snapshot())["automation"]; }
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
  }
  EXPECT_EQ(a["cs2"]["mode"], "auto");
  EXPECT_EQ(a["dota2"]["mode"], "hint");

  // Every update is shown and signalled, the unknown game ignored.
  while (sub_->Changed.try_receive([](boost::system::error_code) {})) {
  }
  const gsi::Update u{"live", "de_dust2", "competitive", 7, "live", true, "p", 4, 3};
  app_->HandleGame("cs2", u);
  EXPECT_TRUE(WaitFor([&] { return sub_->Changed.try_receive([](boost::system::error_code) {}); }));
  app_->HandleGame("csgo", phase("menu"));
  app_->HandleGame("", phase("menu"));
  a = automation();
  EXPECT_EQ(a["cs2"]["game"], gsi::ToJson(u));
  EXPECT_EQ(a["cs2"]["connected"], true);
  EXPECT_EQ(a["dota2"]["game"], idle);
  EXPECT_EQ(a["lol"]["connected"], false);

  app_->HandleGame("lol", phase("menu"));
  app_->HandleGame("cs2", gsi::Update{});  // also an update that maps to no phase
  a = automation();
  EXPECT_EQ(a["lol"]["game"]["phase"], "menu");
  EXPECT_EQ(a["lol"]["connected"], true);
  EXPECT_EQ(a["cs2"]["game"], idle);
}

TEST_F(AutomationTest, ConnectedForFortyFiveSeconds) {
  start();
  app_->HandleGame("dota2", phase("live"));
  const std::int64_t at = testPeer::LastUpdate(*app_, "dota2");
  ASSERT_GE(at, 0);
  EXPECT_LE(at, engine::Now());
  const std::int64_t second = 1'000'000'000;
  struct Row {
    std::int64_t now;
    bool connected;
    std::int64_t ms;
  };
  const Row rows[] = {
      {at - second, true, 0},  // a clock read before the update landed
      {at, true, 0},
      {at + 44 * second + 999'999'999, true, 44'999},
      {at + 45 * second, false, 45'000},
      {at + 3600 * second, false, 3'600'000},
  };
  for (const auto& row : rows) {
    const GameStatus g = testPeer::Status(*app_, "dota2", row.now);
    EXPECT_EQ(g.Connected, row.connected) << row.now - at;
    EXPECT_EQ(g.LastUpdateMs, row.ms) << row.now - at;
    EXPECT_EQ(g.Game.Phase, "live");
  }
}

}  // namespace
}  // namespace core
