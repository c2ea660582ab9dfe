#include "rtmp/h264.h"
#include "rtmp/testing/bits.h"
#include "rtmp/testing/flv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

using spsWriter = testing::BitWriter;

Bytes record(const Bytes& sps) {
  Bytes r = {1, 0x64, 0, 0x28, 0xFF, 0xE1, static_cast<std::uint8_t>(sps.size() >> 8),
             static_cast<std::uint8_t>(sps.size())};
  for (std::uint8_t b : sps) r.push_back(b);
  for (std::uint8_t b : {1, 0, 4, 0x68, 0xEE, 0x3C, 0x80}) r.push_back(b);  // one PPS
  return r;
}

struct spsFields {
  int profile = 100;
  int chromaFormat = 1;  // written for High profiles only
  bool separatePlanes = false;
  bool scaling = false;
  int pocType = 0;
  int widthMBs = 120, heightUnits = 68;
  bool frameMBsOnly = true;
  bool cropping = false;
  int crop[4] = {0, 0, 0, 0};
};

Bytes makeSPS(const spsFields& f) {
  spsWriter w;
  w.U(8, f.profile).U(8, 0).U(8, 40).UE(0);
  if (f.profile == 100 || f.profile == 244) {
    w.UE(f.chromaFormat);
    if (f.chromaFormat == 3) w.U(1, f.separatePlanes);
    w.UE(2).UE(2).U(1, 0).U(1, f.scaling);
    for (int i = 0; f.scaling && i < (f.chromaFormat != 3 ? 8 : 12); i++) {
      w.U(1, 1);  // present: a list of deltas that hit 0 (use the default)
      w.SE(-8);
    }
  }
  w.UE(4).UE(f.pocType);
  if (f.pocType == 0) w.UE(2);
  if (f.pocType == 1) {
    w.U(1, 0).SE(-3).SE(5).UE(3).SE(1).SE(-2).SE(300);
  }
  w.UE(4).U(1, 0).UE(f.widthMBs - 1).UE(f.heightUnits - 1).U(1, f.frameMBsOnly);
  if (!f.frameMBsOnly) w.U(1, 1);
  w.U(1, 1).U(1, f.cropping);
  if (f.cropping) {
    for (int c : f.crop) w.UE(c);
  }
  w.U(1, 0);  // no VUI
  return w.NAL();
}

TEST(H264, SyntheticSPS) {
  struct Case {
    const char* name;
    spsFields f;
    PictureSize want;
  };
  const Case cases[] = {
      {"1080p crop bottom 8", {.cropping = true, .crop = {0, 0, 0, 4}}, {1920, 1080}},
      {"baseline poc 2", {.profile = 66, .pocType = 2, .widthMBs = 20, .heightUnits = 15}, {320, 240}},
      {"poc type 1", {.pocType = 1, .widthMBs = 40, .heightUnits = 30}, {640, 480}},
      {"scaling lists 4:2:0", {.scaling = true, .widthMBs = 80, .heightUnits = 45}, {1280, 720}},
      {"scaling lists 4:4:4", {.profile = 244, .chromaFormat = 3, .scaling = true, .widthMBs = 80, .heightUnits = 45},
       {1280, 720}},
      {"4:4:4 crop in pixels", {.profile = 244, .chromaFormat = 3, .widthMBs = 86, .heightUnits = 48, .cropping = true, .crop = {0, 11, 0, 1}},
       {1365, 767}},
      {"4:2:2 crop", {.chromaFormat = 2, .widthMBs = 86, .heightUnits = 48, .cropping = true, .crop = {0, 5, 0, 1}},
       {1366, 767}},
      {"monochrome crop", {.chromaFormat = 0, .widthMBs = 86, .heightUnits = 48, .cropping = true, .crop = {1, 10, 0, 1}},
       {1365, 767}},
      {"separate planes crop", {.profile = 244, .chromaFormat = 3, .separatePlanes = true, .widthMBs = 86, .heightUnits = 48, .cropping = true, .crop = {0, 11, 0, 1}},
       {1365, 767}},
      {"interlaced 1080", {.heightUnits = 34, .frameMBsOnly = false, .cropping = true, .crop = {0, 0, 0, 2}},
       {1920, 1080}},
      {"interlaced monochrome", {.chromaFormat = 0, .heightUnits = 34, .frameMBsOnly = false, .cropping = true, .crop = {0, 0, 0, 4}},
       {1920, 1080}},
      // 1024 x 1 macroblocks: the RBSP holds 00 00 0x runs that need escaping.
      {"escaped", {.profile = 66, .pocType = 2, .widthMBs = 1, .heightUnits = 1024}, {16, 16384}},
  };
  for (const auto& c : cases) {
    PictureSize got{7, 7};
    auto ec = ParseAVCConfig(record(makeSPS(c.f)), got);
    EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Width << "x" << got.Height;
  }
}

TEST(H264, BadInputLeavesSizeUnchanged) {
  Bytes good = record(makeSPS({}));
  Bytes allZero = {0x67};
  allZero.resize(40, 0);
  Bytes hugeWidth = makeSPS({.widthMBs = 5000});
  Bytes cropAll = makeSPS({.widthMBs = 2, .cropping = true, .crop = {8, 8, 0, 0}});
  Bytes shortLen = good;
  shortLen[7] = 200;  // SPS length past the end
  Bytes badVersion = good;
  badVersion[0] = 0;
  Bytes notSPS = good;
  notSPS[8] = 0x68;
  struct Case {
    const char* name;
    Bytes rec;
    boost::system::error_code want;
  };
  const Case cases[] = {
      {"empty", {}, H264Errc::BadConfig},
      {"version 0", badVersion, H264Errc::BadConfig},
      {"no SPS", {1, 0x64, 0, 0x28, 0xFF, 0xE0, 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80}, H264Errc::NoSPS},
      {"SPS count without bytes", {1, 0x64, 0, 0x28, 0xFF, 0xE1}, H264Errc::BadConfig},
      {"SPS length past the end", shortLen, H264Errc::BadConfig},
      {"zero-length SPS", {1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 0}, H264Errc::BadSPS},
      {"not an SPS", notSPS, H264Errc::BadSPS},
      {"exp-golomb past the end", record(allZero), H264Errc::BadSPS},
      {"width beyond any level", record(hugeWidth), H264Errc::BadSPS},
      {"cropped to width 0", record(cropAll), H264Errc::BadSPS},
  };
  for (const auto& c : cases) {
    PictureSize got{7, 9};
    EXPECT_EQ(ParseAVCConfig(c.rec, got), c.want) << c.name;
    EXPECT_EQ(got, (PictureSize{7, 9})) << c.name;
  }
  // Every cut of a real SPS before its cropping fields fails.
  Bytes sps = makeSPS({.cropping = true, .crop = {0, 0, 0, 4}});
  for (std::size_t n = 0; n + 2 < sps.size(); n++) {
    PictureSize got{7, 9};
    EXPECT_TRUE(ParseSPS(std::span(sps).first(n), got)) << n;
    EXPECT_EQ(got, (PictureSize{7, 9})) << n;
  }
}

// Real x264 output, two frames each, against ffprobe's idea of the size.
TEST(H264, X264MatchesFFprobe) {
  auto dir = testing::TempDir();
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* name;
    const char* size;
    std::vector<std::string> opts;
    PictureSize want;
  };
  const Case cases[] = {
      {"1080p", "1920x1080", {"-pix_fmt", "yuv420p"}, {1920, 1080}},
      {"480p", "854x480", {"-pix_fmt", "yuv420p"}, {854, 480}},
      {"768p", "1366x768", {"-pix_fmt", "yuv420p"}, {1366, 768}},
      {"444 high", "1366x768", {"-vf", "format=yuv444p,crop=1365:767:0:0"}, {1365, 767}},
      {"422 10-bit", "1366x768", {"-vf", "format=yuv422p10le,crop=1366:767:0:0"}, {1366, 767}},
      {"monochrome", "1366x768", {"-vf", "format=gray,crop=1365:767:0:0"}, {1365, 767}},
      {"interlaced", "1920x1080", {"-pix_fmt", "yuv420p", "-flags", "+ildct+ilme"}, {1920, 1080}},
      {"scaling lists", "1280x720", {"-pix_fmt", "yuv420p", "-x264-params", "cqm=jvt"}, {1280, 720}},
      {"baseline", "320x240", {"-pix_fmt", "yuv420p", "-profile:v", "baseline"}, {320, 240}},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto file = dir / ("clip" + std::to_string(i++) + ".flv");
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                     std::string("testsrc2=size=") + c.size + ":rate=25", "-frames:v", "2",
                                     "-c:v", "libx264", "-preset", "ultrafast"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.insert(args.end(), {"-f", "flv", file.string()});
    ASSERT_EQ(testing::Run(args).Status, 0) << c.name;
    PictureSize got;
    boost::system::error_code ec = H264Errc::NoSPS;
    for (const auto& tag : testing::ReadFLV(file)) {
      if (tag.Type == 9 && tag.Body.size() > 5 && tag.Body[1] == 0) {  // AVC sequence header
        ec = ParseAVCConfig(std::span(tag.Body).subspan(5), got);
        break;
      }
    }
    EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(testing::ProbeSize(file), std::to_string(got.Width) + "," + std::to_string(got.Height)) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rtmp
