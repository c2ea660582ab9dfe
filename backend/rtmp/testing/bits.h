// Test support: an H.264 bit writer, for building SPS fixtures bit by bit.
#pragma once

#include <cstdint>
#include <vector>

namespace rtmp::testing {

// BitWriter builds an RBSP most significant bit first.
class BitWriter {
 public:
  BitWriter& U(int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    return *this;
  }
  BitWriter& UE(std::uint64_t v) {
    int len = 0;
    while ((v + 1) >> (len + 1)) ++len;
    U(len, 0);
    return U(len + 1, v + 1);
  }
  BitWriter& SE(std::int64_t v) {
    return UE(v > 0 ? 2 * static_cast<std::uint64_t>(v) - 1 : 2 * static_cast<std::uint64_t>(-v));
  }
  // NAL returns the NAL unit: the header byte, the bits, a stop bit and
  // emulation prevention.
  std::vector<std::uint8_t> NAL(std::uint8_t header = 0x67) const {
    std::vector<int> b = bits_;
    b.push_back(1);
    while (b.size() % 8) b.push_back(0);
    std::vector<std::uint8_t> out = {header};
    int zeros = 0;
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint8_t x = 0;
      for (int j = 0; j < 8; ++j) x = static_cast<std::uint8_t>(x << 1 | b[i + j]);
      if (zeros >= 2 && x <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = x == 0 ? zeros + 1 : 0;
      out.push_back(x);
    }
    return out;
  }

 private:
  std::vector<int> bits_;
};

}  // namespace rtmp::testing
