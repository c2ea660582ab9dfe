// A real 1440p60 x264 stream through Classify, the analyzer and Check.
#include "platform/platform.h"

#include "common/json.h"
#include "rtmp/testing/flv.h"

#include <gtest/gtest.h>


namespace platform {
namespace {

std::string issue(const std::vector<Issue>& list, std::string_view code) {
  for (const auto& i : list) {
    if (i.Code == code) return common::WriteJSON(ToJSON(i), -1);
  }
  return "";
}

TEST(CheckFFmpeg, Stream1440p60WithLongGOP) {
  auto dir = rtmp::testing::TempDir();
  ASSERT_FALSE(dir.empty());
  auto clip = dir / "clip.flv";
  auto enc = rtmp::testing::Run({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                 "testsrc2=size=2560x1440:rate=60", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                                 "-t", "5.5", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-pix_fmt", "yuv420p", "-g", "300", "-b:v", "4000k", "-c:a", "aac", "-f", "flv",
                                 clip.string()},
                                std::chrono::seconds(120));
  ASSERT_EQ(enc.Status, 0);
  media::Analyzer an;
  const std::int64_t start = 1'000'000'000;
  std::int64_t recv = start;
  for (const auto& tag : rtmp::testing::ReadFLV(clip)) {
    recv = start + std::int64_t{tag.Timestamp} * 1'000'000;
    an.Observe(tag.Type, tag.Body, media::Classify(tag.Type, tag.Body), tag.Timestamp, recv);
  }
  media::Snapshot s = an.Snapshot(recv);
  ASSERT_TRUE(s.Video);
  EXPECT_EQ(s.Video->Width, 2560);
  EXPECT_EQ(s.Video->Height, 1440);
  EXPECT_EQ(s.Video->FPS, 60.0);

  auto kick = Check("kick", s);
  EXPECT_EQ(issue(kick, "resolution"), R"({"code":"resolution","severity":"error","params":{"height":1440,"max":1080}})");
  EXPECT_EQ(issue(kick, "keyframe_interval"), R"({"code":"keyframe_interval","severity":"warn","params":{"seconds":5}})");
  auto twitch = Check("twitch", s);
  EXPECT_EQ(issue(twitch, "resolution"), "");
  EXPECT_NE(issue(twitch, "keyframe_interval"), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
