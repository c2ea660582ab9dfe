#include "rtmp/h264.h"

#include <string>
#include <vector>

namespace rtmp {

namespace {

class h264Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "h264"; }
  std::string message(int ev) const override {
    switch (static_cast<H264Errc>(ev)) {
      case H264Errc::BadConfig: return "bad avc decoder configuration";
      case H264Errc::NoSPS: return "no sequence parameter set";
      case H264Errc::BadSPS: return "bad sequence parameter set";
    }
    return "unknown h264 error";
  }
};

// bits reads an RBSP most significant bit first. Every read fails, and
// keeps failing, once it would pass the end.
class bits {
 public:
  explicit bits(const std::vector<std::uint8_t>& b) : b_(b) {}

  bool U(int n, std::uint32_t& v) {
    v = 0;
    if (static_cast<std::size_t>(n) > b_.size() * 8 - pos_) return false;
    for (int i = 0; i < n; i++, pos_++) v = v << 1 | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return true;
  }
  bool Flag(bool& f) {
    std::uint32_t v;
    if (!U(1, v)) return false;
    f = v != 0;
    return true;
  }
  // UE reads an unsigned Exp-Golomb code of at most 32 bits of value.
  bool UE(std::uint32_t& v) {
    int zeros = 0;
    for (std::uint32_t b = 0;;) {
      if (!U(1, b)) return false;
      if (b) break;
      if (++zeros > 31) return false;
    }
    std::uint32_t rest;
    if (!U(zeros, rest)) return false;
    v = static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + rest);
    return true;
  }
  bool SE(std::int64_t& v) {
    std::uint32_t u;
    if (!UE(u)) return false;
    v = (u & 1) ? (std::int64_t{u} + 1) / 2 : -(std::int64_t{u} / 2);
    return true;
  }
  // UEMax reads an unsigned Exp-Golomb value that must not exceed max.
  bool UEMax(std::uint32_t max, std::uint32_t& v) { return UE(v) && v <= max; }

 private:
  const std::vector<std::uint8_t>& b_;
  std::size_t pos_ = 0;
};

// unescape drops the emulation prevention byte of every 00 00 03.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> p) {
  std::vector<std::uint8_t> out;
  out.reserve(p.size());
  int zeros = 0;
  for (std::uint8_t b : p) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

bool highProfile(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default: return false;
  }
}

bool skipScalingList(bits& r, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size; j++) {
    if (next != 0) {
      std::int64_t delta;
      if (!r.SE(delta) || delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

// chroma reads the High profiles' chroma format, bit depths and scaling
// matrices; chromaFormat and separatePlanes keep their defaults otherwise.
bool chroma(bits& r, std::uint32_t& chromaFormat, bool& separatePlanes) {
  std::uint32_t depth, unused;
  bool flag, scaling;
  if (!r.UEMax(3, chromaFormat)) return false;
  if (chromaFormat == 3 && !r.Flag(separatePlanes)) return false;
  if (!r.UEMax(6, depth) || !r.UEMax(6, depth) || !r.U(1, unused) || !r.Flag(scaling)) return false;
  if (!scaling) return true;
  for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); i++) {
    if (!r.Flag(flag)) return false;
    if (flag && !skipScalingList(r, i < 6 ? 16 : 64)) return false;
  }
  return true;
}

bool pictureOrder(bits& r) {
  std::uint32_t type = 0, v = 0;
  if (!r.UEMax(2, type)) return false;
  if (type == 0) return r.UEMax(12, v);
  if (type == 1) {
    std::int64_t offset;
    if (!r.U(1, v) || !r.SE(offset) || !r.SE(offset) || !r.UEMax(255, v)) return false;
    for (std::uint32_t i = 0, n = v; i < n; i++) {
      if (!r.SE(offset)) return false;
    }
  }
  return true;
}

// Pictures wider or taller than this many macroblocks are no real stream.
constexpr std::uint32_t kMaxMBs = 1024;

}  // namespace

const boost::system::error_category& H264Category() {
  static const h264Category c;
  return c;
}

boost::system::error_code ParseSPS(std::span<const std::uint8_t> nal, PictureSize& out) {
  if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return H264Errc::BadSPS;
  std::vector<std::uint8_t> rbsp = unescape(nal.subspan(1));
  bits r(rbsp);
  std::uint32_t profile, v, widthMBs, heightUnits;
  if (!r.U(8, profile) || !r.U(16, v) || !r.UEMax(31, v)) return H264Errc::BadSPS;
  std::uint32_t chromaFormat = 1;
  bool separatePlanes = false;
  if (highProfile(profile) && !chroma(r, chromaFormat, separatePlanes)) return H264Errc::BadSPS;
  if (!r.UEMax(12, v) || !pictureOrder(r)) return H264Errc::BadSPS;
  bool frameMBsOnly, cropping;
  if (!r.UE(v) || !r.U(1, v) || !r.UEMax(kMaxMBs - 1, widthMBs) || !r.UEMax(kMaxMBs - 1, heightUnits) ||
      !r.Flag(frameMBsOnly)) {
    return H264Errc::BadSPS;
  }
  if (!frameMBsOnly && !r.U(1, v)) return H264Errc::BadSPS;  // mb_adaptive_frame_field_flag
  if (!r.U(1, v) || !r.Flag(cropping)) return H264Errc::BadSPS;
  std::uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (cropping) {
    for (auto& c : crop) {
      if (!r.UEMax(kMaxMBs * 16, c)) return H264Errc::BadSPS;
    }
  }
  std::int64_t fieldFactor = frameMBsOnly ? 1 : 2;
  std::int64_t width = (std::int64_t{widthMBs} + 1) * 16;
  std::int64_t height = (std::int64_t{heightUnits} + 1) * 16 * fieldFactor;
  // Cropping counts in chroma samples: whole pixels only without chroma
  // (monochrome or separate colour planes).
  std::int64_t unitX = 1, unitY = fieldFactor;
  if (chromaFormat != 0 && !separatePlanes) {
    unitX = chromaFormat == 3 ? 1 : 2;
    unitY = (chromaFormat == 1 ? 2 : 1) * fieldFactor;
  }
  width -= (std::int64_t{crop[0]} + crop[1]) * unitX;
  height -= (std::int64_t{crop[2]} + crop[3]) * unitY;
  if (width < 1 || height < 1) return H264Errc::BadSPS;
  out = {static_cast<int>(width), static_cast<int>(height)};
  return {};
}

boost::system::error_code ParseAVCConfig(std::span<const std::uint8_t> record, PictureSize& out) {
  // version, profile, compatibility, level, length size, SPS count
  if (record.size() < 6 || record[0] != 1) return H264Errc::BadConfig;
  if ((record[5] & 0x1F) == 0) return H264Errc::NoSPS;
  if (record.size() < 8) return H264Errc::BadConfig;
  std::size_t len = std::size_t{record[6]} << 8 | record[7];
  if (len > record.size() - 8) return H264Errc::BadConfig;
  return ParseSPS(record.subspan(8, len), out);
}

}  // namespace rtmp
