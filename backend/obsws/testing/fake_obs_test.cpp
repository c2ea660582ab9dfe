// The test peer itself: Identify checked as OBS checks it, the stream
// switch through ffmpeg, and the fake_obs program.
#include "obsws/testing/fake_obs.h"

#include "core/testing/harness.h"
#include "obsws/internal.h"

#include <gtest/gtest.h>

namespace obsws::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// readHello connects and decodes the Hello.
std::optional<internal::Hello> readHello(RawClient& rc, int port) {
  if (!rc.Connect("127.0.0.1", port)) return std::nullopt;
  auto msg = rc.Read();
  internal::Envelope env;
  internal::Hello h;
  if (!msg || internal::DecodeEnvelope(*msg, env) || !internal::DecodeHello(env.D, h)) return std::nullopt;
  return h;
}

TEST(FakeOBS, IdentifyCheckedAsOBSDoes) {
  struct Case {
    const char* name;
    std::string password;
    std::string send;  // after Hello; "AUTH" stands for the right answer
    int close;         // 0: identified
  } cases[] = {
      {"a request first", "", R"({"op":6,"d":{"requestType":"GetVersion","requestId":"1"}})", 4007},
      {"rpc version 2", "", R"({"op":1,"d":{"rpcVersion":2}})", 4010},
      {"no rpc version", "", R"({"op":1,"d":{}})", 4003},
      {"not JSON", "", "{", 4002},
      {"no d", "", R"({"op":1})", 4003},
      {"authentication missing", "pw", R"({"op":1,"d":{"rpcVersion":1}})", 4009},
      {"authentication wrong", "pw", R"({"op":1,"d":{"rpcVersion":1,"authentication":"x"}})", 4009},
      {"authentication right", "pw", R"({"op":1,"d":{"rpcVersion":1,"authentication":"AUTH"}})", 0},
      {"no password asked", "", R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOBS obs({.Password = c.password});
    ASSERT_TRUE(obs.Start());
    RawClient rc;
    auto hello = readHello(rc, obs.Port());
    ASSERT_TRUE(hello);
    const internal::Hello& h = *hello;
    EXPECT_EQ(h.WebSocketVersion, "5.1.0");
    EXPECT_EQ(h.HasAuth, !c.password.empty());
    std::string msg = c.send;
    if (auto at = msg.find("AUTH"); at != std::string::npos) {
      msg.replace(at, 4, internal::AuthString(c.password, h.Salt, h.Challenge));
    }
    ASSERT_TRUE(rc.Send(msg));
    auto next = rc.Read();
    if (c.close == 0) {
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
    } else {
      EXPECT_FALSE(next);
      EXPECT_EQ(rc.CloseCode(), c.close);
    }
  }
}

TEST(FakeOBS, FreshChallengePerConnection) {
  FakeOBS obs({.Password = "pw"});
  ASSERT_TRUE(obs.Start());
  std::set<std::string> challenges, salts;
  for (int i = 0; i < 3; ++i) {
    RawClient rc;
    auto h = readHello(rc, obs.Port());
    ASSERT_TRUE(h);
    challenges.insert(h->Challenge);
    salts.insert(h->Salt);
  }
  EXPECT_EQ(challenges.size(), 3u);
  EXPECT_EQ(salts.size(), 1u);
}

TEST(FakeOBS, StreamServiceAsOBS) {
  FakeOBS obs;
  ASSERT_TRUE(obs.Start());
  Runner r;
  auto [c, err] = r.Run(Dial(Context(Clock::now() + 5s), "127.0.0.1", obs.Port(), ""));
  ASSERT_FALSE(err) << err.Message();
  ExpectStreamServiceAsOBS(r, c);
  // Not while streaming.
  obs.Update([](FakeState& s) { s.Streaming = true; });
  EXPECT_EQ(RequestCode(r.Run(c.SetStreamService(Context(Clock::now() + 5s), {"rtmp_custom", {{"server", "x"}}}))), 500);
}

// StartStream runs ffmpeg to the service's server and key until StopStream.
TEST(FakeOBS, StreamSwitchReachesTheServer) {
  PublishRecorder rec;
  ASSERT_TRUE(rec.Start());
  FakeOBS obs({.FFmpeg = true});
  obs.Update([&](FakeState& s) {
    s.Service = {"rtmp_custom", {{"server", rec.Server("twitch")}, {"key", "k"}}};
  });
  ASSERT_TRUE(obs.Start());

  Runner r;
  auto ctx = [] { return Context(Clock::now() + 5s); };
  auto [c, err] = r.Run(Dial(ctx(), "127.0.0.1", obs.Port(), ""));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(r.Run(c.StartStream(ctx())));
  EXPECT_TRUE(rec.WaitFor(
      [](const auto& ps) { return ps.size() == 1 && ps[0].App == "twitch" && ps[0].Key == "k" && ps[0].Tags > 10; },
      10s))
      << obs.FFmpegLog();
  EXPECT_TRUE(r.Run(c.Streaming(ctx())).first);
  ASSERT_FALSE(r.Run(c.StopStream(ctx())));
  EXPECT_TRUE(rec.WaitFor([](const auto& ps) { return ps.size() == 1 && ps[0].Ended; }, 10s));
  EXPECT_FALSE(r.Run(c.Streaming(ctx())).first);
}

// The program prints its port and serves until a signal.
TEST(FakeOBS, Program) {
  common::testing::TempDir dir("zd-fakeobs");
  core::testing::Child p({FAKE_OBS_PROGRAM, "--password", "pw"}, dir / "err.log", true);
  ASSERT_TRUE(p.Started());
  const std::string line = ReadLine(p.Out(), 5s);
  const int port = std::atoi(line.c_str());
  ASSERT_GT(port, 0) << line << common::testing::ReadFile(dir / "err.log");

  RawClient rc;
  ASSERT_TRUE(rc.Connect("127.0.0.1", port));
  auto hello = rc.Read();
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find("\"authentication\""), std::string::npos);
  EXPECT_EQ(p.Stop(SIGTERM, 5000ms), 0);
}

}  // namespace
}  // namespace obsws::testing
