/*
 * Checks Classify, AudioConfig and HEVCLeadingSkippable against tables of hand-written bytes. A
 * row pairs an input with the whole expected struct, and the structs' member-wise equality makes a
 * field that should have stayed zero fail the row too. Cut bodies sit beside complete ones, so the
 * tables also fix how much is still reported when bytes run out. The rows share no state and can
 * be reordered or extended freely.
 */
#include "media/classify.h"

#include <gtest/gtest.h>

#include <vector>

namespace media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an expected Info from positional arguments, with the trailing defaults describing a
// legacy tag without composition offset or track. key and hdr are adjacent bools, so swapping them
// still compiles.
Info info(std::uint8_t kind, bool key, bool hdr, std::string codec, std::int64_t off, std::int32_t cts = 0,
          bool enh = false, std::uint8_t track = 0) {
  Info in;
  in.Kind = kind;
  in.Keyframe = key;
  in.Header = hdr;
  in.Codec = std::move(codec);
  in.BodyOffset = off;
  in.CompositionOffset = cts;
  in.Enhanced = enh;
  in.TrackID = track;
  return in;
}

// The result for an Enhanced header that breaks off before its codec or track can be read: kind
// and the Enhanced flag survive, but even a keyframe bit already seen in the first byte is not
// reported.
Info enhanced(std::uint8_t kind) { return info(kind, false, false, "", 0, 0, true); }

TEST(Classify, Table) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    // An offset of 0 means no payload position is reported, which does not imply an empty result:
    // the legacy AV1 row still yields its composition time, 0x21 = 33. Legacy H.264 needs all five
    // header bytes before Keyframe or Header is set, while VP6 takes Keyframe from the first
    // byte's high nibble.
    Info want;
  };
  // Composition time is a signed 24-bit big-endian number, so FF FF FE is -2. In the complete
  // ModEx row, size byte 1 means two data bytes (AA BB), the low nibble of the next byte gives the
  // real packet type 1, the codec name fills bytes 5 to 8 and the time 9 to 11, so the payload
  // starts at 12. In multitrack rows the second byte holds the multitrack type above the packet
  // type. Ending right after the codec name keeps the codec for type 0 but drops it for type 2.
  std::vector<Case> cases = {
      {"command", 20, {2, 0, 7}, Info{}},
      {"amf0 data", 18, {0xFF}, info(KindData, false, true, "", 0)},
      {"amf3 data, empty", 15, {}, info(KindData, false, true, "", 0)},
      {"empty video", 9, {}, info(KindVideo, false, false, "", 0)},
      {"h264 keyframe nal, cts -2", 9, {0x17, 1, 0xFF, 0xFF, 0xFE, 0, 0}, info(KindVideo, true, false, "H.264", 5, -2)},
      {"h264 sequence header", 9, {0x17, 0, 0, 0, 0, 1, 0x64}, info(KindVideo, false, true, "H.264", 5)},
      {"h264 one byte", 9, {0x17}, info(KindVideo, false, false, "H.264", 0)},
      {"h264 inter frame, 4 bytes", 9, {0x27, 1, 0, 0}, info(KindVideo, false, false, "H.264", 0)},
      {"h264 end of sequence", 9, {0x17, 2, 0, 0, 0}, info(KindVideo, false, false, "H.264", 0)},
      {"av1 legacy coded", 9, {0x1D, 1, 0, 0, 0x21, 9}, info(KindVideo, true, false, "AV1", 0, 33)},
      {"vp6 keyframe", 9, {0x14, 0}, info(KindVideo, true, false, "VP6", 0)},
      {"unknown legacy codec", 9, {0x1F, 0}, info(KindVideo, true, false, "", 0)},
      {"enhanced hevc coded frames", 9, {0x91, 'h', 'v', 'c', '1', 0, 0, 40, 1}, info(KindVideo, true, false, "HEVC", 8, 40, true)},
      {"enhanced hevc coded frames x", 9, {0x93, 'h', 'v', 'c', '1', 1}, info(KindVideo, true, false, "HEVC", 5, 0, true)},
      {"enhanced av1 coded frames", 9, {0xA1, 'a', 'v', '0', '1', 7, 7, 7}, info(KindVideo, false, false, "AV1", 5, 0, true)},
      {"enhanced sequence start", 9, {0x90, 'h', 'v', 'c', '1', 1}, info(KindVideo, false, true, "HEVC", 5, 0, true)},
      {"enhanced sequence end", 9, {0x92, 'h', 'v', 'c', '1'}, info(KindVideo, false, false, "HEVC", 0, 0, true)},
      {"enhanced metadata", 9, {0x94, 'v', 'p', '0', '9'}, info(KindVideo, false, false, "VP9", 0, 0, true)},
      {"enhanced packet type 5", 9, {0x95, 'v', 'p', '0', '8'}, info(KindVideo, true, false, "VP8", 0, 0, true)},
      {"unknown fourcc", 9, {0x91, 'a', 'b', 'c', 'd'}, info(KindVideo, true, false, "abcd", 5, 0, true)},
      {"enhanced short fourcc", 9, {0x91, 'h', 'v'}, enhanced(KindVideo)},
      {"modex then coded frames", 9, {0x97, 0x01, 0xAA, 0xBB, 0x01, 'h', 'v', 'c', '1', 0, 0, 1},
       info(KindVideo, true, false, "HEVC", 12, 1, true)},
      {"modex 16-bit size past the body", 9, {0x97, 0xFF, 0x01, 0x00, 0xAA}, enhanced(KindVideo)},
      {"modex 16-bit size cut", 9, {0x97, 0xFF, 0x01}, enhanced(KindVideo)},
      {"modex size byte missing", 9, {0x97}, enhanced(KindVideo)},
      {"modex data without type byte", 9, {0x97, 0x00, 0xAA}, enhanced(KindVideo)},
      {"multitrack type 0 ends after fourcc", 9, {0x96, 0x01, 'a', 'v', 'c', '1'}, info(KindVideo, false, false, "H.264", 0, 0, true)},
      {"multitrack type 0 coded frames", 9, {0x96, 0x01, 'a', 'v', 'c', '1', 3, 0, 0, 2, 9},
       info(KindVideo, true, false, "H.264", 10, 2, true, 3)},
      {"multitrack type 2: fourcc then track", 9, {0x96, 0x20, 'h', 'v', 'c', '1', 4, 1},
       info(KindVideo, false, true, "HEVC", 7, 0, true, 4)},
      {"multitrack type 2 cut", 9, {0x96, 0x21, 'h', 'v', 'c', '1'}, enhanced(KindVideo)},
      {"multitrack without its byte", 9, {0x96}, enhanced(KindVideo)},
      {"multitrack short fourcc", 9, {0x96, 0x01, 'a', 'v'}, enhanced(KindVideo)},
      {"aac sequence header", 8, {0xAF, 0, 0x12, 0x10}, info(KindAudio, false, true, "AAC", 2)},
      {"aac raw", 8, {0xAF, 1, 0x21}, info(KindAudio, false, false, "AAC", 2)},
      {"aac one byte", 8, {0xAF}, info(KindAudio, false, false, "AAC", 0)},
      {"mp3", 8, {0x2F, 1}, info(KindAudio, false, false, "MP3", 1)},
      {"pcm", 8, {0x3F}, info(KindAudio, false, false, "PCM", 1)},
      {"speex", 8, {0xB2}, info(KindAudio, false, false, "Speex", 1)},
      {"unknown sound format", 8, {0x6F, 1}, info(KindAudio, false, false, "", 0)},
      {"empty audio", 8, {}, info(KindAudio, false, false, "", 0)},
      {"enhanced opus sequence start", 8, {0x90, 'O', 'p', 'u', 's', 1}, info(KindAudio, false, true, "Opus", 5, 0, true)},
      {"enhanced audio short fourcc", 8, {0x91, 'O'}, enhanced(KindAudio)},
      {"enhanced audio modex cut", 8, {0x97, 0x05, 1}, enhanced(KindAudio)},
      {"audio multitrack type 2", 8, {0x95, 0x20, 'm', 'p', '4', 'a', 2, 0x12}, info(KindAudio, false, true, "AAC", 7, 0, true, 2)},
      {"audio multitrack type 0 ends after fourcc", 8, {0x95, 0x01, 'f', 'L', 'a', 'C'}, info(KindAudio, false, false, "FLAC", 0, 0, true)},
      {"audio multitrack type 1 frames", 8, {0x95, 0x11, 'a', 'c', '-', '3', 5, 9}, info(KindAudio, false, false, "AC-3", 7, 0, true, 5)},
      {"audio multitrack cut", 8, {0x95, 0x21, 'e', 'c'}, enhanced(KindAudio)},
      {"audio multitrack without its byte", 8, {0x95}, enhanced(KindAudio)},
  };
  for (const auto& c : cases) {
    Info got = Classify(c.type, c.body);
    // Kind and TrackID are cast to int because a uint8_t would be streamed as a character,
    // unreadable for such small values.
    EXPECT_EQ(got, c.want) << c.name << ": kind " << int(got.Kind) << " key " << got.Keyframe << " hdr " << got.Header
                           << " codec " << got.Codec << " off " << got.BodyOffset << " cts " << got.CompositionOffset
                           << " enh " << got.Enhanced << " track " << int(got.TrackID);
  }
}

TEST(AudioConfig, Table) {
  struct Case {
    Bytes in;
    AudioParams want;
  };
  // The fields are 5 bits of object type, 4 of rate index and 4 of channels, so the index
  // straddles both bytes: 12 10 is 00010 0100 0010 000, giving index 4 and 2 channels. An index
  // without a table rate zeroes only the rate, whereas a single byte zeroes both fields.
  std::vector<Case> cases = {
      {{0x12, 0x10}, {44100, 2}},  // AAC LC, index 4, 2 channels
      {{0x11, 0x90}, {48000, 2}},  // index 3
      {{0x17, 0x88}, {0, 1}},      // index 15
      {{0x12, 0x00}, {44100, 0}},  // channel configuration 0
      {{0x16, 0x00}, {7350, 0}},   // index 12
      {{0x16, 0x80}, {0, 0}},      // index 13
      {{0x12}, {0, 0}},
      {{}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(AudioConfig(c.in), c.want) << int(c.in.size());
}

TEST(HEVCLeadingSkippable, Table) {
  // Makes one length-prefixed NAL unit. The type sits in bits 1 to 6 of the first header byte, so
  // nal(8) is 00 00 00 03 10 01 AB. Only the low length byte is filled, so len must stay within
  // 255, and at least 2 to keep the header whole.
  auto nal = [](int type, int len = 3) {
    Bytes b = {0, 0, 0, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(type << 1), 1};
    b.resize(4 + len, 0xAB);
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes legacy = {0x2C, 1, 0, 0, 0};
  // Packet type 1 carries three composition time bytes after the codec name and type 3 none, so
  // NAL units start at 8 here and at 5 in enhX. A wrong start would misread the first length.
  Bytes enh1 = {0x91, 'h', 'v', 'c', '1', 0, 0, 0};
  Bytes enhX = {0x93, 'h', 'v', 'c', '1'};
  struct Case {
    const char* name;
    Bytes body;
    Leading want;
  };
  // The first picture that is not RADL decides; parameter sets, delimiters and SEI are passed
  // over. Rows expecting neither flag mostly carry a type 8 unit on purpose, which would show up
  // as Rasl if the codec, packet type or length check were skipped.
  std::vector<Case> cases = {
      {"aud then rasl_n", cat({legacy, nal(35), nal(8)}), {true, false}},
      {"cra", cat({legacy, nal(21)}), {false, true}},
      {"vps sps pps sei then rasl_r", cat({legacy, nal(32), nal(33), nal(34), nal(39), nal(9)}), {true, false}},
      {"radl then trailing", cat({legacy, nal(7), nal(1)}), {false, true}},
      {"enhanced coded frames rasl", cat({enh1, nal(8)}), {true, false}},
      {"enhanced coded frames x trail", cat({enhX, nal(0)}), {false, true}},
      {"enhanced sequence start", cat({Bytes{0x90, 'h', 'v', 'c', '1'}, nal(8)}), {}},
      {"enhanced other codec", cat({Bytes{0x91, 'a', 'v', 'c', '1', 0, 0, 0}, nal(8)}), {}},
      {"h264 legacy", cat({Bytes{0x17, 1, 0, 0, 0}, nal(8)}), {}},
      {"legacy hevc sequence header", cat({Bytes{0x1C, 0, 0, 0, 0}, nal(8)}), {}},
      {"zero length", cat({legacy, Bytes{0, 0, 0, 0, 0x10, 1}}), {}},
      {"length past the end", cat({legacy, Bytes{0, 0, 0, 9, 0x10, 1}}), {}},
      {"only parameter sets", cat({legacy, nal(32), nal(33)}), {}},
      {"short", {0x2C, 1, 0, 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HEVCLeadingSkippable(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace media
