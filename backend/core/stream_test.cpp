// The whole road with real peers: ffmpeg draws frame numbers and publishes
// them into the core and, unchanged, to nginx "ref"; the core forwards to
// nginx "dest"; a probe reads the numbers from both and measures the delay.
#include "core/testing/core.h"
#include "core/testing/harness.h"
#include "rtmp/testing/flv.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

namespace core {
namespace {

using namespace core::testing;

// dtsRising tells whether the recording's video decoding times rise.
bool dtsRising(const fs::path& rec, std::string& why) {
  auto out = rtmp::testing::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=dts",
                                 "-of", "csv=p=0", rec.string()});
  std::istringstream in(out.Out);
  long long last = -1, n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "N/A") continue;
    const long long dts = std::stoll(line);
    if (dts <= last) {
      why = "dts " + std::to_string(dts) + " after " + std::to_string(last);
      return false;
    }
    last = dts;
    ++n;
  }
  why = std::to_string(n) + " packets";
  return n > 0;
}

class StreamTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(ng_.Start()) << ng_.Log();
    useOnly({"twitch"}, ng_.DestServer());
    update([](config::Config& c) { route(c, "twitch").followDelay = true; });
  }
  // encode starts the barcode encoder on route twitch with key, numbering
  // from first.
  std::unique_ptr<BarcodePublisher> encode(const std::string& key, std::int64_t first = 0) {
    BarcodeOptions o;
    o.IngestURL = IngestURL(port(), "twitch", key);
    o.RefURL = ng_.RefURL(key);
    o.StartNumber = first;
    auto enc = std::make_unique<BarcodePublisher>(o);
    EXPECT_TRUE(enc->Start()) << enc->Log();
    return enc;
  }

  Nginx ng_;
};

TEST_F(StreamTest, LiveThenDelayedFromTheStart) {
  start();
  {
    auto enc = encode("k1");
    Probe probe(ng_.RefURL("k1"), ng_.DestURL("k1"));
    probe.Start();
    EXPECT_TRUE(probe.WaitForDelay(0, 0.3, 20s, 2s)) << probe.Summary();
    enc->Stop();
    EXPECT_TRUE(ng_.WaitForNotice("publish_done", "dest", "k1", 5s));
  }
  const auto recs = ng_.Recordings("dest", "k1");
  ASSERT_EQ(recs.size(), 1u);
  auto probe = rtmp::testing::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                   "csv=p=0", recs[0].string()});
  EXPECT_NE(probe.Out.find("h264,256,32"), std::string::npos) << probe.Out;
  EXPECT_NE(probe.Out.find("aac"), std::string::npos) << probe.Out;
  std::string why;
  EXPECT_TRUE(dtsRising(recs[0], why)) << why;

  // Switched on before the publish: the stream goes out 8 s late from its
  // first frame on.
  ASSERT_FALSE(app_->EnableDelay(8, SourceUser));
  auto enc = encode("k2");
  Probe delayed(ng_.RefURL("k2"), ng_.DestURL("k2"));
  delayed.Start();
  EXPECT_TRUE(delayed.WaitForDelay(8, 0.3, 30s, 2s)) << delayed.Summary();
}

// The encoder stops: a delayed stream drains its footage to the last frame
// when drainOnStop is on and ends at once when it is off; a live one sends
// what is left.
TEST_F(StreamTest, EndOfStream) {
  struct Case {
    const char* key;
    int delay;
    bool drain;
    double minTail;  // s from the encoder's end to the destination's
  };
  const std::vector<Case> cases = {
      {"drain", 8, true, 6.5},
      {"nodrain", 3, false, 0},
      {"live", 0, false, 0},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    update([&](config::Config& cfg) { cfg.delay.drainOnStop = c.drain; });
    if (c.delay > 0) {
      ASSERT_FALSE(app_->EnableDelay(c.delay, SourceUser));
    } else {
      ASSERT_FALSE(app_->DisableDelay(SourceUser));
    }
    auto enc = encode(c.key);
    Probe probe(ng_.RefURL(c.key), ng_.DestURL(c.key));
    probe.Start();
    ASSERT_TRUE(probe.WaitForDelay(c.delay, 0.3, 30s, 2s)) << probe.Summary();
    std::this_thread::sleep_for(1s);
    enc->Stop();
    const auto stopped = Clock::now();
    ASSERT_TRUE(ng_.WaitForNotice("publish_done", "dest", c.key, std::chrono::seconds(c.delay + 8)));
    const double tail = std::chrono::duration<double>(Clock::now() - stopped).count();
    EXPECT_GE(tail, c.minTail);
    // What reached the destination tells the endings apart however busy
    // the machine is: a stream that goes on sending while it ends catches
    // up with the encoder's last frame.
    const auto behind = [&]() -> std::optional<double> {
      const auto ref = probe.Ref().Newest(), dest = probe.Dest().Newest();
      if (!ref || !dest) return std::nullopt;
      return static_cast<double>(*ref - *dest);
    };
    if (c.drain || c.delay == 0) {
      // Once the watchers have read the last frames on both sides.
      EXPECT_TRUE(WaitFor([&] { return behind() && std::abs(*behind()) <= 5; })) << probe.Summary();
    } else {
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(behind()) << probe.Summary();
      EXPECT_GE(*behind(), (c.delay - 1) * 30) << probe.Summary();
    }
  }
}

// The encoder dies and comes back on the same URL within the delay: the
// destination stream goes on without a second publish, and the delay is
// shorter by the whole seconds of the outage.
TEST_F(StreamTest, EncoderReturnsWithinTheDelay) {
  update([](config::Config& c) {
    c.delay.drainOnStop = true;
    c.automation.recover.mode = "hint";
  });
  start();
  ASSERT_FALSE(app_->EnableDelay(20, SourceUser));
  auto enc = encode("k1");
  Probe probe(ng_.RefURL("k1"), ng_.DestURL("k1"));
  probe.Start();
  ASSERT_TRUE(probe.WaitForDelay(20, 0.3, 45s, 2s)) << probe.Summary();
  const auto killed = std::chrono::steady_clock::now();
  enc->Kill();
  enc->Wait(5s);
  std::this_thread::sleep_for(5s);
  enc = encode("k1", 20000);
  auto ev = waitEvent("recovered", {{"route", "twitch"}}, 60s);
  ASSERT_FALSE(ev.is_null());
  // The gap is whole seconds, at least the pause, and at most the time from
  // the kill to the return (however long the new encoder took to start).
  const auto upTo = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  const int gap = ev["gapMs"].get<int>();
  EXPECT_EQ(gap % 1000, 0);
  EXPECT_GE(gap, 4000);
  EXPECT_LE(gap, upTo.count() + 1000);
  const int seconds = 20 - gap / 1000;
  EXPECT_EQ(ev["seconds"], seconds);
  EXPECT_EQ(app_->Delay().Seconds, seconds);
  // After the seam the new frames arrive the shorter delay late.
  ASSERT_TRUE(probe.Dest().WaitForFrame(20000, 40s)) << probe.Summary();
  EXPECT_TRUE(probe.WaitForDelay(seconds, 0.3, 10s, 2s)) << probe.Summary();
  int publishes = 0;
  for (const auto& n : ng_.Notices()) publishes += n.Kind == "publish" && n.App == "dest";
  EXPECT_EQ(publishes, 1);
}

}  // namespace
}  // namespace core
