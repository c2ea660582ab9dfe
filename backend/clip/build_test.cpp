/*
 * Follows made-up frames through build and assemble. The first group checks which frames become
 * samples, how stamps turn into dts, durations, offsets and an edit start, and which inputs are
 * refused with which code and text. The second group feeds the built tracks to assemble, joins
 * head and payloads into a file and compares the stored offsets with the real payload positions.
 * Frames carry one-byte payloads that serve as names, so a test can tell which frame ended up
 * where.
 */
#include "clip/mp4.h"
#include "clip/testing/tags.h"
#include "rtmp/h264.h"

#include <gtest/gtest.h>

namespace clip {
namespace {

using engine::FlagHeader;
using engine::FlagKeyframe;
using testing::AACFrame;
using testing::AACHeader;
using testing::Frame;
using testing::H264Frame;
using testing::H264Header;

const testing::Bytes kAVC = testing::AVCRecord(854, 480);
// The tests below read these arguments back as 48000 Hz and two channels; (4, 1) gives 44100 Hz
// and one.
const testing::Bytes kASC = testing::ASC(3, 2);

// A video and an AAC header, as build takes them apart from the frames. Tests without audio frames
// use them too, since a configuration alone must not create an audio track.
std::vector<engine::Frame> headers(const testing::Bytes& asc = kASC) {
  return {Frame(9, 0, H264Header(kAVC), FlagHeader), Frame(8, 0, AACHeader(asc), FlagHeader)};
}

// video makes a video frame whose one-byte payload is its index, so
// tests can tell the samples apart.
engine::Frame video(std::uint32_t t, std::int32_t cts = 0, bool key = false, std::uint8_t id = 0) {
  // The key argument goes both into the tag and into the frame's flags, so the two agree.
  return Frame(9, t, H264Frame(key, cts, {id}), key ? FlagKeyframe : 0);
}
engine::Frame audio(std::uint32_t t, std::uint8_t id = 0) { return Frame(8, t, AACFrame({id})); }

// The timing part of a sample without its payload. The defaulted comparison lets whole lists be
// checked at once.
struct sampleView {
  std::int64_t dts, dur;
  std::int32_t cts;
  bool sync;
  bool operator==(const sampleView&) const = default;
};

std::vector<sampleView> view(const track& t) {
  std::vector<sampleView> v;
  for (const auto& s : t.samples) v.push_back({s.dts, s.dur, s.cts, s.sync});
  return v;
}

TEST(ClipBuild, VideoTiming) {
  struct Case {
    const char* name;
    std::vector<engine::Frame> frames;
    std::vector<sampleView> want;
    std::int64_t editStart;
  };
  // Stamps are absolute and the expected dts count from the first one, so 1000 becomes 0. In the
  // case going back, the earliest presentation would be -10 and is cut to an edit start of 0. In
  // the wrap case, 17 lies 33 ms after 0xFFFFFFF0 and 50 lies 66 ms after it.
  std::vector<Case> cases = {
      {"durations from stamps",
       {video(1000, 0, true), video(1033), video(1067), video(1100)},
       {{0, 33, 0, true}, {33, 34, 0, false}, {67, 33, 0, false}, {100, 33, 0, false}},
       0},
      {"negative offsets raised, first presentation 0",
       {video(0, -33, true), video(33, 0), video(67, 33)},
       {{0, 33, 0, true}, {33, 34, 33, false}, {67, 34, 66, false}},
       0},
      {"b-frame delay becomes the edit start",
       {video(0, 66, true), video(33, 0), video(67, 0)},
       {{0, 33, 66, true}, {33, 34, 0, false}, {67, 34, 0, false}},
       33},
      {"single sample lasts 1", {video(500, 0, true)}, {{0, 1, 0, true}}, 0},
      {"stamps going back give 0",
       {video(100, 0, true), video(90), video(120)},
       {{0, 0, 0, true}, {-10, 30, 0, false}, {20, 30, 0, false}},
       0},
      {"across the 32-bit wrap",
       {video(0xFFFFFFF0u, 0, true), video(17), video(50)},
       {{0, 33, 0, true}, {33, 33, 0, false}, {66, 33, 0, false}},
       0},
  };
  for (const auto& c : cases) {
    // Held in a local declared before b, so the configuration bytes are still there when the track
    // is checked.
    const auto hdrs = headers();
    built b;
    ASSERT_FALSE(build(hdrs, c.frames, b)) << c.name;
    // The headers announce AAC, but no audio frame follows, so only the video track is expected.
    ASSERT_EQ(b.tracks.size(), 1u) << c.name;
    EXPECT_EQ(view(b.tracks[0]), c.want) << c.name;
    EXPECT_EQ(b.tracks[0].editStart, c.editStart) << c.name;
  }
}

TEST(ClipBuild, DurationAndSize) {
  const auto hdrs = headers();
  const std::vector<engine::Frame> frames = {video(1000, 0, true), video(1033), video(1067), video(1100)};
  built b;
  ASSERT_FALSE(build(hdrs, frames, b));
  // The last frame starts 100 ms after the first and repeats the gap before it: 100 + 33.
  EXPECT_EQ(b.durationMs, 133);
  EXPECT_EQ(b.width, 854);
  EXPECT_EQ(b.height, 480);
  EXPECT_FALSE(b.hasAudio);
  EXPECT_EQ(b.tracks[0].avcC.size(), kAVC.size());
}

TEST(ClipBuild, FramesBeforeTheOrigin) {
  // The clip starts at the keyframe; a late audio frame stamped 5 ms
  // before it is dropped, a video frame so stamped is kept.
  const auto hdrs = headers();
  const std::vector<engine::Frame> frames = {video(1000, 0, true, 1), audio(995, 2), video(995, 0, false, 3),
                                             audio(1000, 4), audio(1021, 5)};
  built b;
  ASSERT_FALSE(build(hdrs, frames, b));
  ASSERT_EQ(b.tracks.size(), 2u);
  EXPECT_TRUE(b.hasAudio);
  ASSERT_EQ(b.tracks[0].samples.size(), 2u);
  // The late video frame stays second, in list order, with a dts below zero; build does not sort.
  EXPECT_EQ(b.tracks[0].samples[1].dts, -5);
  ASSERT_EQ(b.tracks[1].samples.size(), 2u);
  // The first audio sample is the frame with id 4, which shows that id 2, stamped before the
  // origin, was left out.
  EXPECT_EQ(b.tracks[1].samples[0].data[0], 4);
  EXPECT_EQ(view(b.tracks[1]), (std::vector<sampleView>{{0, 21, 0, true}, {21, 21, 0, true}}));
  EXPECT_EQ(b.tracks[1].sampleRate, 48000);
  EXPECT_EQ(b.tracks[1].channels, 2);
}

TEST(ClipBuild, SkipsWhatIsNoSample) {
  // Header frames in the list, a re-sent configuration, tags without a
  // payload and an end-of-sequence tag are no samples.
  built b;
  const auto hdrs = headers();
  // Only the first and the last of these seven frames may come through, with ids 1 and 2.
  std::vector<engine::Frame> frames = {video(0, 0, true, 1),
                                       Frame(9, 10, H264Header(kAVC), FlagHeader),
                                       Frame(9, 20, {0x27, 1, 0, 0, 0}),
                                       Frame(9, 30, {0x17, 2, 0, 0, 0}),
                                       Frame(8, 40, {0xAF, 1}),
                                       Frame(18, 50, {2, 0, 4, 'm', 'e', 't', 'a'}, FlagHeader),
                                       video(60, 0, false, 2)};
  // Gives the metadata frame both flags at once. The index has to follow if frames are added
  // before it.
  frames[5].Flags = engine::FlagData | FlagHeader;
  ASSERT_FALSE(build(hdrs, frames, b));
  ASSERT_EQ(b.tracks.size(), 1u);  // the audio track got no sample
  ASSERT_EQ(b.tracks[0].samples.size(), 2u);
  EXPECT_EQ(b.tracks[0].samples[1].data[0], 2);
}

TEST(ClipBuild, ConfigurationFromTheFrames) {
  // Without stored headers the first configuration among the frames counts.
  built b;
  // These frames do two jobs: findHeader takes the configurations from them, and the sample loop
  // then skips them.
  std::vector<engine::Frame> frames = {Frame(9, 0, H264Header(testing::AVCRecord(640, 360)), FlagHeader),
                                       Frame(8, 0, AACHeader(testing::ASC(4, 1)), FlagHeader), video(0, 0, true),
                                       audio(10)};
  ASSERT_FALSE(build({}, frames, b));
  EXPECT_EQ(b.width, 640);
  ASSERT_EQ(b.tracks.size(), 2u);
  EXPECT_EQ(b.tracks[1].sampleRate, 44100);
  EXPECT_EQ(b.tracks[1].channels, 1);
}

TEST(ClipBuild, Refusals) {
  using testing::EnhancedFrame;
  using testing::EnhancedHeader;
  // Footage that would build with a proper header, so the two cases using it can fail only because
  // of the video configuration.
  const std::vector<engine::Frame> h264 = {video(0, 0, true), audio(10)};
  testing::Bytes cut(kAVC.begin(), kAVC.begin() + 10);
  struct Case {
    const char* name;
    std::vector<engine::Frame> headers, frames;
    Errc code;
    std::string text;
  };
  // The two NoFootage cases stop at different places: an empty list is refused at once, while a
  // list of headers passes the codec checks and then yields no video sample. MP3 has no header
  // frame here, so its name comes from the first audio frame. A codec that was not found reads
  // "unknown" for video and "none" for audio.
  std::vector<Case> cases = {
      {"no frames", headers(), {}, Errc::NoFootage, "clip: no footage in the buffer"},
      {"only headers",
       headers(),
       {Frame(9, 0, H264Header(kAVC), FlagHeader)},
       Errc::NoFootage,
       "clip: no footage in the buffer"},
      {"hevc and aac",
       {Frame(9, 0, EnhancedHeader("hvc1", {1, 2, 3}), FlagHeader), Frame(8, 0, AACHeader(kASC), FlagHeader)},
       {Frame(9, 0, EnhancedFrame("hvc1", true, {1}), FlagKeyframe), audio(10)},
       Errc::Unsupported,
       "clip: cannot pack HEVC video with AAC audio into mp4"},
      {"av1 alone",
       {Frame(9, 0, EnhancedHeader("av01", {0x81, 0, 0}), FlagHeader)},
       {Frame(9, 0, EnhancedFrame("av01", true, {1}), FlagKeyframe)},
       Errc::Unsupported,
       "clip: cannot pack AV1 video with none audio into mp4"},
      {"h264 and mp3",
       {Frame(9, 0, H264Header(kAVC), FlagHeader)},
       {video(0, 0, true), Frame(8, 5, testing::MP3Frame({0xFF, 0xFB, 0x90}))},
       Errc::Unsupported,
       "clip: cannot pack H.264 video with MP3 audio into mp4"},
      {"audio only",
       {Frame(8, 0, AACHeader(kASC), FlagHeader)},
       {audio(0), audio(21)},
       Errc::Unsupported,
       "clip: cannot pack unknown video with AAC audio into mp4"},
      {"cut-off avcC",
       {Frame(9, 0, H264Header(cut), FlagHeader)},
       h264,
       Errc::UnreadableVideoConfig,
       "clip: unreadable video configuration: bad avc decoder configuration"},
      {"avcC without sps",
       {Frame(9, 0, H264Header({1, 66, 0, 30, 0xFF, 0xE0}), FlagHeader)},
       h264,
       Errc::UnreadableVideoConfig,
       "clip: unreadable video configuration: no sequence parameter set"},
  };
  for (const auto& c : cases) {
    built b;
    Error err = build(c.headers, c.frames, b);
    // Compares the outer code exactly, so an error that merely carries the expected one as its
    // cause would not pass.
    EXPECT_EQ(err.Code(), make_error_code(c.code)) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
  }
  built b;
  const std::vector<engine::Frame> cutHeader = {Frame(9, 0, H264Header(cut), FlagHeader)};
  Error err = build(cutHeader, h264, b);
  // The parser's own error stays reachable behind UnreadableVideoConfig, so callers can test for
  // either.
  EXPECT_TRUE(err.Is(rtmp::H264Errc::BadConfig));
  const std::vector<engine::Frame> aacHeader = {Frame(8, 0, AACHeader(kASC), FlagHeader)}, aacOnly = {audio(0)};
  err = build(aacHeader, aacOnly, b);
  // Has to stop the test on null, as the next lines use the pointer.
  ASSERT_NE(err.Unsupported(), nullptr);
  // The stored name is empty; "unknown" appears only in the message.
  EXPECT_EQ(err.Unsupported()->Video, "");
  EXPECT_EQ(err.Unsupported()->Audio, "AAC");
  EXPECT_TRUE(err.Is(ErrUnsupported));
}

TEST(ClipBuild, UnusableAudioGivesVideoOnly) {
  // Three configurations that give no usable sample rate, the last being a single byte. Each must
  // cost the clip its audio but not make build fail.
  for (const auto& asc : {testing::ASC(15, 2), testing::ASC(13, 2), testing::Bytes{0x12}}) {
    built b;
    // Headers and frames are temporaries that end with this statement, so afterwards only the
    // track count and the flag are looked at, not the sample data.
    ASSERT_FALSE(build(headers(asc), {{video(0, 0, true), audio(10), audio(31)}}, b));
    EXPECT_EQ(b.tracks.size(), 1u);
    EXPECT_FALSE(b.hasAudio);
  }
}

TEST(ClipAssemble, InterleaveAndOffsets) {
  // Audio at 0 and video at 0: video first; then by time.
  built b;
  // The audio frame comes first in the list although the video frame has the same stamp, so the
  // expected order cannot come from the input order alone.
  std::vector<engine::Frame> frames = {audio(1000, 10), video(1000, 0, true, 1), audio(1021, 11),
                                       video(1033, 0, false, 2), audio(1042, 12)};
  const auto hdrs = headers();
  ASSERT_FALSE(build(hdrs, frames, b));
  image img;
  ASSERT_FALSE(assemble(b.tracks, img));
  std::vector<int> order;
  for (Payload p : img.payloads) order.push_back(p[0]);
  // Relative times are 0 and 0, 21, 33 and 42. The tie at 0 goes to the video.
  EXPECT_EQ(order, (std::vector<int>{1, 10, 11, 2, 12}));

  // Joins the parts as they follow one another in the file, so offsets in the boxes can be used as
  // indexes into it.
  testing::Bytes file = img.head;
  for (Payload p : img.payloads) file.insert(file.end(), p.begin(), p.end());
  EXPECT_EQ(img.size(), file.size());
  std::vector<testing::Box> boxes;
  ASSERT_TRUE(testing::ReadBoxes(file, 0, boxes));
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].type, "ftyp");
  EXPECT_EQ(boxes[0].size, 32u);
  EXPECT_EQ(boxes[1].type, "moov");
  ASSERT_EQ(boxes[2].type, "mdat");
  EXPECT_EQ(boxes[2].size, 8u + 5);
  // The head ends with the 8-byte mdat header, so the first payload byte comes right after it.
  EXPECT_EQ(boxes[2].offset + 8, img.head.size());
  const auto stco = testing::Find(boxes, "moov/trak/mdia/minf/stbl/stco");
  ASSERT_EQ(stco.size(), 2u);
  // ftyp, moov and the mdat header precede the payloads. With one byte each, a payload's place in
  // the order is its distance from here: video 2 is fourth, so it lies at first + 3.
  const std::uint32_t first = 32 + static_cast<std::uint32_t>(boxes[1].size) + 8;
  EXPECT_EQ(testing::Be32(img.head, stco[0]->offset + 16), first);      // video 1
  EXPECT_EQ(testing::Be32(img.head, stco[0]->offset + 20), first + 3);  // video 2
  EXPECT_EQ(testing::Be32(img.head, stco[1]->offset + 16), first + 1);  // audio 10
  EXPECT_EQ(b.tracks[1].offsets, (std::vector<std::uint32_t>{first + 1, first + 2, first + 4}));
}

TEST(ClipAssemble, Limits) {
  std::vector<track> none;
  image img;
  EXPECT_EQ(assemble(none, img).Message(), "clip: no tracks");

  // Payloads adding up past 4 GiB: the spans are never read.
  static const std::uint8_t byte = 0;
  const auto hdrs = headers();
  const std::vector<engine::Frame> frames = {video(0, 0, true), video(33)};
  built b;
  ASSERT_FALSE(build(hdrs, frames, b));
  // Two samples of 2^31 bytes make 2^32, already one more than 0xFFFFFFFF before any box is
  // counted.
  const Payload huge(&byte, std::size_t{1} << 31);
  for (auto& s : b.tracks[0].samples) s.data = huge;
  Error err = assemble(b.tracks, img);
  EXPECT_TRUE(err.Is(Errc::TooLarge));
  EXPECT_EQ(err.Message(), "clip: too large for a 32-bit mp4");
}

}  // namespace
}  // namespace clip
