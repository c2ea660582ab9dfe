// Big-endian byte access shared by the RTMP parsers and writers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace rtmp {

// Reader walks a byte range it does not own; every read checks the bytes
// left first, in a form that cannot overflow.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}

  bool HasBytes(std::size_t k) const { return k <= n_ - pos_; }
  std::size_t Left() const { return n_ - pos_; }
  std::size_t Pos() const { return pos_; }
  const std::uint8_t* Here() const { return p_ + pos_; }
  void Skip(std::size_t k) { pos_ += k; }

  // Each returns false, reading nothing, when the bytes are not there.
  bool U8(std::uint8_t& v) { return uint(1, v); }
  bool U16(std::uint16_t& v) { return uint(2, v); }
  bool U24(std::uint32_t& v) { return uint(3, v); }
  bool U32(std::uint32_t& v) { return uint(4, v); }
  bool Double(double& v) {
    std::uint64_t bits = 0;
    if (!uint(8, bits)) return false;
    std::memcpy(&v, &bits, 8);
    return true;
  }
  bool Bytes(std::size_t k, std::string_view& v) {
    if (!HasBytes(k)) return false;
    v = std::string_view(reinterpret_cast<const char*>(p_ + pos_), k);
    pos_ += k;
    return true;
  }

 private:
  template <typename T>
  bool uint(std::size_t k, T& v) {
    if (!HasBytes(k)) return false;
    T x = 0;
    for (std::size_t i = 0; i < k; i++) x = static_cast<T>((x << 8) | p_[pos_ + i]);
    v = x;
    pos_ += k;
    return true;
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// PutBE appends the low k bytes of v, most significant first.
inline void PutBE(std::vector<std::uint8_t>& out, std::uint64_t v, int k) {
  for (int i = k - 1; i >= 0; i--) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void PutLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace rtmp
