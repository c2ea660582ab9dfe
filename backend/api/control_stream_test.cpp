// The control routes with real peers: ffmpeg publishes a barcode stream
// into the core, which forwards it to nginx; one stream serves every check.
#include "api/testing/server.h"
#include "core/testing/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>

namespace api {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using core::testing::WaitFor;

using testing::Answer;
using testing::call;

TEST(ControlStream, DelayClipsCutAndResume) {
  core::testing::Nginx ng;
  ASSERT_TRUE(ng.Start()) << ng.Log();
  common::testing::TempDir clips("zd-api-clips");
  testing::Harness h;
  auto err = h.store().Update([&](config::Config& c) -> std::optional<config::StoreError> {
    for (auto& r : *c.routes) {
      r.enabled = r.id == "twitch";
      r.server = ng.DestServer();
      r.followDelay = true;
    }
    c.clip = {true, 5, clips.path().string()};
    return std::nullopt;
  });
  ASSERT_FALSE(err) << err->message;
  h.app().Start();
  const std::uint16_t port = h.port();
  core::testing::BarcodePublisher enc(
      {.IngestURL = core::testing::IngestURL(h.app().Ingest().Port, "twitch", "k"), .RefURL = ng.RefURL("k")});
  ASSERT_TRUE(enc.Start()) << enc.Log();
  ASSERT_TRUE(ng.WaitForNotice("publish", "dest", "k", 20s)) << enc.Log();
  // The encoder's pace as it arrives: a clip holds the newest seconds of
  // arrival, and a starved encoder sends more or less stream time in them.
  core::testing::Watcher ref(ng.RefURL("k"));
  ref.Start();
  // A clip of 5 s, asked at `requested`, holds 5 s of stream from the
  // keyframe before (one a second), give or take what the pace strayed.
  auto expectFiveSeconds = [&](const Answer& a, core::testing::Clock::time_point requested) {
    const std::int64_t stray = ref.Stray(requested, 5s).count();
    EXPECT_GE(a.body["durationMs"], 4900 - stray);
    EXPECT_LE(a.body["durationMs"], 6100 + stray);
  };

  const Answer delayed = call(port, "POST", "/api/v1/delay", R"({"action":"enable","seconds":30})");
  ASSERT_EQ(delayed.status, 200) << delayed.text;
  EXPECT_EQ(delayed.body["delay"]["on"], true);
  EXPECT_EQ(delayed.body["delay"]["seconds"], 30);
  EXPECT_EQ(delayed.body["delay"]["phase"], "arming");
  EXPECT_EQ(delayed.body["streaming"], true);

  // Clips of clip.seconds (5 s, from the keyframe before), once the buffer
  // holds more than that.
  ASSERT_TRUE(WaitFor([&] { return call(port, "GET", "/api/v1/state").body.value("sessionMs", 0) > 7000; }, 20s));
  for (const char* body : {"", "{}"}) {
    SCOPED_TRACE(body);
    const auto requested = core::testing::Clock::now();
    const Answer a = call(port, "POST", "/api/v1/clip", body);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(std::filesystem::path(a.body["path"].get<std::string>()).parent_path(), clips.path());
    EXPECT_TRUE(std::filesystem::exists(a.body["path"].get<std::string>()));
    expectFiveSeconds(a, requested);
    EXPECT_EQ(a.body["width"], 256);
    EXPECT_EQ(a.body["height"], 32);
    EXPECT_EQ(a.body["hasAudio"], true);
  }

  // The quick clip answers the same Info; seconds come from the address.
  const auto requested = core::testing::Clock::now();
  const Answer quick = call(port, "GET", std::string("/api/v1/quick/clip?seconds=5&token=") + testing::Token);
  ASSERT_EQ(quick.status, 200) << quick.text;
  EXPECT_TRUE(std::filesystem::exists(quick.body["path"].get<std::string>()));
  expectFiveSeconds(quick, requested);

  // The legacy status sees the stream and the buffer of its route.
  const Answer status = call(port, "GET", "/api/status");
  ASSERT_EQ(status.status, 200) << status.text;
  EXPECT_EQ(status.body["receiving"], true);
  EXPECT_EQ(status.body["mode"], "DELAYED");
  EXPECT_GT(status.body["bufferedMs"], 5000);

  // Two requests at once: while one writes, the other is refused at once.
  // Rounds in which one ended before the other began prove nothing.
  bool refused = false;
  for (int round = 0; round < 20 && !refused; ++round) {
    Answer answers[2];
    std::latch go(2);
    auto post = [&](int i) {
      go.arrive_and_wait();
      answers[i] = call(port, "POST", "/api/v1/clip");
    };
    std::thread a(post, 0), b(post, 1);
    a.join();
    b.join();
    for (int i : {0, 1}) {
      if (answers[i].status == 200) continue;
      EXPECT_EQ(answers[i].status, 409) << answers[i].text;
      EXPECT_EQ(answers[i].body, json::parse(R"({"error":"clip_busy","detail":"a clip is already being written"})"));
      EXPECT_EQ(answers[1 - i].status, 200) << answers[1 - i].text;
      refused = true;
    }
  }
  EXPECT_TRUE(refused);

  const Answer cut = call(port, "POST", "/api/v1/stream/cut");
  ASSERT_EQ(cut.status, 200) << cut.text;
  EXPECT_EQ(cut.body["cut"], true);
  EXPECT_FALSE(cut.body["routes"][0].contains("output")) << cut.text;
  EXPECT_TRUE(ng.WaitForNotice("publish_done", "dest", "k", 10s));

  const Answer resumed = call(port, "POST", "/api/v1/stream/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.text;
  EXPECT_EQ(resumed.body["cut"], false);
  EXPECT_TRUE(resumed.body["routes"][0].contains("output")) << resumed.text;
  EXPECT_TRUE(ng.WaitForNotice("publish", "dest", "k", 10s, 2));

  ASSERT_EQ(call(port, "PATCH", "/api/v1/config", R"({"clip":{"enabled":false}})").status, 200);
  const Answer off = call(port, "POST", "/api/v1/clip", "{}");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body["error"], "clip_disabled");
}

}  // namespace
}  // namespace api
