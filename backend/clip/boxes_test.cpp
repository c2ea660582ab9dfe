/*
 * Checks the box builders against bytes, sizes and positions worked out by hand. Two helpers make
 * small tracks directly, without going through frames, and each test hands such a track to a
 * builder and reads the result back, either at fixed offsets or through ReadBoxes and Find.
 * Offsets in the assertions count from the start of the box unless a header was sliced off first.
 * The last test runs buildMoov over two tracks, where the sample offsets are computed and the
 * boxes nest as they do in a finished file.
 */
#include "clip/mp4.h"
#include "clip/testing/tags.h"

#include <gtest/gtest.h>

namespace clip {
namespace {

using testing::Be32;
using testing::Box;
using testing::Find;
using testing::ReadBoxes;

const Bytes kBoxesAVC = testing::AVCRecord(64, 48);
const Bytes kBoxesASC = testing::ASC(3, 2);
// Samples refer to these bytes through a Payload view, so they live at namespace scope and outlast
// every track made here. The length of ten is what the size and bitrate expectations count on.
const Bytes kPayload(10, 0xAB);

// cts and sync may be shorter than durs: a missing offset counts as 0 and a missing flag as false,
// so {true} marks the first sample only. Every dts stays 0, as timing is given by the durations
// alone.
track videoTrack(std::vector<std::int64_t> durs, std::vector<std::int32_t> cts = {}, std::vector<bool> sync = {}) {
  track t;
  t.width = 64;
  t.height = 48;
  t.avcC = kBoxesAVC;
  for (std::size_t i = 0; i < durs.size(); ++i) {
    t.samples.push_back({kPayload, 0, durs[i], i < cts.size() ? cts[i] : 0, i < sync.size() && sync[i]});
  }
  // One offset per sample, to keep the two lists the same length when a builder is called without
  // buildMoov.
  t.offsets.assign(t.samples.size(), 0);
  return t;
}

track audioTrack(int rate, int channels, const Bytes& asc = kBoxesASC) {
  track t;
  t.kind = kindAudio;
  t.asc = asc;
  t.sampleRate = rate;
  t.channels = channels;
  t.samples.push_back({kPayload, 0, 21, 0, true});
  t.offsets.assign(1, 0);
  return t;
}

// payload skips a box's header (8 bytes, 12 for a full box).
Bytes payload(const Bytes& box, bool full) { return Bytes(box.begin() + (full ? 12 : 8), box.end()); }

// Reads big-endian words up to the end of the box and ignores a tail shorter than four bytes.
// Starting at 12 skips the size, type, version and flags of a full box. Comparing the whole list
// also catches surplus entries.
std::vector<std::uint32_t> words(const Bytes& b, std::size_t from) {
  std::vector<std::uint32_t> w;
  for (std::size_t i = from; i + 4 <= b.size(); i += 4) w.push_back(Be32(b, i));
  return w;
}

TEST(ClipBoxes, FtypIs32Bytes) {
  // 32 is 8 bytes of header, 4 of major brand, 4 of minor version and four compatible brands of 4
  // bytes each.
  const Bytes f = buildFtyp();
  const Bytes want = {0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
                      'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
  EXPECT_EQ(f, want);
}

// Lengths up to 127 take one byte. Longer ones take four, with seven bits in each and the top bit
// set on all but the last: 200 is 1 x 128 + 72, hence 0x81, 0x48 after two empty groups.
TEST(ClipBoxes, DescriptorLength) {
  struct Case {
    std::size_t n;
    Bytes head;
  };
  const Case cases[] = {
      {0, {5, 0}},
      {127, {5, 127}},
      {128, {5, 0x80, 0x80, 0x81, 0x00}},
      {200, {5, 0x80, 0x80, 0x81, 0x48}},
      {1 << 21, {5, 0x81, 0x80, 0x80, 0x00}},
  };
  for (const auto& c : cases) {
    const Bytes d = descriptor(5, {Bytes(c.n, 1)});
    // Has to stop the test on a mismatch, since the next line slices by the expected head length.
    ASSERT_EQ(d.size(), c.head.size() + c.n) << c.n;
    EXPECT_EQ(Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << c.n;
  }
}

TEST(ClipBoxes, EsdsCarriesTheConfigAsReceived) {
  const Bytes asc(200, 0x11);
  track t = audioTrack(48000, 2, asc);
  t.samples = {{kPayload, 0, 500, 0, true}, {kPayload, 500, 500, 0, true}};  // 20 bytes in 1 s
  const Bytes e = buildEsds(t);
  const Bytes p = payload(e, true);
  // ES descriptor: tag 3, length 3 + (5 + 13 + (5 + 200)) + 3 = 229.
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), (Bytes{3, 0x80, 0x80, 0x81, 0x65}));
  EXPECT_EQ(Bytes(p.begin() + 5, p.begin() + 8), (Bytes{0, 0, 0}));  // ES id, flags
  // The inner length is 13 + (5 + 200) = 218, written as 1 x 128 + 0x5A.
  EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 15), (Bytes{4, 0x80, 0x80, 0x81, 0x5A, 0x40, 0x15}));
  EXPECT_EQ(Be32(p, 18), 160u);  // maximum bitrate: 20 bytes x 8 per second
  EXPECT_EQ(Be32(p, 22), 160u);  // average
  EXPECT_EQ(Bytes(p.begin() + 26, p.begin() + 31), (Bytes{5, 0x80, 0x80, 0x81, 0x48}));
  EXPECT_EQ(Bytes(p.begin() + 31, p.begin() + 231), asc);
  // These are the final 3 bytes counted in the outer length; comparing up to p.end() shows that
  // nothing follows them.
  EXPECT_EQ(Bytes(p.begin() + 231, p.end()), (Bytes{6, 1, 2}));
}

TEST(ClipBoxes, Mp4aFields) {
  struct Case {
    int rate, channels;
    std::uint32_t rateField;
    std::uint32_t channelField;
  };
  // The rate is 16.16 fixed point, so its whole part ends at 65535: 48000 fits, while 96000 and
  // 88200 are expected as 0. A channel count of 0 is expected to be written as 2.
  const Case cases[] = {
      {48000, 2, 48000u << 16, 2}, {44100, 1, 44100u << 16, 1}, {96000, 2, 0, 2}, {88200, 6, 0, 6},
      {48000, 0, 48000u << 16, 2},
  };
  for (const auto& c : cases) {
    Bytes stsd;
    ASSERT_FALSE(buildStsd(audioTrack(c.rate, c.channels), stsd));
    // stsd: 12 header + 4 count; mp4a: 8 header, then 16 bytes to the channel count.
    const std::size_t mp4a = 16;
    ASSERT_EQ(std::string(stsd.begin() + mp4a + 4, stsd.begin() + mp4a + 8), "mp4a");
    EXPECT_EQ(stsd[mp4a + 24] << 8 | stsd[mp4a + 25], static_cast<int>(c.channelField)) << c.rate;
    EXPECT_EQ(Be32(stsd, mp4a + 32), c.rateField) << c.rate;
    EXPECT_EQ(std::string(stsd.begin() + mp4a + 40, stsd.begin() + mp4a + 44), "esds");
  }
}

TEST(ClipBoxes, Avc1Entry) {
  track t = videoTrack({33});
  // Both numbers need two bytes (854 is 0x0356, 480 is 0x01E0), so a swapped or lost byte shows
  // up.
  t.width = 854;
  t.height = 480;
  Bytes stsd;
  ASSERT_FALSE(buildStsd(t, stsd));
  std::vector<Box> boxes;
  // Skips the 12-byte full box header and the 4-byte entry count. Positions in boxes are relative
  // to this slice, while the checks below index stsd itself.
  ASSERT_TRUE(ReadBoxes(Bytes(stsd.begin() + 16, stsd.end()), 0, boxes));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].type, "avc1");
  EXPECT_EQ(boxes[0].size, 8 + 78 + 8 + kBoxesAVC.size());
  const std::size_t e = 16 + 8;  // avc1 payload
  EXPECT_EQ(stsd[e + 7], 1);     // data reference index
  EXPECT_EQ(stsd[e + 24] << 8 | stsd[e + 25], 854);
  EXPECT_EQ(stsd[e + 26] << 8 | stsd[e + 27], 480);
  // 72 dots per inch in 16.16 fixed point.
  EXPECT_EQ(Be32(stsd, e + 28), 0x00480000u);
  EXPECT_EQ(stsd[e + 74] << 8 | stsd[e + 75], 0x18);
  EXPECT_EQ(stsd[e + 76] << 8 | stsd[e + 77], 0xFFFF);
  EXPECT_EQ(std::string(stsd.begin() + e + 82, stsd.begin() + e + 86), "avcC");
  EXPECT_EQ(Bytes(stsd.begin() + e + 86, stsd.end()), kBoxesAVC);
}

TEST(ClipBoxes, StsdErrors) {
  struct Case {
    const char* name;
    track t;
    Errc code;
    std::string text;
  };
  auto sized = [](int w, int h) {
    track t = videoTrack({33});
    t.width = w;
    t.height = h;
    return t;
  };
  track noAVC = videoTrack({33});
  noAVC.avcC = {};
  std::vector<Case> cases = {
      {"no avcC", noAVC, Errc::NoVideoConfig, "clip: no video decoder configuration"},
      {"width 0", sized(0, 48), Errc::UnusableVideoSize, "clip: unusable video size 0x48"},
      {"width 65536", sized(65536, 48), Errc::UnusableVideoSize, "clip: unusable video size 65536x48"},
      {"height 0", sized(64, 0), Errc::UnusableVideoSize, "clip: unusable video size 64x0"},
      {"no asc", audioTrack(48000, 2, {}), Errc::NoAudioConfig, "clip: no audio decoder configuration"},
      {"rate 0", audioTrack(0, 2), Errc::UnknownSampleRate, "clip: unknown audio sample rate"},
  };
  for (const auto& c : cases) {
    // A marker value, to prove below that a failing buildStsd leaves its output as it was.
    Bytes out = {9};
    Error err = buildStsd(c.t, out);
    EXPECT_TRUE(err.Is(c.code)) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
    EXPECT_EQ(out, Bytes{9}) << c.name;
  }
  Bytes ok;
  // The sample entry stores width and height in 16 bits each, so 65535 is the largest size that
  // must still pass.
  EXPECT_FALSE(buildStsd(sized(65535, 65535), ok));
}

// Only neighbouring equal durations share a run: 33, 34, 33, 33 gives three runs, and the first 33
// is not merged with the later two.
TEST(ClipBoxes, SttsRuns) {
  const Bytes s = buildStts(videoTrack({33, 34, 33, 33}));
  EXPECT_EQ(std::string(s.begin() + 4, s.begin() + 8), "stts");
  EXPECT_EQ(words(s, 12), (std::vector<std::uint32_t>{3, 1, 33, 1, 34, 2, 33}));
}

TEST(ClipBoxes, CttsOnlyWithOffsets) {
  auto stblTypes = [](const track& t) {
    Bytes stbl;
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns a string.
    EXPECT_FALSE(buildStbl(t, stbl));
    std::vector<Box> boxes;
    EXPECT_TRUE(ReadBoxes(stbl, 0, boxes));
    std::string types;
    for (const Box* b : Find(boxes, "stbl")) {
      for (const auto& c : b->children) types += c.type + " ";
    }
    return types;
  };
  // Offsets that are all 0 give no ctts, and a video track without a sync sample gives no stss.
  // The audio track gets no stss either, although its sample is marked sync.
  EXPECT_EQ(stblTypes(videoTrack({33, 33, 33}, {0, 0, 0}, {true})), "stsd stts stss stsc stsz stco ");
  EXPECT_EQ(stblTypes(videoTrack({33, 33, 33}, {0, 33, 33}, {false})), "stsd stts ctts stsc stsz stco ");
  EXPECT_EQ(stblTypes(audioTrack(48000, 2)), "stsd stts stsc stsz stco ");
  EXPECT_EQ(words(buildCtts(videoTrack({33, 33, 33, 33}, {66, 0, 0, 33})), 12),
            (std::vector<std::uint32_t>{3, 1, 66, 2, 0, 1, 33}));
}

TEST(ClipBoxes, StssIsOneBased) {
  std::vector<bool> sync(60);
  // Indexes 0 and 30 become sample numbers 1 and 31, after the entry count 2.
  sync[0] = sync[30] = true;
  const Bytes s = buildStss(videoTrack(std::vector<std::int64_t>(60, 33), {}, sync));
  EXPECT_EQ(words(s, 12), (std::vector<std::uint32_t>{2, 1, 31}));
}

TEST(ClipBoxes, SizeAndOffsetTables) {
  track t = videoTrack({33, 33});
  // Shortened so that the sizes differ. The leading 0 in stsz then says that there is no common
  // size and that a list follows.
  t.samples[1].data = Payload(kPayload).first(3);
  t.offsets = {1040, 1050};
  EXPECT_EQ(words(buildStsz(t), 12), (std::vector<std::uint32_t>{0, 2, 10, 3}));
  EXPECT_EQ(words(buildStco(t), 12), (std::vector<std::uint32_t>{2, 1040, 1050}));
  // The single entry says that from chunk 1 on each chunk holds one sample. That is why stco needs
  // one offset per sample.
  EXPECT_EQ(words(buildStsc(), 12), (std::vector<std::uint32_t>{1, 1, 1, 1}));
}

TEST(ClipBoxes, HeadersAndDurations) {
  std::vector<track> tracks = {videoTrack({33, 34, 33, 33}, {}, {true})};
  const Bytes mvhd = buildMvhd(tracks);
  ASSERT_EQ(mvhd.size(), 12u + 96);
  EXPECT_EQ(Be32(mvhd, 12 + 8), 1000u);              // timescale
  // The sum of the sample durations, 33 + 34 + 33 + 33, as the dts values are all 0.
  EXPECT_EQ(Be32(mvhd, 12 + 12), 133u);              // duration
  EXPECT_EQ(Be32(mvhd, 12 + 92), 2u);                // next track id
  EXPECT_EQ(Be32(mvhd, 12 + 32 + 32), 0x40000000u);  // matrix w

  const Bytes tkhd = buildTkhd(tracks[0], 1);
  ASSERT_EQ(tkhd.size(), 12u + 80);
  EXPECT_EQ(tkhd[11], 7);  // flags
  EXPECT_EQ(Be32(tkhd, 12 + 8), 1u);
  EXPECT_EQ(Be32(tkhd, 12 + 16), 133u);
  EXPECT_EQ(Be32(tkhd, 12 + 72), 64u << 16);
  EXPECT_EQ(Be32(tkhd, 12 + 76), 48u << 16);
  const Bytes audioTkhd = buildTkhd(audioTrack(48000, 2), 2);
  // Full volume, 1.0 in 8.8 fixed point.
  EXPECT_EQ(audioTkhd[12 + 32] << 8 | audioTkhd[12 + 33], 0x0100);
  EXPECT_EQ(Be32(audioTkhd, 12 + 72), 0u);

  const Bytes mdhd = buildMdhd(tracks[0]);
  // The last word holds the language "und", packed as three letters of five bits, followed by two
  // zero bytes.
  EXPECT_EQ(words(mdhd, 12), (std::vector<std::uint32_t>{0, 0, 1000, 133, 0x55C40000}));
  const Bytes hdlr = buildHdlr(tracks[0]);
  EXPECT_EQ(std::string(hdlr.begin() + 16, hdlr.begin() + 20), "vide");
  // The explicit length of 13 keeps the terminating zero, which is part of the box.
  EXPECT_EQ(std::string(hdlr.begin() + 32, hdlr.end()), std::string("VideoHandler", 13));

  tracks[0].editStart = 67;
  const Bytes edts = buildEdts(tracks[0]);
  EXPECT_EQ(std::string(edts.begin() + 12, edts.begin() + 16), "elst");
  // One entry: its duration, the media time at which playback starts, and a rate of 1.0 in 16.16
  // fixed point.
  EXPECT_EQ(words(edts, 20), (std::vector<std::uint32_t>{1, 133, 67, 0x00010000}));
}

TEST(ClipBoxes, MoovTreeAndOffsets) {
  std::vector<track> tracks = {videoTrack({33, 33}, {0, 0}, {true, false}), audioTrack(48000, 2)};
  // Positions from the first payload byte, as for 10-byte payloads in the order video, audio,
  // video. buildMoov adds the base to each and stores the sums in the tracks.
  const std::vector<std::vector<std::uint32_t>> rel = {{0, 20}, {10}};
  Bytes first, second;
  ASSERT_FALSE(buildMoov(tracks, 0, rel, first));
  ASSERT_FALSE(buildMoov(tracks, 1000, rel, second));
  // assemble depends on this: it measures moov with base 0 and builds it again with the real base.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(tracks[0].offsets, (std::vector<std::uint32_t>{1000, 1020}));
  EXPECT_EQ(tracks[1].offsets, (std::vector<std::uint32_t>{1010}));

  std::vector<Box> boxes;
  ASSERT_TRUE(ReadBoxes(second, 0, boxes));
  const auto traks = Find(boxes, "moov/trak");
  ASSERT_EQ(traks.size(), 2u);
  std::string layout;
  for (const auto& c : traks[0]->children) layout += c.type + " ";
  EXPECT_EQ(layout, "tkhd mdia ");  // no edit list at edit start 0
  EXPECT_EQ(Find(boxes, "moov/trak/mdia/minf/vmhd").size(), 1u);
  EXPECT_EQ(Find(boxes, "moov/trak/mdia/minf/smhd").size(), 1u);
  EXPECT_EQ(Find(boxes, "moov/trak/mdia/minf/dinf/dref").size(), 2u);
  const auto stco = Find(boxes, "moov/trak/mdia/minf/stbl/stco");
  ASSERT_EQ(stco.size(), 2u);
  // The first entry comes after 8 bytes of header, 4 of version and flags and 4 of entry count.
  EXPECT_EQ(Be32(second, stco[0]->offset + 16), 1000u);

  tracks[0].editStart = 33;
  ASSERT_FALSE(buildMoov(tracks, 0, rel, first));
  // Emptied so that the count below cannot include boxes of the earlier tree.
  boxes.clear();
  ASSERT_TRUE(ReadBoxes(first, 0, boxes));
  EXPECT_EQ(Find(boxes, "moov/trak/edts/elst").size(), 1u);

  tracks[1].sampleRate = 0;
  // The failure comes from the second track, after the first was fine, and must still leave the
  // output alone.
  Bytes kept = {1};
  EXPECT_TRUE(buildMoov(tracks, 0, rel, kept).Is(Errc::UnknownSampleRate));
  EXPECT_EQ(kept, Bytes{1});
}

}  // namespace
}  // namespace clip
