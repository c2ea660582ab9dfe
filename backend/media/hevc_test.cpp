// Open-GOP HEVC from libx265 (through Debian's ffmpeg), wrapped into
// Enhanced RTMP "hvc1" tags the way an encoder would send them.
#include "media/classify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encodeOpenGop() {
  // 90 frames, a CRA every 30 with RASL pictures before it in display
  // order; an access unit delimiter starts each access unit.
  const char* cmd =
      "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 90 "
      "-c:v libx265 -x265-params keyint=30:min-keyint=30:open-gop=1:bframes=3:b-adapt=0:scenecut=0:aud=1:log-level=error "
      "-f hevc -";
  Bytes out;
  FILE* f = popen(cmd, "r");
  if (!f) return out;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  pclose(f);
  return out;
}

using Nal = std::span<const std::uint8_t>;

// accessUnits splits an Annex B stream into access units of NAL units.
std::vector<std::vector<Nal>> accessUnits(const Bytes& b) {
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t i = 0; i + 3 <= b.size(); i++) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<std::vector<Nal>> aus;
  for (std::size_t k = 0; k < starts.size(); k++) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    while (end > starts[k] && b[end - 1] == 0) end--;  // the zero byte of a 4-byte start code
    if (end <= starts[k]) continue;
    Nal nal(b.data() + starts[k], end - starts[k]);
    if ((nal[0] >> 1 & 0x3F) == 35 || aus.empty()) aus.emplace_back();
    aus.back().push_back(nal);
  }
  return aus;
}

int firstPicture(const std::vector<Nal>& au) {
  for (const auto& n : au) {
    int t = n[0] >> 1 & 0x3F;
    if (t < 32) return t;
  }
  return -1;
}

TEST(HEVCLeadingSkippable, LibX265OpenGop) {
  Bytes stream = encodeOpenGop();
  auto aus = accessUnits(stream);
  ASSERT_GE(aus.size(), 90u) << "ffmpeg with libx265 gave no stream";
  int cras = 0, rasl = 0, lastIrap = -1;
  std::vector<int> raslAfterCra;
  for (std::size_t i = 0; i < aus.size(); i++) {
    int type = firstPicture(aus[i]);
    bool irap = type >= 16 && type <= 21;
    // Enhanced coded frames (with composition time) and coded frames X, alternately.
    bool withCts = i % 2 == 0;
    Bytes tag = {static_cast<std::uint8_t>(0x80 | (irap ? 1 : 2) << 4 | (withCts ? 1 : 3)), 'h', 'v', 'c', '1'};
    if (withCts) tag.resize(tag.size() + 3, 0);
    for (const auto& n : aus[i]) {
      for (int shift = 24; shift >= 0; shift -= 8) tag.push_back(static_cast<std::uint8_t>(n.size() >> shift));
      tag.insert(tag.end(), n.begin(), n.end());
    }
    Leading got = HEVCLeadingSkippable(tag);
    bool isRasl = type == 8 || type == 9;
    EXPECT_EQ(got.Rasl, isRasl) << "access unit " << i << " type " << type;
    EXPECT_EQ(got.Trailing, !isRasl && (type <= 5 || irap)) << "access unit " << i << " type " << type;
    if (type == 21) {
      cras++;
      lastIrap = 21;
      raslAfterCra.push_back(0);
    } else if (irap) {
      lastIrap = type;
    }
    if (got.Rasl) {
      rasl++;
      // In decode order a RASL picture follows a CRA (leading pictures only
      // follow an IRAP picture they lead).
      EXPECT_EQ(lastIrap, 21) << "access unit " << i;
      if (!raslAfterCra.empty()) raslAfterCra.back()++;
    }
  }
  EXPECT_GE(cras, 2);
  EXPECT_GT(rasl, 0);
  for (int n : raslAfterCra) EXPECT_GT(n, 0) << "a CRA without RASL pictures";
}

}  // namespace
}  // namespace media
