/*
 * Reads the leading bytes of an RTMP tag into an Info: codec, header or keyframe, composition
 * offset and where the payload starts. Classify branches on the message type, and a flag or format
 * number in the first byte sends video and audio on to the enhanced layout, whose ModEx and
 * multitrack prefixes share one pair of readers. Fields are filled as far as the bytes reach, so a
 * body cut short gives a partial Info and no error. The functions after Classify stand apart: one
 * parses an AAC configuration, two walk the NAL units of HEVC frames. Nothing is kept between
 * calls.
 */
#include "media/classify.h"

#include <cstring>

namespace media {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Enhanced RTMP packet types.
enum : int {
  kSequenceStart = 0,
  kCodedFrames = 1,
  kSequenceEnd = 2,
  kCodedFramesX = 3,
  kMetadata = 4,
  kVideoMultitrack = 6,
  kModEx = 7,
  // Audio and video number multitrack differently, so each caller compares against its own
  // constant.
  kAudioMultitrack = 5,
};
constexpr int kManyTracksManyCodecs = 2;

// Big-endian two's complement, for composition offsets that may be negative: FF FF FF is 16777215
// - 16777216 = -1. The caller makes sure three bytes are there.
std::int32_t int24(const std::uint8_t* p) {
  std::int32_t v = p[0] << 16 | p[1] << 8 | p[2];
  return v >= 0x800000 ? v - 0x1000000 : v;
}

// Needs at least four bytes. Known codes get the same names the legacy branches use, so later
// comparisons with "H.264" or "HEVC" work for both layouts; an unknown code is returned as its
// four raw bytes.
std::string fourCCName(Bytes b) {
  static const struct {
    const char* cc;
    const char* name;
  } table[] = {{"avc1", "H.264"}, {"hvc1", "HEVC"}, {"av01", "AV1"},  {"vp08", "VP8"},
               {"vp09", "VP9"},   {"mp4a", "AAC"},  {".mp3", "MP3"},  {"Opus", "Opus"},
               {"fLaC", "FLAC"},  {"ac-3", "AC-3"}, {"ec-3", "E-AC-3"}};
  for (const auto& e : table) {
    if (std::memcmp(b.data(), e.cc, 4) == 0) return e.name;
  }
  return std::string(reinterpret_cast<const char*>(b.data()), 4);
}

// skipModEx steps over ModEx prefixes while the packet type says one
// follows; false when one is cut short.
bool skipModEx(int& packetType, Bytes& r) {
  while (packetType == kModEx) {
    if (r.empty()) return false;
    // The length is stored minus one. A byte of 255 gives 256, which is the sign that a 16-bit
    // length, also minus one, follows instead.
    std::size_t size = r[0] + 1u;
    r = r.subspan(1);
    if (size == 256) {
      if (r.size() < 2) return false;
      size = (r[0] << 8 | r[1]) + 1u;
      r = r.subspan(2);
    }
    // The extra byte after the data carries the next packet type in its low four bits. With a
    // length byte of 2, three data bytes and that type byte are dropped. Every round shortens r,
    // so the loop ends.
    if (r.size() < size + 1) return false;
    packetType = r[size] & 0x0F;
    r = r.subspan(size + 1);
  }
  return true;
}

// readMultitrack reads the multitrack byte (type, and the packet type of the
// tracks), the FourCC and the first track id; false when the body ends
// first. Many-tracks-many-codecs puts the FourCC before the track id, as the
// others do, so only its length check differs.
bool readMultitrack(Info& in, Bytes& r, int& packetType) {
  if (r.empty()) return false;
  int mtType = r[0] >> 4;
  packetType = r[0] & 0x0F;
  r = r.subspan(1);
  if (r.size() < (mtType == kManyTracksManyCodecs ? 5u : 4u)) return false;
  // Set before the track id is checked, so a body that ends here still reports its codec.
  in.Codec = fourCCName(r.first(4));
  r = r.subspan(4);
  if (r.empty()) return false;
  in.TrackID = r[0];
  r = r.subspan(1);
  return true;
}

void finishEnhancedVideo(Info& in, int p, int f, Bytes body, Bytes r) {
  // r is the unread tail of body, so the difference in size is the number of bytes consumed so
  // far, prefixes included.
  auto pos = static_cast<std::int64_t>(body.size() - r.size());
  switch (p) {
    case kSequenceStart:
      in.Header = true;
      in.BodyOffset = pos;
      return;
    case kCodedFrames:
      // Of the coded frames only these two codecs carry a three-byte composition offset ahead of
      // the payload. If fewer bytes remain, the offset stays at its default and the payload starts
      // at pos.
      if ((in.Codec == "H.264" || in.Codec == "HEVC") && r.size() >= 3) {
        in.CompositionOffset = int24(r.data());
        in.BodyOffset = pos + 3;
      } else {
        in.BodyOffset = pos;
      }
      in.Keyframe = f == 1;
      return;
    case kSequenceEnd:
    case kMetadata: return;
    case kCodedFramesX:
      in.BodyOffset = pos;
      in.Keyframe = f == 1;
      return;
    default: in.Keyframe = f == 1; return;
  }
}

void classifyEnhancedVideo(Info& in, Bytes body) {
  in.Enhanced = true;
  int f = (body[0] >> 4) & 0x07;
  int p = body[0] & 0x0F;
  Bytes r = body.subspan(1);
  if (!skipModEx(p, r)) return;
  if (p == kVideoMultitrack) {
    // The call overwrites p with the packet type of the tracks, so the switch in
    // finishEnhancedVideo handles one track as it would a plain tag.
    if (!readMultitrack(in, r, p)) return;
  } else {
    if (r.size() < 4) return;
    in.Codec = fourCCName(r.first(4));
    r = r.subspan(4);
  }
  finishEnhancedVideo(in, p, f, body, r);
}

void classifyVideo(Info& in, Bytes body) {
  in.Kind = KindVideo;
  if (body.empty()) return;
  if (body[0] & 0x80) return classifyEnhancedVideo(in, body);
  int frameType = body[0] >> 4, codec = body[0] & 0x0F;
  switch (codec) {
    case 2: in.Codec = "H.263"; break;
    case 4:
    case 5: in.Codec = "VP6"; break;
    case 7: in.Codec = "H.264"; break;
    case 12: in.Codec = "HEVC"; break;
    case 13: in.Codec = "AV1"; break;
    default: break;
  }
  // These older codecs, and unknown ones, have no packet type byte; the frame type is all that can
  // be read.
  if (codec != 7 && codec != 12 && codec != 13) {
    in.Keyframe = frameType == 1;
    return;
  }
  if (body.size() < 2) return;
  // Five is the frame byte, the packet type and the composition offset. AV1, or a body shorter
  // than that, leaves 0.
  std::int64_t payload = (codec != 13 && body.size() >= 5) ? 5 : 0;
  int packetType = body[1];
  if (packetType == 0) {
    in.Header = true;
    in.BodyOffset = payload;
    return;
  }
  // An end of sequence is neither a header nor a keyframe, whatever its frame type says.
  if (packetType == 2) return;
  if (body.size() >= 5) {
    in.CompositionOffset = int24(body.data() + 2);
    in.BodyOffset = payload;
  }
  in.Keyframe = frameType == 1;
}

void classifyEnhancedAudio(Info& in, Bytes body) {
  in.Enhanced = true;
  int p = body[0] & 0x0F;
  Bytes r = body.subspan(1);
  if (!skipModEx(p, r)) return;
  if (p == kAudioMultitrack) {
    int trackPacket;
    if (!readMultitrack(in, r, trackPacket)) return;
    in.Header = trackPacket == kSequenceStart;
    in.BodyOffset = static_cast<std::int64_t>(body.size() - r.size());
    return;
  }
  if (r.size() < 4) return;
  in.Codec = fourCCName(r.first(4));
  in.Header = p == kSequenceStart;
  // r still begins at the FourCC here, hence the 4; the multitrack branch has already stepped past
  // it.
  in.BodyOffset = static_cast<std::int64_t>(body.size() - r.size() + 4);
}

void classifyAudio(Info& in, Bytes body) {
  in.Kind = KindAudio;
  if (body.empty()) return;
  switch (body[0] >> 4) {
    case 0:
    case 3:
      in.Codec = "PCM";
      in.BodyOffset = 1;
      return;
    case 2:
    case 14:
      in.Codec = "MP3";
      in.BodyOffset = 1;
      return;
    // AAC alone among the legacy formats has a second header byte, where 0 marks the
    // configuration. A one-byte body yields just the codec name.
    case 10:
      in.Codec = "AAC";
      if (body.size() >= 2) {
        in.BodyOffset = 2;
        in.Header = body[1] == 0;
      }
      return;
    case 11:
      in.Codec = "Speex";
      in.BodyOffset = 1;
      return;
    case 9: return classifyEnhancedAudio(in, body);
    default: return;
  }
}

}  // namespace

Info Classify(std::uint8_t msgType, std::span<const std::uint8_t> body) {
  Info in;
  switch (msgType) {
    case 8: classifyAudio(in, body); break;
    case 9: classifyVideo(in, body); break;
    case 15:
    case 18:
      in.Kind = KindData;
      in.Header = true;
      break;
    default: break;
  }
  return in;
}

// After five bits of object type come four of rate index and four of channels, straddling the byte
// border. 0x12 0x10 gives index 2 << 1 | 0 = 4, so 44100 Hz, and 2 channels. Values outside the
// table or beyond 1 to 8 channels become 0.
AudioParams AudioConfig(std::span<const std::uint8_t> c) {
  static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  if (c.size() < 2) return {};
  int index = (c[0] & 0x07) << 1 | c[1] >> 7;
  int channels = (c[1] >> 3) & 0x0F;
  return {index < 13 ? rates[index] : 0, channels >= 1 && channels <= 8 ? channels : 0};
}

namespace {

// hevcNALUnits gives where the NAL units of an HEVC coded-frames tag begin,
// or nothing for any other tag.
std::optional<std::size_t> hevcNALUnits(Bytes body) {
  // Also guarantees that a returned start never exceeds the body size, so the callers can subtract
  // it without wrapping.
  if (body.size() < 5) return {};
  if (body[0] & 0x80) {
    if (std::memcmp(body.data() + 1, "hvc1", 4) != 0) return {};
    int p = body[0] & 0x0F;
    if (p == kCodedFrames && body.size() >= 8) return 8;
    if (p == kCodedFramesX) return 5;
    return {};
  }
  if ((body[0] & 0x0F) != 12 || body[1] != 1) return {};
  return 5;
}

// The type sits in bits 1 to 6 of the first NAL byte. 0x2A is type 21; masking with 0x81 and
// adding 16 << 1 turns it into 0x20, with the outer bits kept.
constexpr int kCRA = 21, kBLAWithLeading = 16;

}  // namespace

// Returns a rewritten copy only when the first picture unit is a CRA; otherwise nothing, and the
// caller's body is never altered. Units of type 32 and up, such as parameter sets, are passed
// over. Further CRA units in the same tag are changed too, so all slices of the picture agree.
std::optional<std::vector<std::uint8_t>> HEVCCraAsBla(std::span<const std::uint8_t> body) {
  auto start = hevcNALUnits(body);
  if (!start) return {};
  // A plain vector and a flag: gcc 12 at -O1 takes an optional vector
  // built inside the loop for uninitialised.
  std::vector<std::uint8_t> out;
  bool copied = false;
  for (std::size_t pos = *start; body.size() - pos >= 6;) {
    std::uint32_t len = static_cast<std::uint32_t>(body[pos]) << 24 | body[pos + 1] << 16 | body[pos + 2] << 8 | body[pos + 3];
    // A bad length ends the walk but keeps units already rewritten; HEVCLeadingSkippable gives up
    // entirely in that case.
    if (len == 0 || len > body.size() - pos - 4) break;
    int type = (body[pos + 4] >> 1) & 0x3F;
    if (!copied && type < 32 && type != kCRA) return std::nullopt;  // the first picture decides
    if (type == kCRA) {
      if (!copied) {
        out.assign(body.begin(), body.end());
        copied = true;
      }
      // forbidden_zero_bit, nal_unit_type (6 bits), nuh_layer_id's first bit
      out[pos + 4] = static_cast<std::uint8_t>((body[pos + 4] & 0x81) | kBLAWithLeading << 1);
    }
    pos += 4 + len;
  }
  if (!copied) return std::nullopt;
  return out;
}

// The first unit with a telling type decides. Types 8 and 9 are RASL pictures, which depend on
// data before the random access point, and set the first flag; types 0 to 5 and 16 to 21 set the
// second. Others, including the decodable leading types 6 and 7, are stepped over, and if nothing
// decides the default is returned.
Leading HEVCLeadingSkippable(std::span<const std::uint8_t> body) {
  auto start = hevcNALUnits(body);
  if (!start) return {};
  Bytes r = body.subspan(*start);
  while (r.size() >= 6) {
    std::uint32_t len = static_cast<std::uint32_t>(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3];
    if (len == 0 || len > r.size() - 4) return {};
    int type = (r[4] >> 1) & 0x3F;
    if (type == 8 || type == 9) return {true, false};
    if (type <= 5 || (type >= 16 && type <= 21)) return {false, true};
    r = r.subspan(4 + len);
  }
  return {};
}

}  // namespace media
