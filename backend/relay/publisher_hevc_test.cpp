// After a jump the publisher leaves out the leading pictures that refer to
// pictures before the keyframe jumped to (RASL), so that the destination
// never gets a picture it cannot decode, and sends the CRA it lands on as a
// BLA picture, so that the decoder starts a new sequence there and no
// picture order count repeats within one. The stream is open-GOP HEVC from
// libx265 (a CRA every 30 frames, each followed by a RASL picture), sent as
// FLV video tags; ffmpeg decodes what the destination received.
#include "relay/publisher.h"

#include "media/classify.h"
#include "relay/testing/publisher.h"
#include "rtmp/testing/flv.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace relay {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFrames = 150;
constexpr std::int64_t kFrameNs = kSec / 30;

// accessUnit is one coded picture as an FLV video tag body (codec id 12,
// NAL units with 4-byte lengths) and the type of its picture NAL unit.
struct accessUnit {
  Bytes tag;
  int type = -1;
  bool irap() const { return type >= 16 && type <= 21; }
  bool rasl() const { return type == 8 || type == 9; }
};

// readAnnexB cuts an Annex B stream into NAL units.
std::vector<std::span<const std::uint8_t>> readAnnexB(const Bytes& b) {
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t i = 0; i + 3 <= b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
  std::vector<std::span<const std::uint8_t>> nals;
  for (std::size_t k = 0; k < starts.size(); k++) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    while (end > starts[k] && b[end - 1] == 0) end--;  // the zero byte of a 4-byte start code
    if (end > starts[k]) nals.emplace_back(b.data() + starts[k], end - starts[k]);
  }
  return nals;
}

// encodeOpenGop gives kFrames access units in decode order; an access unit
// delimiter starts each, and every keyframe repeats the parameter sets so
// that the stream decodes from any of them.
std::vector<accessUnit> encodeOpenGop(const fs::path& dir) {
  const fs::path out = dir / "src.hevc";
  auto r = rtmp::testing::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                               "testsrc2=size=320x240:rate=30", "-frames:v", std::to_string(kFrames), "-c:v", "libx265",
                               "-x265-params",
                               "keyint=30:min-keyint=30:open-gop=1:bframes=3:b-adapt=0:scenecut=0:aud=1:"
                               "repeat-headers=1:log-level=error",
                               "-f", "hevc", out.string()});
  std::vector<accessUnit> aus;
  if (r.Status != 0) return aus;
  std::ifstream f(out, std::ios::binary);
  Bytes stream((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (auto nal : readAnnexB(stream)) {
    int type = nal[0] >> 1 & 0x3F;
    if (type == 35 || aus.empty()) aus.push_back({{0, 1, 0, 0, 0}, -1});  // header byte set below; CTS 0
    auto& au = aus.back();
    if (type < 32 && au.type < 0) au.type = type;
    for (int shift = 24; shift >= 0; shift -= 8) au.tag.push_back(static_cast<std::uint8_t>(nal.size() >> shift));
    au.tag.insert(au.tag.end(), nal.begin(), nal.end());
  }
  for (auto& au : aus) au.tag[0] = (au.irap() ? 0x10 : 0x20) | 12;
  return aus;
}

// frameHashes decodes an Annex B file and gives the MD5 of each picture.
std::vector<std::string> frameHashes(const fs::path& file) {
  auto r = rtmp::testing::Run(
      {"ffmpeg", "-nostdin", "-v", "quiet", "-f", "hevc", "-i", file.string(), "-f", "framemd5", "-"});
  std::vector<std::string> out;
  std::istringstream in(r.Out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 2));
  return out;
}

// asCRA turns the BLA_W_LP NAL units of a video tag body (codec id 12)
// back into CRA units.
Bytes asCRA(Bytes t) {
  for (std::size_t pos = 5; pos + 5 <= t.size();) {
    std::size_t n = std::size_t{t[pos]} << 24 | t[pos + 1] << 16 | t[pos + 2] << 8 | t[pos + 3];
    if (n == 0 || n > t.size() - pos - 4) break;
    if ((t[pos + 4] >> 1 & 0x3F) == 16) t[pos + 4] = static_cast<std::uint8_t>((t[pos + 4] & 0x81) | 21 << 1);
    pos += 4 + n;
  }
  return t;
}

// decodeErrors is what ffmpeg reports decoding an Annex B file with every
// error fatal; "" when it decodes silently.
std::string decodeErrors(const fs::path& file) {
  auto r = rtmp::testing::Run(
      {"sh", "-c", "ffmpeg -nostdin -v error -xerror -f hevc -i '" + file.string() + "' -f null - 2>&1"});
  return r.Status == 0 ? r.Out : "exit " + std::to_string(r.Status) + ": " + r.Out;
}

// writeAnnexB stores video tag bodies (codec id 12) as an Annex B stream.
void writeAnnexB(const fs::path& file, const std::vector<const Bytes*>& tags) {
  std::ofstream f(file, std::ios::binary);
  for (const Bytes* t : tags) {
    for (std::size_t pos = 5; pos + 4 <= t->size();) {
      std::size_t n = std::size_t{(*t)[pos]} << 24 | (*t)[pos + 1] << 16 | (*t)[pos + 2] << 8 | (*t)[pos + 3];
      if (n > t->size() - pos - 4) break;
      f.write("\0\0\0\1", 4);
      f.write(reinterpret_cast<const char*>(t->data() + pos + 4), static_cast<std::streamsize>(n));
      pos += 4 + n;
    }
  }
}

class PublisherHEVC : public PublisherTest {};

TEST_F(PublisherHEVC, SkipsLeadingPicturesAfterAJump) {
  const fs::path dir = rtmp::testing::TempDir();
  ASSERT_FALSE(dir.empty());
  const auto aus = encodeOpenGop(dir);
  ASSERT_EQ(aus.size(), std::size_t{kFrames}) << "ffmpeg with libx265 gave no stream";
  std::map<Bytes, int> indexOf;
  for (int i = 0; i < kFrames; i++) indexOf[aus[i].tag] = i;
  ASSERT_EQ(indexOf.size(), aus.size());
  std::vector<const Bytes*> all;
  for (const auto& au : aus) all.push_back(&au.tag);
  writeAnnexB(dir / "all.hevc", all);
  const auto original = frameHashes(dir / "all.hevc");
  ASSERT_EQ(original.size(), aus.size());
  const std::set<std::string> pictures(original.begin(), original.end());

  struct tc {
    const char* name;
    engine::Duration start;
    int changeAt;  // the change comes 10 ms after this frame was received
    engine::Duration target;
    int key;  // the CRA the reader jumps to
  };
  const std::vector<tc> cases = {
      {"back", 0s, 75, 1s, 29},    // 0 -> 1 s: back to the keyframe 1.5 s old
      {"ahead", 2s, 89, 0s, 89},  // 2 s -> 0: on to the keyframe just received
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(aus[c.key].type, 21);
    ASSERT_TRUE(aus[c.key + 1].rasl());  // what must be left out

    destination dest;
    auto p = make("rtmp://127.0.0.1:" + std::to_string(dest.Port) + "/live/key1", c.start);
    const std::int64_t t0 = clock_->Now();
    for (int i = 0; i < kFrames; i++) {
      std::span<const std::uint8_t> body = aus[i].tag;
      media::Info in = media::Classify(rtmp::MsgVideo, body);
      std::uint8_t flags = engine::FlagVideo | (in.Keyframe ? engine::FlagKeyframe : 0);
      buf_->Push(frame(rtmp::MsgVideo, flags, static_cast<std::uint32_t>(i * 33), t0 + i * kFrameNs, aus[i].tag));
    }
    buf_->Close();

    // Before the change: what is due goes out as it is.
    const std::int64_t at = t0 + c.changeAt * kFrameNs + 10'000'000;
    std::vector<int> want;
    for (int i = 0; i < kFrames && t0 + i * kFrameNs + c.start.count() <= at; i++) want.push_back(i);
    clock_->Advance(at - clock_->Now());
    start(p);
    // received is the video the destination got; sent gives the source
    // index of each, counting a BLA picture as the CRA it was.
    auto received = [&] {
      std::vector<Bytes> got;
      auto conns = dest.Conns();
      if (conns.empty()) return got;
      for (const auto& m : media(conns[0]))
        if (m.Type == rtmp::MsgVideo) got.push_back(*m.Body);
      return got;
    };
    auto sent = [&] {
      std::vector<int> got;
      for (const Bytes& b : received()) {
        auto at = indexOf.find(b);
        if (at == indexOf.end()) at = indexOf.find(asCRA(b));
        got.push_back(at == indexOf.end() ? -1 : at->second);
      }
      return got;
    };
    ASSERT_TRUE(settle([&] { return sent().size() >= want.size(); })) << (logs_.empty() ? "" : logs_.back());
    ASSERT_EQ(sent(), want);

    // After it: the CRA, then its RASL picture is left out until the first
    // trailing picture; later RASL pictures follow what was sent and go out.
    reader_->SetTargetAt(c.target, at);
    bool leading = true;
    const std::size_t landed = want.size();
    want.push_back(c.key);
    for (int i = c.key + 1; i < kFrames; i++) {
      if (leading && aus[i].rasl()) continue;
      if (aus[i].type <= 5) leading = false;
      want.push_back(i);
    }
    for (int i = 0; i < 20000 && !p->Done()->Fired(); i++)
      if (step() < 0) settle([&] { return clock_->Next() >= 0 || p->Done()->Fired(); }, 100ms);
    ASSERT_TRUE(p->Done()->Fired());
    EXPECT_TRUE(logged("[Publish:r1] finished, delayed tail sent"));
    ASSERT_TRUE(settle([&] { return sent().size() >= want.size(); }));
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(reader_->Status(clock_->Now()).Jumps, 1);
    // The keyframe jumped to went out as BLA, every other picture unchanged.
    const auto bodies = received();
    ASSERT_LT(landed, bodies.size());
    EXPECT_NE(bodies[landed], aus[c.key].tag);
    EXPECT_EQ(asCRA(bodies[landed]), aus[c.key].tag);
    for (std::size_t i = 0; i < bodies.size(); i++) {
      if (i != landed) {
        EXPECT_EQ(bodies[i], aus[want[i]].tag) << i;
      }
    }

    // The destination decodes all of it without a complaint: every picture
    // sent comes out, each one of the source's.
    std::vector<const Bytes*> got;
    for (const Bytes& b : bodies) got.push_back(&b);
    writeAnnexB(dir / "sent.hevc", got);
    EXPECT_EQ(decodeErrors(dir / "sent.hevc"), "");
    const auto decoded = frameHashes(dir / "sent.hevc");
    EXPECT_EQ(decoded.size(), got.size());
    for (std::size_t i = 0; i < decoded.size(); i++)
      EXPECT_TRUE(pictures.count(decoded[i])) << "picture " << i << " is not one of the source's";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace relay
