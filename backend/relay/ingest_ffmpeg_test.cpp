// Real encoders against the ingest: Debian's ffmpeg publishes to loopback.
#include "common/testing/slowdown.h"
#include "media/classify.h"
#include "relay/testing/ingest.h"
#include "rtmp/testing/flv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing::Ingest;
using testing::Process;

std::vector<std::string> encoder(const std::string& out, int bframes, bool realtime, int seconds) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  if (realtime) a.push_back("-re");
  for (const char* s : {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-c:v", "libx264",
                        "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-sc_threshold", "0", "-c:a", "aac",
                        "-ar", "48000", "-ac", "2", "-flags", "+global_header"}) {
    a.push_back(s);
  }
  a.insert(a.end(), {"-bf", std::to_string(bframes), "-t", std::to_string(seconds)});
  if (out.find('|') != std::string::npos) {
    a.insert(a.end(), {"-f", "tee", out});
  } else {
    a.insert(a.end(), {"-f", "flv", out});
  }
  return a;
}

TEST_F(Ingest, FFmpegPublishArrivesUnchanged) {
  Start();
  auto dir = rtmp::testing::TempDir();
  ASSERT_FALSE(dir.empty());
  auto copy = dir / "copy.flv";
  std::string url = "rtmp://127.0.0.1:" + std::to_string(srv_->Port()) + "/Twitch/live_k1?x=1";
  Process ff(encoder("[f=flv:onfail=abort]" + url + "|[f=flv]" + copy.string(), 0, true, 10));
  ASSERT_TRUE(ff.Started());
  EXPECT_EQ(ff.Wait(60s), 0);
  ASSERT_TRUE(waitFor([&] { return pubs_.size() == 1 && pubs_[0].ended; }));
  const auto& pub = pubs_[0];
  EXPECT_EQ(pub.app, "twitch");
  EXPECT_EQ(pub.key, "live_k1?x=1");
  std::string port = pub.remote.substr(std::min(pub.remote.size(), std::strlen("127.0.0.1:")));
  EXPECT_TRUE(pub.remote.rfind("127.0.0.1:", 0) == 0 && !port.empty() &&
              port.find_first_not_of("0123456789") == std::string::npos)
      << pub.remote;

  auto file = rtmp::testing::ReadFLV(copy);
  std::vector<const rtmp::testing::FLVTag*> want;
  for (const auto& t : file) {
    if (t.Type == 8 || t.Type == 9) want.push_back(&t);
  }
  std::vector<const rtmp::Message*> got;
  for (const auto& t : pub.tags) {
    if (t.Type == 8 || t.Type == 9) got.push_back(&t);
  }
  ASSERT_GT(want.size(), 300u);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i]->Type, want[i]->Type) << i;
    ASSERT_EQ(got[i]->Timestamp, want[i]->Timestamp) << i;
    ASSERT_EQ(*got[i]->Body, want[i]->Body) << i;
  }

  int videoHeaders = 0, keyframes = 0, aacHeaders = 0, data = 0;
  for (const auto& t : pub.tags) {
    auto in = media::Classify(t.Type, *t.Body);
    if (in.Kind == media::KindVideo && in.Header) videoHeaders++;
    if (in.Keyframe) keyframes++;
    if (in.Kind == media::KindData) data++;
    if (in.Kind == media::KindAudio && in.Header) {
      aacHeaders++;
      EXPECT_EQ(in.Codec, "AAC");
      auto cfg = media::AudioConfig(std::span(*t.Body).subspan(in.BodyOffset));
      EXPECT_EQ(cfg, (media::AudioParams{48000, 2}));
    }
  }
  EXPECT_EQ(videoHeaders, 1);
  EXPECT_EQ(keyframes, 5);
  EXPECT_EQ(aacHeaders, 1);
  EXPECT_GE(data, 1);
  std::filesystem::remove_all(dir);
}

TEST_F(Ingest, FFmpegBFramesCarryCompositionOffsets) {
  Start();
  std::string url = "rtmp://127.0.0.1:" + std::to_string(srv_->Port()) + "/live/k";
  Process ff(encoder(url, 2, false, 2));
  ASSERT_TRUE(ff.Started());
  EXPECT_EQ(ff.Wait(60s), 0);
  ASSERT_TRUE(waitFor([&] { return pubs_.size() == 1 && pubs_[0].ended; }));
  int positive = 0;
  for (const auto& t : pubs_[0].tags) {
    if (media::Classify(t.Type, *t.Body).CompositionOffset > 0) positive++;
  }
  EXPECT_GT(positive, 0);
}

TEST_F(Ingest, FFmpegRejectedExitsQuickly) {
  reject_ = "no_key";
  Start();
  std::string url = "rtmp://127.0.0.1:" + std::to_string(srv_->Port()) + "/live/";
  Process ff(encoder(url, 0, true, 30));
  ASSERT_TRUE(ff.Started());
  // Refused, it ends with a failure, long before its 30 s would have run
  // out; a publish that went on would end with 0.
  int rc = ff.Wait(common::testing::Scaled(60s));
  EXPECT_NE(rc, -1) << "still running after a minute";
  EXPECT_NE(rc, 0);
}

}  // namespace
}  // namespace relay
