#include "core/testing/harness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace core::testing {
namespace {

using namespace std::chrono_literals;

// picture draws value as the encoder does, in full-range gray with each
// pixel pulled `noise` towards the middle.
std::vector<std::uint8_t> picture(std::int64_t value, int noise) {
  std::vector<std::uint8_t> px(std::size_t{kBarcodeWidth} * kBarcodeHeight);
  for (int y = 0; y < kBarcodeHeight; y++) {
    for (int x = 0; x < kBarcodeWidth; x++) {
      bool one = (value >> (kBarcodeBits - 1 - x / (kBarcodeWidth / kBarcodeBits))) & 1;
      px[static_cast<std::size_t>(y * kBarcodeWidth + x)] = static_cast<std::uint8_t>(one ? 255 - noise : noise);
    }
  }
  return px;
}

TEST(DecodeBarcode, ReadsTheColumnsAndRefusesUnclearFrames) {
  struct Case {
    const char* name;
    std::int64_t value;
    int noise;
    void (*spoil)(std::vector<std::uint8_t>&);
    std::optional<std::int64_t> want;
  };
  auto none = [](std::vector<std::uint8_t>&) {};
  Case cases[] = {
      {"zero", 0, 0, none, 0},
      {"all ones", 0xFFFF, 0, none, 0xFFFF},
      {"most significant bit on the left", 0x8000, 0, none, 0x8000},
      {"least significant bit on the right", 1, 0, none, 1},
      {"restarted encoder with noise", 20000, 60, none, 20000},
      {"gray column", 12345, 0,
       [](auto& px) {
         for (int y = 0; y < kBarcodeHeight; y++) px[y * kBarcodeWidth + 40] = 128;
       },
       std::nullopt},
      {"column half white", 0, 0,
       [](auto& px) {
         for (int x = 48; x < 64; x++) px[x] = px[kBarcodeWidth * 4 + x] = 255;
       },
       std::nullopt},
      {"short frame", 7, 0, [](auto& px) { px.pop_back(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    auto px = picture(c.value, c.noise);
    c.spoil(px);
    EXPECT_EQ(DecodeBarcode(px), c.want) << c.name;
  }
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One encoder tees to "ref" and straight to "dest", so both copies arrive
// together; a killed encoder ends, and its successor's numbers are read.
TEST(Harness, MeasuresDelayAndFollowsEncoders) {
  Nginx ng;
  ASSERT_TRUE(ng.Start()) << ng.Log();
  Probe probe(ng.RefURL("s1"), ng.DestURL("s1"));
  probe.Start();
  double started = wallSeconds();
  BarcodePublisher enc({.IngestURL = IngestURL(ng.RTMPPort(), "dest", "s1"), .RefURL = ng.RefURL("s1")});
  ASSERT_TRUE(enc.Start());

  // Three seconds of video, so at least two keyframe intervals were read.
  for (Watcher* w : {&probe.Ref(), &probe.Dest()}) {
    ASSERT_TRUE(w->WaitForFrame(90, 20s)) << probe.Summary() << "\n" << w->Log() << enc.Log();
  }
  EXPECT_TRUE(probe.WaitForDelay(0, 0.3, 5s)) << probe.Summary();
  for (Watcher* w : {&probe.Ref(), &probe.Dest()}) {
    auto frames = w->Frames();
    EXPECT_GE(frames.size(), 30u) << w->URL();
    EXPECT_TRUE(Jumps(frames).empty()) << w->URL() << " jumps from " << Jumps(frames).front().From;
    EXPECT_LT(frames.back(), 20000) << w->URL();
  }

  for (const char* app : {"ref", "dest"}) EXPECT_TRUE(ng.WaitForNotice("publish", app, "s1", 5s)) << app;
  for (const auto& n : ng.Notices()) {
    EXPECT_EQ(n.Kind, "publish");
    EXPECT_EQ(n.Name, "s1");
    EXPECT_GT(n.Time, started - 0.5) << n.App;  // nginx's clock is read once per event
    EXPECT_LT(n.Time, wallSeconds()) << n.App;
  }
  EXPECT_EQ(ng.Notices().size(), 2u);

  enc.Kill();
  EXPECT_EQ(enc.Wait(5s), 128 + SIGKILL);
  for (const char* app : {"ref", "dest"}) EXPECT_TRUE(ng.WaitForNotice("publish_done", app, "s1", 5s)) << app;

  // Started seconds after the first, so its recording has a name of its own.
  BarcodePublisher again({.IngestURL = ng.DestURL("s1"), .RefURL = ng.RefURL("s1"), .StartNumber = 20000});
  ASSERT_TRUE(again.Start());
  for (Watcher* w : {&probe.Ref(), &probe.Dest()}) {
    EXPECT_TRUE(w->WaitForFrame(20000, 20s)) << probe.Summary() << "\n" << w->Log();
    EXPECT_LT(w->Newest().value_or(0), 20000 + 30 * 30) << w->URL();
  }
  EXPECT_TRUE(again.Stop().has_value());
  probe.Stop();
  ng.Stop();
  for (const char* app : {"ref", "dest"}) EXPECT_EQ(ng.Recordings(app, "s1").size(), 2u) << app;
}

// The tap hands an encoder's stream on unchanged and counts its frames as
// the recording holds them; a cut ends the encoder's connection.
TEST(RTMPTap, CountsWhatItHandsOnAndCuts) {
  Nginx ng;
  ASSERT_TRUE(ng.Start()) << ng.Log();
  RTMPTap tap(ng.RTMPPort());
  ASSERT_TRUE(tap.Start());
  BarcodePublisher enc({.IngestURL = IngestURL(tap.Port(), "ref", "s1"), .Duration = 3s});
  ASSERT_TRUE(enc.Start());
  EXPECT_EQ(enc.Wait(60s), 0) << enc.Log();
  ASSERT_TRUE(ng.WaitForNotice("publish_done", "ref", "s1", 30s));
  const auto recs = ng.Recordings("ref", "s1");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_GE(tap.Frames(), 60);
  EXPECT_EQ(FLVVideoFrames(recs[0]), tap.Frames());

  BarcodePublisher cut({.IngestURL = IngestURL(tap.Port(), "ref", "s2")});
  ASSERT_TRUE(cut.Start());
  const std::int64_t before = tap.Frames();
  ASSERT_TRUE(tap.WaitFor([&](int conns, std::int64_t frames) { return conns == 2 && frames > before + 30; }, 60s));
  tap.Cut();
  EXPECT_TRUE(cut.Wait(60s).has_value()) << cut.Log();
  EXPECT_TRUE(ng.WaitForNotice("publish_done", "ref", "s2", 30s));
}

}  // namespace
}  // namespace core::testing
