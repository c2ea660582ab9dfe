// ffmpeg publishes a real stream into ingest_probe, whose printed
// statistics must describe it.
#include "common/testing/slowdown.h"
#include "relay/testing/peer.h"
#include "rtmp/testing/flv.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;

int freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// probeLines are the probe's output lines of one kind ("tag", "snapshot").
std::vector<nlohmann::json> probeLines(const std::filesystem::path& p, const char* kind) {
  std::ifstream f(p);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(f, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains(kind)) out.push_back(std::move(j));
  }
  return out;
}

// windowMediaMs is the media time that came in the four whole seconds
// before a snapshot taken at atMs, the seconds its bitrate covers: the
// newest audio or video timestamp then less the newest one before them.
double windowMediaMs(const std::vector<nlohmann::json>& tags, std::int64_t atMs) {
  const std::int64_t second = atMs / 1000;
  std::int64_t before = 0, newest = 0;
  for (const auto& t : tags) {
    const int type = t["tag"]["type"];
    if (type != 8 && type != 9) continue;
    const std::int64_t at = t["atMs"].get<std::int64_t>() / 1000, ts = t["tag"]["timestamp"];
    if (at < second - 4) before = std::max(before, ts);
    if (at >= second - 4 && at < second) newest = std::max(newest, ts);
  }
  return static_cast<double>(newest - before);
}

TEST(ProbeFFmpeg, SnapshotDescribesTheStream) {
  auto dir = rtmp::testing::TempDir();
  ASSERT_FALSE(dir.empty());
  auto clip = dir / "clip.flv";
  // Encoded ahead of time so that the live publish is a plain copy that
  // keeps pace on a busy machine.
  auto enc = rtmp::testing::Run(
      {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100", "-t", "12", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
       "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-b:v", "3000k", "-c:a", "aac", "-ar", "44100", "-ac", "2", "-f",
       "flv", clip.string()},
      600s);
  ASSERT_EQ(enc.Status, 0);
  double clipKbps = static_cast<double>(std::filesystem::file_size(clip)) * 8 / 12 / 1000;

  auto out = dir / "probe.jsonl";
  int port = freePort();
  testing::Process probe({ZD_INGEST_PROBE, "127.0.0.1:" + std::to_string(port)}, out.string());
  ASSERT_TRUE(probe.Started());
  const auto until = [](auto done, std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + common::testing::Scaled(limit);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (done()) return true;
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return testing::Peer(port).Connected(); }, 30s)) << "the probe does not listen";
  testing::Process ff({"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", clip.string(), "-c", "copy", "-f", "flv",
                       "rtmp://127.0.0.1:" + std::to_string(port) + "/live/key"});
  ASSERT_TRUE(ff.Started());
  // Eight seconds of the stream, however long they take to come, and a
  // snapshot whose bitrate covers two seconds of it at least.
  nlohmann::json s;
  double mediaMs = 0;
  until(
      [&] {
        auto lines = probeLines(out, "snapshot");
        if (lines.empty()) return false;
        s = lines.back()["snapshot"];
        mediaMs = windowMediaMs(probeLines(out, "tag"), lines.back()["atMs"].get<std::int64_t>());
        return s.value("frames", 0) >= 240 && mediaMs >= 2000;
      },
      120s);
  ff.Signal(SIGTERM);
  ff.Wait(5s);
  probe.Signal(SIGTERM);
  EXPECT_EQ(probe.Wait(5s), 0);

  ASSERT_TRUE(s.is_object()) << "no snapshot printed";
  const auto& v = s["video"];
  ASSERT_TRUE(v.is_object()) << s.dump();
  EXPECT_EQ(v["codec"], "H.264");
  EXPECT_EQ(v["width"], 1920);
  EXPECT_EQ(v["height"], 1080);
  EXPECT_EQ(v["fps"], 30.0);
  EXPECT_EQ(v["keyframeIntervalMs"], 2000);
  EXPECT_EQ(v["bFrames"], true);
  EXPECT_TRUE(v["encoder"].is_string() && v["encoder"].get<std::string>().rfind("Lavf", 0) == 0) << v["encoder"];
  EXPECT_EQ(s["audio"], nlohmann::json({{"codec", "AAC"}, {"sampleRate", 44100}, {"channels", 2}}));
  // The bitrate is the rate the stream came at in the four whole seconds
  // before the snapshot. A publisher starved on a busy machine falls
  // behind and then catches up, so those seconds may have brought more or
  // less than four seconds of the stream: the file's rate is scaled by the
  // media time that came in them.
  EXPECT_GE(mediaMs, 2000);
  const double expected = clipKbps * mediaMs / 4000;
  double kbps = s["bitrateKbps"].get<double>();
  EXPECT_NEAR(kbps, expected, expected * 0.15)
      << "measured " << kbps << " kbit/s; file " << clipKbps << " kbit/s, " << mediaMs << " ms of it in the meter's seconds";
  EXPECT_EQ(s["timestampGlitches"], 0);
  EXPECT_GT(s["frames"].get<int>(), 180);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace relay
