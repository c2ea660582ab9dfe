// The poller against a stand-in game client over real TLS on loopback.
#include "lolwatch/lolwatch.h"
#include "lolwatch/testing/fake_lol.h"

#include "common/testing/slowdown.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace gsi {
void PrintTo(const Update& u, std::ostream* os) { *os << ToJson(u).dump(); }
}  // namespace gsi

namespace lolwatch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeLoL;
using testing::Reply;
using Clock = std::chrono::steady_clock;

const char* const kStats = R"({"gameData":{},"gameMode":"CLASSIC","mapName":"Map11","gameTime":12.5})";
const char* const kNoEnd = R"({"Events":[{"EventID":0,"EventName":"GameStart"}]})";
const char* const kEnd = R"({"Events":[{"EventName":"GameStart"},{"EventName":"GameEnd","Result":"Win"}]})";

// requested waits until the stand-in has read n requests in all.
bool requested(FakeLoL& lol, std::size_t n) {
  for (auto end = Clock::now() + common::testing::Scaled(5s); Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (lol.Paths().size() >= n) return true;
  }
  return false;
}

class Poll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new platform::testing::PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok);
    lol_ = std::make_unique<FakeLoL>(*pki_, 0);
    ASSERT_TRUE(lol_->Listening());
    p_ = New();
    p_.BaseURL = lol_->BaseURL();
    // A TLS handshake may take seconds on a loaded machine; the test of the
    // limit itself sets it back.
    p_.Client.Timeout = common::testing::Scaled(20s);
    th_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    lol_.reset();
    work_.reset();
    th_.join();
  }

  gsi::Update poll(relay::Context ctx = relay::Context()) {
    return asio::co_spawn(io_, p_.Poll(ctx), asio::use_future).get();
  }

  static platform::testing::PKI* pki_;
  std::unique_ptr<FakeLoL> lol_;
  Poller p_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread th_;
};

platform::testing::PKI* Poll::pki_ = nullptr;

gsi::Update menu() {
  gsi::Update u;
  u.Phase = "menu";
  return u;
}
gsi::Update live(std::string phase, bool own = false, std::string player = "") {
  gsi::Update u;
  u.Phase = std::move(phase);
  u.Map = "Map11";
  u.Mode = "CLASSIC";
  u.Own = own;
  u.Player = std::move(player);
  return u;
}

TEST(Decode, Replies) {
  struct Row {
    const char* body;
    bool stats, events, gameEnd, name;
  };
  const Row rows[] = {
      {kStats, true, true, false, false},
      {kEnd, true, true, true, false},
      {R"({"Events":null})", true, true, false, false},
      {R"({"Events":"x"})", true, false, false, false},
      {R"({"Events":[1]})", true, false, false, false},
      {R"({"Events":[{"EventName":5}]})", true, false, false, false},
      {R"({"mapName":7})", false, true, false, false},
      {R"({"gameTime":"late"})", false, true, false, false},
      {R"("Faker")", false, false, false, true},
      {"42", false, false, false, false},
      {"null", false, false, false, false},
      {"not json", false, false, false, false},
      {"{} {}", false, false, false, false},
  };
  for (const auto& row : rows) {
    GameStats g;
    bool end = false;
    std::string name;
    EXPECT_EQ(DecodeGameStats(row.body, g), row.stats) << row.body;
    EXPECT_EQ(DecodeEvents(row.body, end), row.events) << row.body;
    EXPECT_EQ(end, row.gameEnd) << row.body;
    EXPECT_EQ(DecodePlayerName(row.body, name), row.name) << row.body;
  }
  GameStats g;
  ASSERT_TRUE(DecodeGameStats(kStats, g));
  EXPECT_EQ(g.MapName, "Map11");
  EXPECT_EQ(g.GameMode, "CLASSIC");
}

TEST_F(Poll, Replies) {
  const std::string big(5u << 20, ' ');
  struct Row {
    const char* name;
    std::map<std::string, Reply> replies;
    gsi::Update want;
  };
  const Row rows[] = {
      {"client without a match", {}, menu()},
      {"match", {{"/gamestats", {200, kStats}}, {"/eventdata", {200, kNoEnd}}}, live("live")},
      {"game over", {{"/gamestats", {200, kStats}}, {"/eventdata", {200, kEnd}}}, live("gameover")},
      {"own match, the name untrimmed",
       {{"/gamestats", {200, kStats}}, {"/activeplayername", {200, R"(" Faker ")"}}},
       live("live", true, " Faker ")},
      {"blank name", {{"/gamestats", {200, kStats}}, {"/activeplayername", {200, R"("   ")"}}}, live("live")},
      {"name not text", {{"/gamestats", {200, kStats}}, {"/activeplayername", {200, "42"}}}, live("live")},
      {"stats not JSON", {{"/gamestats", {200, "<html>"}}}, menu()},
      {"stats not an object", {{"/gamestats", {200, "[1]"}}}, menu()},
      {"stats with a map that is no text", {{"/gamestats", {200, R"({"mapName":7})"}}}, menu()},
      {"stats 5 MiB", {{"/gamestats", {200, std::string(R"({"mapName":"x")") + big + "}"}}}, menu()},
      {"stats 404 with 1 MiB", {{"/gamestats", {404, std::string(1u << 20, 'x')}}}, menu()},
      {"events not a list",
       {{"/gamestats", {200, kStats}}, {"/eventdata", {200, R"({"Events":"x"})"}}},
       live("live")},
      {"events keys in another case",
       {{"/gamestats", {200, R"({"MAPNAME":"Map11","gamemode":"CLASSIC"})"}}, {"/eventdata", {200, R"({"events":[{"eventname":"GameEnd"}]})"}}},
       live("gameover")},
      {"event name only close", {{"/gamestats", {200, kStats}}, {"/eventdata", {200, R"({"Events":[{"EventName":"gameend"}]})"}}}, live("live")},
  };
  for (const auto& row : rows) {
    lol_->Clear();
    for (const auto& [path, r] : row.replies) lol_->Set(path, r);
    EXPECT_EQ(poll(), row.want) << row.name;
  }
  // Every request had a connection of its own.
  EXPECT_EQ(lol_->Connections(), lol_->Requests());
  EXPECT_GT(lol_->Requests(), static_cast<int>(std::size(rows)));
}

TEST_F(Poll, OnlyStatsWithoutAMatch) {
  poll();
  EXPECT_EQ(lol_->Paths(), std::vector<std::string>{"/liveclientdata/gamestats"});
}

TEST_F(Poll, StallAndGoneCountAsNoAnswer) {
  lol_->Set("/gamestats", {200, kStats});
  lol_->Stall(true);
  p_.Client.Timeout = 2s;
  const auto t0 = Clock::now();
  EXPECT_EQ(poll(), menu());  // TLS and the request, then silence: the 2 s limit ends it
  EXPECT_GE(Clock::now() - t0, 1900ms);

  // Cancelling the context aborts the request in flight, long before its
  // limit.
  p_.Client.Timeout = 60s;
  relay::Context ctx;
  const std::size_t before = lol_->Paths().size();
  std::thread cancel([&] {
    // Once the request is in flight.
    EXPECT_TRUE(requested(*lol_, before + 1));
    ctx.Cancel();
  });
  const auto t1 = Clock::now();
  EXPECT_EQ(poll(ctx), menu());
  cancel.join();
  EXPECT_LT(Clock::now() - t1, 30s);
  lol_->Stall(false);

  lol_->Oversize(true);
  EXPECT_EQ(poll(), menu());
  lol_->Oversize(false);
  EXPECT_EQ(poll().Phase, "live");

  lol_->Close();  // connection refused
  EXPECT_EQ(poll(), menu());
  EXPECT_EQ(lol_->Connections(), lol_->Requests());
}

// reports collects what Run reports, with the time of each report.
struct reports {
  std::mutex mu;
  std::vector<std::pair<gsi::Update, Clock::time_point>> got;
  Report fn() {
    return [this](gsi::Update u) -> asio::awaitable<void> {
      std::lock_guard lk(mu);
      got.push_back({std::move(u), Clock::now()});
      co_return;
    };
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::pair<gsi::Update, Clock::time_point> at(std::size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds wait = 5s) {
    for (auto end = Clock::now() + common::testing::Scaled(wait); Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (size() >= n) return true;
    }
    return false;
  }
};

TEST_F(Poll, RunReportsChangesAndRepeats) {
  p_.Every = 100ms;
  p_.Repeat = 1000ms;
  reports r;
  relay::Context ctx;
  auto done = asio::co_spawn(io_, p_.Run(ctx, r.fn()), asio::use_future);

  // Not running: "menu" at once, then again only after Repeat.
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_EQ(r.at(0).first, menu());
  ASSERT_TRUE(r.waitFor(2));
  EXPECT_EQ(r.at(1).first, menu());
  EXPECT_GE(r.at(1).second - r.at(0).second, 900ms);
  ctx.Cancel();
  EXPECT_EQ(done.wait_for(common::testing::Scaled(5s)), std::future_status::ready);

  // A change is reported at the next poll: with the repeat an hour away,
  // every report below comes from a poll.
  p_.Repeat = std::chrono::hours(1);
  r.got.clear();
  relay::Context ctx2;
  done = asio::co_spawn(io_, p_.Run(ctx2, r.fn()), asio::use_future);
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_EQ(r.at(0).first, menu());
  struct Step {
    const char* name;
    std::function<void()> change;
    gsi::Update want;
  };
  const Step steps[] = {
      {"match starts", [&] { lol_->Set("/gamestats", {200, kStats}); }, live("live")},
      {"a name appears", [&] { lol_->Set("/activeplayername", {200, R"("Faker")"}); }, live("live", true, "Faker")},
      {"match ends", [&] { lol_->Set("/eventdata", {200, kEnd}); }, live("gameover", true, "Faker")},
      {"client gone", [&] { lol_->Close(); }, menu()},
  };
  for (const auto& s : steps) {
    const std::size_t n = r.size();
    s.change();
    ASSERT_TRUE(r.waitFor(n + 1)) << s.name;
    EXPECT_EQ(r.at(n).first, s.want) << s.name;
  }
  ctx2.Cancel();
  EXPECT_EQ(done.wait_for(common::testing::Scaled(5s)), std::future_status::ready);
  const std::size_t n = r.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.size(), n);
}

TEST_F(Poll, CancelDuringStallReportsNothing) {
  lol_->Stall(true);
  reports r;
  relay::Context ctx;
  auto done = asio::co_spawn(io_, p_.Run(ctx, r.fn()), asio::use_future);
  EXPECT_TRUE(requested(*lol_, 1));  // the stalled request is in flight
  ctx.Cancel();
  EXPECT_EQ(done.wait_for(common::testing::Scaled(5s)), std::future_status::ready);
  EXPECT_EQ(r.size(), 0u);
}

}  // namespace
}  // namespace lolwatch
