#include "api/live.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "api/live_client.h"
#include "api/testing/server.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using testing::LiveClient;

// The schedule on a clock the table chooses: each step runs at ms after
// the connection's first state.
TEST(StateSchedule, Timings) {
  struct step {
    int ms;
    bool changed;
    bool send;
    int nextMs;  // when the schedule wants to run next, after this step
  };
  struct row {
    const char* name;
    std::vector<step> steps;
  };
  const std::vector<row> rows = {
      {"idle: a heartbeat every second", {{1000, false, true, 2000}, {2000, false, true, 3000}}},
      {"the first change sends at once", {{10, true, true, 1000}}},
      {"ten changes within 50 ms: one at once, one 100 ms later",
       {{200, true, true, 1000},
        {205, true, false, 300},
        {210, true, false, 300},
        {215, true, false, 300},
        {220, true, false, 300},
        {230, true, false, 300},
        {235, true, false, 300},
        {240, true, false, 300},
        {245, true, false, 300},
        {250, true, false, 300},
        {300, false, true, 1000}}},
      {"a change 30 ms after a state waits 70 ms",
       {{1000, false, true, 2000}, {1030, true, false, 1100}, {1100, false, true, 2000}}},
      {"a tick 300 ms after a change-driven state sends nothing",
       {{700, true, true, 1000}, {1000, false, false, 2000}, {2000, false, true, 3000}}},
      {"a tick 500 ms after a state sends", {{500, true, true, 1000}, {1000, false, true, 2000}}},
      {"a change 100 ms after a state sends at once", {{400, true, true, 1000}, {500, true, true, 1000}}},
      {"a waiting change and a tick together send once",
       {{960, true, true, 1000}, {990, true, false, 1000}, {1060, false, true, 2000}}},
      {"missed ticks are not made up", {{3500, false, true, 4000}, {3600, false, false, 4000}}},
  };
  const Clock::time_point t0{};
  for (const auto& r : rows) {
    StateSchedule s(t0);
    EXPECT_EQ(s.Next(), t0 + 1s) << r.name;
    for (const auto& st : r.steps) {
      EXPECT_EQ(s.Step(t0 + std::chrono::milliseconds(st.ms), st.changed), st.send) << r.name << " at " << st.ms;
      EXPECT_EQ(s.Next(), t0 + std::chrono::milliseconds(st.nextMs)) << r.name << " at " << st.ms;
    }
  }
}

TEST(LiveCommand, Decode) {
  struct row {
    std::string text;
    bool ok;
    LiveCommand want;
  };
  const std::vector<row> rows = {
      {R"({"id":"a","cmd":"ping"})", true, {"a", "ping", 0}},
      {R"({"ID":"a","Cmd":"delay.enable","SECONDS":30,"other":[1,{}]})", true, {"a", "delay.enable", 30}},
      {R"({"cmd":"x","cmd":"delay.toggle","seconds":null})", true, {"", "delay.toggle", 0}},
      {"null", true, {}},
      {"{}", true, {}},
      {"{", false, {}},
      {R"({"id":1})", false, {}},
      {R"({"seconds":1.5})", false, {}},
      {R"({"seconds":"30"})", false, {}},
      {R"({"cmd":"ping"} {})", false, {}},
      {"[1]", false, {}},
      {R"("ping")", false, {}},
      {"", false, {}},
  };
  for (const auto& r : rows) {
    LiveCommand got{"stale", "stale", 7};
    const auto err = decodeLiveCommand(r.text, got);
    EXPECT_EQ(!err, r.ok) << r.text;
    if (!r.ok || err) continue;
    EXPECT_EQ(got.ID, r.want.ID) << r.text;
    EXPECT_EQ(got.Cmd, r.want.Cmd) << r.text;
    EXPECT_EQ(got.Seconds, r.want.Seconds) << r.text;
  }
}

// LiveTest runs the real server and route table over a real core.
class LiveTest : public ::testing::Test {
 protected:
  core::App& app() { return h_.app(); }

  // open connects and takes the first state.
  std::unique_ptr<LiveClient> open() {
    auto c = std::make_unique<LiveClient>(h_.port());
    EXPECT_EQ(c->handshake(), 101);
    auto first = c->next();
    EXPECT_TRUE(first && parse(*first)["type"] == "state");
    return c;
  }
  static ordered_json parse(const LiveClient::Message& m) {
    return m.opcode == 1 ? ordered_json::parse(m.payload, nullptr, false) : ordered_json();
  }
  // result skips states and events up to the next result.
  static std::optional<std::string> result(LiveClient& c) {
    for (int i = 0; i < 20; i++) {
      auto m = c.next();
      if (!m) return std::nullopt;
      if (parse(*m)["type"] == "result") return m->payload;
    }
    return std::nullopt;
  }

  testing::Harness h_;
};

TEST_F(LiveTest, StateAtOnceThenEverySecond) {
  auto c = open();
  int states = 0;
  for (auto end = Clock::now() + common::testing::Scaled(2500ms); Clock::now() < end && states < 2;) {
    auto m = c->next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!m) break;
    const auto j = parse(*m);
    if (j["type"] == "state") {
      ++states;
      EXPECT_TRUE(j["data"].contains("delay")) << m->payload;
    }
  }
  EXPECT_GE(states, 2);
}

TEST_F(LiveTest, CommandsAnswered) {
  const std::string invalid = core::ErrInvalidDelay.message();
  struct row {
    std::string command;
    std::string answer;
  };
  const std::vector<row> rows = {
      {R"({"id":"a","cmd":"ping"})", R"({"type":"result","id":"a"})"},
      {R"({"cmd":"ping"})", R"({"type":"result"})"},
      {R"({"id":"b","cmd":"delay.cycle"})", R"({"type":"result","id":"b","error":"unknown command"})"},
      {"null", R"({"type":"result","error":"unknown command"})"},
      {R"({"id":"c","cmd":"delay.enable","seconds":900})", R"({"type":"result","id":"c","error":")" + invalid + "\"}"},
      {R"({"id":"d","cmd":"delay.enable","seconds":4294967326})",
       R"({"type":"result","id":"d","error":")" + invalid + "\"}"},
      {R"({"id":"e","cmd":"delay.enable","seconds":30})", R"({"type":"result","id":"e"})"},
      {R"({"id":"f","cmd":"delay.select","seconds":45})", R"({"type":"result","id":"f"})"},
      {R"({"id":"g","cmd":"delay.toggle","seconds":45})", R"({"type":"result","id":"g"})"},
      {R"({"id":"h","cmd":"overlay.toggle"})", R"({"type":"result","id":"h"})"},
  };
  auto c = open();
  for (const auto& r : rows) {
    ASSERT_TRUE(c->sendText(r.command));
    EXPECT_EQ(result(*c).value_or("none"), r.answer) << r.command;
  }
  // enable 30, select 45, toggle at 45 (on at 45: off); the overlay was shown.
  const core::DelayView d = app().Delay();
  EXPECT_FALSE(d.On);
  EXPECT_EQ(d.Seconds, 45);
  EXPECT_FALSE(h_.store().Get().overlay.visible);
}

TEST_F(LiveTest, BadInputCloses) {
  struct row {
    const char* name;
    std::string message;
    int code;
  };
  const std::vector<row> rows = {
      {"not JSON", "{", 1007},
      {"a member of the wrong type", R"({"id":1})", 1007},
      {"over the limit", std::string(5000, ' '), 1009},
  };
  for (const auto& r : rows) {
    auto c = open();
    ASSERT_TRUE(c->sendText(r.message));
    EXPECT_EQ(c->ended().value_or(0), r.code) << r.name;
  }
  EXPECT_TRUE(core::testing::WaitFor([&] { return app().Subscribers() == 0; }));
}

TEST_F(LiveTest, HandshakeAnswers) {
  const std::string port = std::to_string(h_.port());
  struct row {
    const char* name;
    std::string extra;
    int status;
  };
  const std::vector<row> rows = {
      {"no origin", "", 101},
      {"the UI's own origin", "Origin: http://127.0.0.1:" + port + "\r\n", 101},
      {"another origin", "Origin: http://localhost:5173\r\n", 403},
      {"another origin with the token",
       "Origin: http://localhost:5173\r\nX-Zentu-Token: " + std::string(testing::Token) + "\r\n", 101},
      {"a subprotocol is not chosen", "Sec-WebSocket-Protocol: chat\r\n", 101},
      {"compression is not offered", "Sec-WebSocket-Extensions: permessage-deflate\r\n", 101},
  };
  // Without the upgrade headers the WebSocket layer answers by itself.
  auto plain = testing::exchange(h_.port(), testing::request("GET", "/api/v1/live", "127.0.0.1:" + port));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  for (const auto& r : rows) {
    LiveClient c(h_.port());
    EXPECT_EQ(c.handshake(r.extra), r.status) << r.name;
    EXPECT_EQ(c.head().find("Sec-WebSocket-Protocol"), std::string::npos) << r.name;
    EXPECT_EQ(c.head().find("Sec-WebSocket-Extensions"), std::string::npos) << r.name;
  }
}

TEST_F(LiveTest, BurstOfChangesCoalesced) {
  // The connection's heartbeats come every whole second from its start,
  // which is after this.
  const auto opened = Clock::now();
  auto c = open();
  const auto begin = Clock::now();
  for (int i = 0; i < 10; i++) {
    app().ToggleDelay(core::SourceHotkey);
    std::this_thread::sleep_for(4ms);
  }
  // One state at once, then at most one per 100 ms while the changes go
  // on: on a busy machine the toggles may take longer than 100 ms.
  const auto toggled = Clock::now();
  const auto bursts = static_cast<std::size_t>((toggled - begin) / 100ms);
  std::vector<ordered_json> states;
  const auto end = toggled + common::testing::Scaled(250ms);
  while (Clock::now() < end) {
    auto m = c->next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!m) break;
    if (auto j = parse(*m); j["type"] == "state") states.push_back(j);
  }
  const auto heartbeats = static_cast<std::size_t>((end - opened) / 1s);
  // A change the busy writer takes up just after its spacing's state went
  // out is due one spacing later: one more. The schedule's own test holds
  // the exact times.
  const std::size_t late = 1;
  ASSERT_GE(states.size(), 1u);
  EXPECT_LE(states.size(), 2u + bursts + late + heartbeats);
  // Ten toggles end where they began; the last state shows it.
  EXPECT_EQ(states.back()["data"]["delay"]["on"], app().Delay().On);
}

TEST_F(LiveTest, EventsInOrder) {
  auto c = open();
  for (int i = 0; i < 20; i++) app().Emit("game_hint", {{"n", i}});
  for (int i = 0; i < 20; i++) {
    std::optional<LiveClient::Message> m;
    while ((m = c->next()) && parse(*m)["type"] == "state") {
    }
    ASSERT_TRUE(m) << "event " << i;
    EXPECT_EQ(m->payload, R"({"type":"event","data":{"type":"game_hint","data":{"n":)" + std::to_string(i) + "}}}");
  }
}

TEST_F(LiveTest, DroppedSocketsLeaveNothing) {
  auto tasks = [&] { return app().RunningTasks() + h_.server().ConnectionTasks(); };
  const int before = tasks();
  {
    std::vector<std::unique_ptr<LiveClient>> cs;
    for (int i = 0; i < 50; i++) cs.push_back(open());
    EXPECT_EQ(app().Subscribers(), 50u);
  }
  EXPECT_TRUE(core::testing::WaitFor([&] { return app().Subscribers() == 0; })) << app().Subscribers();
  EXPECT_TRUE(core::testing::WaitFor([&] { return tasks() == before; }))
      << tasks() << " tasks, " << before << " before";
}

// A client that stops reading is cut off by the write deadline.
TEST_F(LiveTest, StalledReaderCutOff) {
  auto c = open();
  const ordered_json big = {{"pad", std::string(64 * 1024, 'x')}};
  const auto begin = Clock::now();
  while (app().Subscribers() > 0 && Clock::now() - begin < common::testing::Scaled(20s)) {
    app().Emit("game_hint", big);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(app().Subscribers(), 0u);
}

}  // namespace
}  // namespace api
