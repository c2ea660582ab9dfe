/*
 * Builds small tag bodies by hand, runs them through Classify into Analyzer::Observe and checks
 * the Snapshot and JSON that come out; the first test drives Meter alone. Each feeder holds a
 * fresh analyzer, so cases share nothing but the constant bodies. Clock values are passed in as
 * plain numbers, which lets a test span many seconds without waiting and place a tag exactly on a
 * boundary. A tag's stream timestamp and its receive time are separate inputs: the first drives
 * frame rate, keyframe interval and glitches, the second bitrate and observed time.
 */
#include "media/analyzer.h"

#include "common/json.h"
#include "rtmp/amf.h"
#include "rtmp/testing/amf_bombs.h"

#include <gtest/gtest.h>

#include <vector>

namespace media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using rtmp::Value;

constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
// Receive times start well above 0, which means "unset".
constexpr std::int64_t kStart = 1000 * kSec;

// A 1280x720 AVC sequence header as x264 writes it (its SPS holds an
// emulation prevention byte).
const Bytes kAVCHeader = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0x00, 0x17, 0x67, 0x42,
                          0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xec, 0x04, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00,
                          0x00, 0x0c, 0x83, 0xc6, 0x0c, 0xa8, 0x01, 0x00, 0x04, 0x68, 0xce, 0x0f, 0xc8};
// AAC-LC 44100 Hz stereo, and 48000 Hz mono.
const Bytes kAAC44Stereo = {0xAF, 0x00, 0x12, 0x10};
const Bytes kAAC48Mono = {0xAF, 0x00, 0x11, 0x88};

// An AVC coded frame: 0x17 marks a keyframe and 0x27 an inter frame, the next byte 1 means coded
// data, and cts fills three big-endian bytes. A cts of 67 becomes 00 00 43. The payload is one NAL
// unit of length 1, the same for both kinds, because Classify decides on the first byte alone.
Bytes videoFrame(bool key, std::int32_t cts = 0) {
  return {static_cast<std::uint8_t>(key ? 0x17 : 0x27), 1, static_cast<std::uint8_t>(cts >> 16),
          static_cast<std::uint8_t>(cts >> 8), static_cast<std::uint8_t>(cts), 0, 0, 0, 1, 0x65};
}
// The second byte is 1, so Classify sees raw audio and leaves Header false; the two AAC constants
// above have 0 there and count as headers.
const Bytes kAACFrame = {0xAF, 0x01, 0x21, 0x10, 0x04};

// metadata encodes "@setDataFrame", "onMetaData" and an ECMA array.
Bytes metadata(std::vector<std::pair<std::string, Value>> props) {
  Bytes b;
  rtmp::EncodeAMF0(b, Value::Str("@setDataFrame"));
  rtmp::EncodeAMF0(b, Value::Str("onMetaData"));
  Value m{rtmp::AMFType::EcmaArray};
  // Props keeps its pairs in the order given and may hold a key twice, which the duplicate key
  // cases in the Metadata test rely on.
  m.Props = std::move(props);
  rtmp::EncodeAMF0(b, m);
  return b;
}

// Couples one analyzer with the classification step the real caller performs. The video and audio
// helpers let the receive time follow the timestamp, so a test that needs the two to diverge calls
// tag directly. snap asks at kStart, which suits counters and stream properties; tests of rates
// over time call Snapshot with their own clock value.
struct feeder {
  Analyzer an;
  void tag(std::uint8_t type, const Bytes& body, std::uint32_t ts, std::int64_t recv) {
    an.Observe(type, body, Classify(type, body), ts, recv);
  }
  void video(const Bytes& body, std::uint32_t ts) { tag(9, body, ts, kStart + ts * kMs); }
  void audio(const Bytes& body, std::uint32_t ts) { tag(8, body, ts, kStart + ts * kMs); }
  void data(const Bytes& body) { tag(18, body, 0, kStart); }
  Snapshot snap() { return an.Snapshot(kStart); }
};

// 62500 bytes are 500 kbit, so each filled second adds 125 to the mean over four. At 13.999 s the
// window is seconds 9 to 12, three of them filled, which gives 375; at 14.5 s it is 10 to 13 and
// gives 500. At the end, 1000 bytes are 8 kbit, and 8 / 4 is 2. Total is independent of the ring
// and keeps every byte.
TEST(Meter, Buckets) {
  Meter m;
  m.Add(62500, 10 * kSec);
  EXPECT_EQ(m.Kbps(10 * kSec + 1), 0) << "right after the first Add";
  for (int s = 11; s <= 13; s++) m.Add(62500, s * kSec + 300 * kMs);
  EXPECT_EQ(m.Kbps(13 * kSec + 999 * kMs), 375) << "second 13 still in progress";
  EXPECT_EQ(m.Kbps(14 * kSec + 500 * kMs), 500) << "four whole seconds of 500 kbit/s";
  EXPECT_EQ(m.Kbps(15 * kSec), 375) << "second 10 left the ring";
  EXPECT_EQ(m.Kbps(14 * kSec), 375) << "time going back moves nothing";
  EXPECT_EQ(m.Kbps(20 * kSec), 0) << "after a pause of five seconds every bucket is empty";
  EXPECT_EQ(m.Total(), 4 * 62500);
  m.Add(1000, 100 * kSec);  // a long pause: still five steps at most
  EXPECT_EQ(m.Kbps(101 * kSec), 2);
  EXPECT_EQ(m.Total(), 4 * 62500 + 1000);
}

TEST(Analyzer, AudioOnlyAndMetadataMakeVideo) {
  feeder f;
  f.audio(kAAC44Stereo, 0);
  f.audio(kAACFrame, 23);
  Snapshot s = f.snap();
  EXPECT_FALSE(s.Video);
  EXPECT_EQ(s.Frames, 0);
  ASSERT_TRUE(s.Audio);
  EXPECT_EQ(*s.Audio, (AudioInfo{"AAC", 44100, 2}));
  f.data(metadata({{"duration", Value::Num(0)}}));
  s = f.snap();
  ASSERT_TRUE(s.Video);
  EXPECT_EQ(s.Video->Codec, "");
}

// The rate is measured over windows of at least 2000 ms of stream time, and the metadata's value
// stands in until the first one closes. Frame 120 has the timestamp (120000 + 30) / 60 = 2000, so
// it closes the window with 120 frame steps in 2 s, exactly 60.0. The loop ends at 3983, before a
// second window is complete, so the later snapshots repeat that result.
TEST(Analyzer, FrameRateWindow) {
  feeder f;
  f.data(metadata({{"framerate", Value::Num(59.94)}}));
  for (int i = 0; i < 240; i++) {
    auto ts = static_cast<std::uint32_t>((i * 1000 + 30) / 60);  // 0, 17, 33, ...
    f.video(videoFrame(i % 120 == 0), ts);
    double fps = f.snap().Video->FPS;
    if (ts < 2000) {
      EXPECT_EQ(fps, 59.94) << "the announced rate until the first window closes, ts " << ts;
    } else {
      EXPECT_EQ(fps, 60.0) << ts;
    }
  }
  // 31 frames in 2001 ms: 15.4925 rounds to 15.5.
  feeder g;
  // Frames at 0, 60, up to 1800 leave the window open. The last one, at 2001, closes it with 31
  // steps counted, because the frame that opens a window is not itself a step.
  for (int i = 0; i <= 31; i++) g.video(videoFrame(false), i == 31 ? 2001 : i * 60);
  EXPECT_EQ(g.snap().Video->FPS, 15.5);
}

// A glitch is a fall of more than 1000 ms against the previous tag of the same kind, so exactly
// 1000 does not count. The wrap case goes forward by 256 + 100 = 356 ms modulo 2^32, yet counts as
// one glitch, since the values are compared as plain numbers.
TEST(Analyzer, Glitches) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint32_t from, to;
    std::int64_t want;
  };
  const Case cases[] = {
      {"video falls 2000 ms", 9, 50000, 48000, 1}, {"video falls 500 ms", 9, 50000, 49500, 0},
      {"video falls 1000 ms", 9, 50000, 49000, 0}, {"audio falls 2000 ms", 8, 50000, 48000, 1},
      {"audio falls 500 ms", 8, 50000, 49500, 0},  {"video wraps forward", 9, 0xFFFFFF00u, 100, 1},
  };
  for (const auto& c : cases) {
    feeder f;
    // One branch is a temporary and the other a constant, so the conditional makes a temporary
    // either way; binding it to a const reference keeps it alive for the whole iteration.
    const Bytes& body = c.type == 9 ? videoFrame(false) : kAACFrame;
    f.tag(c.type, body, c.from, kStart);
    f.tag(c.type, body, c.to, kStart + kSec);
    // Timestamp 0 after 48000 or more would be a large fall, so an unchanged count shows that
    // headers skip the test.
    f.tag(c.type, c.type == 9 ? kAVCHeader : kAAC44Stereo, 0, kStart + kSec);  // headers are not tested
    EXPECT_EQ(f.snap().TimestampGlitches, c.want) << c.name;
  }
}

// An encoder that comes back starts its timestamps anew: the seam is no
// glitch, and neither the frame rate nor the keyframe interval takes the
// jump for a span; a jump back later in the new timeline still counts.
TEST(Analyzer, NewTimeline) {
  feeder f;
  f.video(kAVCHeader, 0);
  for (std::uint32_t ts = 0; ts <= 6000; ts += 40) {
    f.video(videoFrame(ts % 2000 == 0), ts);
    f.audio(kAACFrame, ts + 20);
  }
  ASSERT_EQ(f.snap().Video->FPS, 25.0);
  ASSERT_EQ(f.snap().Video->KeyframeIntervalMs, 2000);
  // Without this call the next video tag would fall from 6000 to 0 and the next audio tag from
  // 6020 to 20, which is two glitches.
  f.an.NewTimeline();
  for (std::uint32_t ts = 0; ts <= 4000; ts += 40) {
    // Only the timestamps start again; receive times carry on from 7000 ms, as the clock would
    // during a reconnect.
    f.tag(9, videoFrame(ts % 2000 == 0), ts, kStart + (7000 + ts) * kMs);
    f.tag(8, kAACFrame, ts + 20, kStart + (7000 + ts) * kMs);
    if (ts == 1000) {
      EXPECT_EQ(f.snap().Video->FPS, 25.0) << "the old window is not closed across the seam";
    }
  }
  Snapshot s = f.snap();
  EXPECT_EQ(s.TimestampGlitches, 0);
  EXPECT_EQ(s.Video->FPS, 25.0);
  EXPECT_EQ(s.Video->KeyframeIntervalMs, 2000);
  // Video last stood at 4000, so this is a fall of 3000 ms within one timeline.
  f.tag(9, videoFrame(false), 1000, kStart + 12000 * kMs);
  EXPECT_EQ(f.snap().TimestampGlitches, 1);
}

// The mean covers the last eight intervals and is cut to whole milliseconds. In the ring case nine
// intervals arise, eight of 1000 and one of 9000; the first drops out, leaving (7 * 1000 + 9000) /
// 8 = 2000. A falling timestamp records no interval but becomes the new base, so 5000, 3000, 6000
// yields 3000. A repeated one would otherwise add a zero and pull the mean down to 1333. Keyframes
// counts all of them, including those that record no interval.
TEST(Analyzer, KeyframeIntervals) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> keys;
    std::int64_t want;
  };
  const Case cases[] = {
      {"repeated timestamp records nothing", {0, 2000, 4000, 4000}, 2000},
      {"oldest interval leaves the ring", {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 17000}, 2000},
      {"one keyframe", {5000}, 0},
      {"falling timestamp records nothing", {5000, 3000, 6000}, 3000},
      {"truncated mean", {0, 1000, 3001}, 1500},
  };
  for (const auto& c : cases) {
    feeder f;
    for (auto ts : c.keys) f.video(videoFrame(true), ts);
    Snapshot s = f.snap();
    EXPECT_EQ(s.Video->KeyframeIntervalMs, c.want) << c.name;
    EXPECT_EQ(s.Keyframes, static_cast<std::int64_t>(c.keys.size())) << c.name;
  }
}

TEST(Analyzer, Metadata) {
  Bytes noEndMarker = metadata({{"width", Value::Num(640)}, {"encoder", Value::Str("obs")}});
  // Cuts off the three bytes that close an AMF0 map. Both properties before them are complete and
  // must still be used.
  noEndMarker.resize(noEndMarker.size() - 3);
  Bytes wrongCount = metadata({{"width", Value::Num(640)}});
  // The count now claims nine properties where one follows; the end marker, not the count, decides
  // where the map stops.
  wrongCount[wrongCount.size() - 3 - 9 - 7 - 1] = 9;  // the ECMA count's low byte: end, number, key
  Bytes cutValue = metadata({{"width", Value::Num(640)}});
  // Takes the three end bytes and two of the number's eight, so the only property is incomplete
  // and no map results.
  cutValue.resize(cutValue.size() - 5);  // inside the number
  Bytes object;
  rtmp::EncodeAMF0(object, Value::Str("onMetaData"));
  rtmp::EncodeAMF0(object, Value::Object({{"width", Value::Num(640)}}));
  // Three texts push the map to fourth place, one beyond where metadata() puts it, and there it is
  // no longer picked up.
  Bytes fourth;
  for (int i = 0; i < 3; i++) rtmp::EncodeAMF0(fourth, Value::Str("x"));
  rtmp::EncodeAMF0(fourth, Value::Object({{"width", Value::Num(640)}}));
  // A width of 0 differs from -1: the map was read and made a Video, but its width was unusable.
  // That covers text in place of a number, zero, and values too large for an int, while 640.9 is
  // cut to 640.
  struct Case {
    const char* name;
    Bytes body;
    std::uint8_t type;
    int width;  // -1: no video at all
    std::string encoder;
  };
  const Case cases[] = {
      {"ecma array", metadata({{"width", Value::Num(640.9)}}), 18, 640, ""},
      {"object after one text", object, 18, 640, ""},
      {"missing end marker", noEndMarker, 18, 640, "obs"},
      {"wrong ecma count", wrongCount, 18, 640, ""},
      {"value cut short", cutValue, 18, -1, ""},
      {"map as the fourth value", fourth, 18, -1, ""},
      {"garbage", {0x02, 0x00, 0x05, 'a'}, 18, -1, ""},
      {"amf3 data type 15 is not read", metadata({{"width", Value::Num(640)}}), 15, -1, ""},
      {"first key wins", metadata({{"width", Value::Num(640)}, {"width", Value::Num(800)}}), 18, 640, ""},
      {"first key wins over a wrong type",
       metadata({{"width", Value::Str("800")}, {"width", Value::Num(640)}}), 18, 0, ""},
      {"wrong types", metadata({{"width", Value::Str("640")}, {"encoder", Value::Num(3)}}), 18, 0, ""},
      {"zero and negative", metadata({{"width", Value::Num(0)}, {"height", Value::Num(-5)}}), 18, 0, ""},
      {"absurd width", metadata({{"width", Value::Num(1e300)}}), 18, 0, ""},
      {"encoder trimmed", metadata({{"encoder", Value::Str("  Lavf59 \t")}}), 18, 0, "Lavf59"},
  };
  for (const auto& c : cases) {
    feeder f;
    f.tag(c.type, c.body, 0, kStart);
    Snapshot s = f.snap();
    if (c.width < 0) {
      EXPECT_FALSE(s.Video) << c.name;
      continue;
    }
    ASSERT_TRUE(s.Video) << c.name;
    EXPECT_EQ(s.Video->Width, c.width) << c.name;
    EXPECT_EQ(s.Video->Encoder, c.encoder) << c.name;
  }
}

// A metadata tag whose properties each reference one string or object over
// and over is decoded within one budget for the whole tag: every property's
// copies count against it, and the tag is ignored once it is spent.
TEST(Analyzer, MetadataReferenceBombs) {
  namespace b = rtmp::testing::bombs;
  for (const auto& bomb : {b::SharedString(3000), b::NestedRefs(2000), b::WideRefs(3000)}) {
    for (std::size_t size : {std::size_t{260} << 10, std::size_t{1} << 20}) {
      Analyzer an;
      Bytes body = b::Metadata(bomb, size);
      an.Observe(18, body, Classify(18, body), 0, kStart);
      auto s = an.Snapshot(kStart + kSec);
      // Holds both when no Video exists and when one exists without the 1280 that the small body
      // at the end of this test does yield.
      EXPECT_FALSE(s.Video && s.Video->Width == 1280) << "the tag is refused";
    }
  }
  // Checked once after all six decodes, three shapes at two sizes, so one bound covers the worst
  // of them.
  EXPECT_LT(b::PeakRSS(), std::size_t{64} << 20);
  // One small reference within budget still decodes.
  Analyzer an;
  Bytes body = b::Metadata(b::SharedString(300), 2000);
  an.Observe(18, body, Classify(18, body), 0, kStart);
  auto s = an.Snapshot(kStart + kSec);
  ASSERT_TRUE(s.Video);
  EXPECT_EQ(s.Video->Width, 1280);
}

// The two rates are added before the fraction is dropped: 6000 + 160.5 gives 6160. Truncation goes
// towards zero, so -100.5 becomes -100, and a rate sent as text adds nothing.
TEST(Analyzer, MetadataRates) {
  feeder f;
  f.data(metadata({{"videodatarate", Value::Num(6000)}, {"audiodatarate", Value::Num(160.5)}}));
  EXPECT_EQ(f.snap().MetaBitrateKbps, 6160);
  feeder g;
  g.data(metadata({{"videodatarate", Value::Num(-100.5)}, {"audiodatarate", Value::Str("160")}}));
  EXPECT_EQ(g.snap().MetaBitrateKbps, -100);
}

// Picture size and sample rate follow different rules. For the size the later of header and
// metadata wins, hence 1920x1080 in the second case. The sample rate of an AAC header stands even
// when metadata with 48000 arrives after it. Sequence headers are no frames, so Frames stays 0.
TEST(Analyzer, LaterSourceDecides) {
  Bytes meta48 = metadata({{"audiosamplerate", Value::Num(48000)}, {"width", Value::Num(1920)},
                           {"height", Value::Num(1080)}});
  struct Case {
    const char* name;
    bool metaFirst;
    int width, height, rate;
  };
  const Case cases[] = {
      {"metadata, then headers", true, 1280, 720, 44100},
      {"headers, then metadata", false, 1920, 1080, 44100},
  };
  for (const auto& c : cases) {
    feeder f;
    if (c.metaFirst) f.data(meta48);
    f.video(kAVCHeader, 0);
    f.audio(kAAC44Stereo, 0);
    if (!c.metaFirst) f.data(meta48);
    Snapshot s = f.snap();
    EXPECT_EQ(s.Video->Width, c.width) << c.name;
    EXPECT_EQ(s.Video->Height, c.height) << c.name;
    EXPECT_EQ(s.Audio->SampleRate, c.rate) << c.name;
    EXPECT_EQ(s.Frames, 0) << c.name;
  }
  // The metadata only fills in a missing rate; a later header replaces it.
  feeder f;
  f.data(meta48);
  f.audio(kAACFrame, 0);
  EXPECT_EQ(f.snap().Audio->SampleRate, 48000);
  // Two headers in a row: the second must replace rate and channel count together, leaving nothing
  // of the mono one.
  f.audio(kAAC48Mono, 0);
  f.audio(kAAC44Stereo, 0);
  EXPECT_EQ(*f.snap().Audio, (AudioInfo{"AAC", 44100, 2}));
}

TEST(Analyzer, BadSequenceHeaderKeepsSize) {
  feeder f;
  f.video(kAVCHeader, 0);
  // The SPS starts at index 13 and announces 0x17, or 23, bytes; a body of 20 bytes holds only 7
  // of them.
  Bytes cut(kAVCHeader.begin(), kAVCHeader.begin() + 20);
  f.video(cut, 0);
  // 0x90 is the enhanced flag, frame type 1 and packet type 0, a sequence start. The configuration
  // record is the same as in the plain header, where it begins after five bytes.
  Bytes enhanced = {0x90, 'a', 'v', 'c', '1'};
  enhanced.insert(enhanced.end(), kAVCHeader.begin() + 5, kAVCHeader.end());
  f.video(enhanced, 0);
  Snapshot s = f.snap();
  EXPECT_EQ(s.Video->Width, 1280);
  EXPECT_EQ(s.Video->Height, 720);
  EXPECT_TRUE(s.Video->Enhanced) << "an enhanced header counts";
}

// Only the three coded frames count, not the AVC header. ObservedMs runs from the first to the
// last receive time, 1500, and not to the snapshot at 2000. The composition offset of 67 in the
// second frame is what sets BFrames. fps is 0 because no window has closed and the metadata
// announced no rate, and so few bytes stay below 1 kbit/s.
TEST(Analyzer, CountersAndJSON) {
  feeder f;
  f.data(metadata({{"encoder", Value::Str("Lavf59.27.100")}}));
  f.video(kAVCHeader, 0);
  f.video(videoFrame(true), 0);
  f.video(videoFrame(false, 67), 33);
  f.tag(9, videoFrame(false), 66, kStart + 1500 * kMs);
  Snapshot s = f.an.Snapshot(kStart + 2 * kSec);
  EXPECT_EQ(s.Frames, 3);
  EXPECT_EQ(s.Keyframes, 1);
  EXPECT_EQ(s.ObservedMs, 1500);
  EXPECT_TRUE(s.Video->BFrames);
  EXPECT_EQ(common::WriteJSON(ToJSON(s), -1),
            R"({"video":{"codec":"H.264","width":1280,"height":720,"fps":0,"keyframeIntervalMs":0,"bFrames":true,)"
            R"("encoder":"Lavf59.27.100","enhanced":false},"audio":null,"bitrateKbps":0,"metaBitrateKbps":0,)"
            R"("frames":3,"keyframes":1,"timestampGlitches":0,"observedMs":1500})");
  Snapshot empty = Analyzer().Snapshot(kStart);
  EXPECT_EQ(common::WriteJSON(ToJSON(empty), -1),
            R"({"video":null,"audio":null,"bitrateKbps":0,"metaBitrateKbps":0,"frames":0,"keyframes":0,)"
            R"("timestampGlitches":0,"observedMs":0})");
  AudioInfo a{"AAC", 48000, 2};
  VideoInfo v;
  // The value is written as it stands, with both decimals; ToJSON does no rounding of its own.
  v.FPS = 29.97;
  EXPECT_EQ(common::WriteJSON(ToJSON(a), -1), R"({"codec":"AAC","sampleRate":48000,"channels":2})");
  EXPECT_EQ(common::WriteJSON(ToJSON(v), -1),
            R"({"codec":"","width":0,"height":0,"fps":29.97,"keyframeIntervalMs":0,"bFrames":false,"enhanced":false})");
}

TEST(Analyzer, BitrateCountsEveryTag) {
  feeder f;
  Bytes big(12500, 0);
  big[0] = 0x27;
  big[1] = 1;
  for (int s = 0; s < 5; s++) {
    for (int i = 0; i < 10; i++) f.tag(9, big, static_cast<std::uint32_t>(s * 1000 + i * 100), kStart + s * kSec + i * 100 * kMs);
  }
  // Ten tags of 12500 bytes make 125000 bytes, or 1000 kbit, in each second. At 5.01 s the meter
  // averages seconds 1 to 4, all full, while second 0 has left the window.
  EXPECT_EQ(f.an.Snapshot(kStart + 5 * kSec + 10 * kMs).BitrateKbps, 1000);
}

}  // namespace
}  // namespace media
