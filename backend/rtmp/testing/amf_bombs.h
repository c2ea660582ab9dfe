// Test support: AMF inputs that are small on the wire and huge when every
// reference is copied out in full. Used by the tests and benchmarks of rtmp
// and media, and to make the fuzz targets' seeds.
#pragma once

#include "common/testing/sanitizer.h"

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rtmp::testing::bombs {

using Bytes = std::vector<std::uint8_t>;

// u29 appends an AMF3 variable-length integer below 2^28.
inline void u29(Bytes& b, std::uint32_t v) {
  if (v >= 0x200000) {
    b.insert(b.end(), {static_cast<std::uint8_t>(0x80 | (v >> 22)), static_cast<std::uint8_t>(0x80 | (v >> 15)),
                       static_cast<std::uint8_t>(0x80 | (v >> 8)), static_cast<std::uint8_t>(v)});
  } else if (v >= 0x4000) {
    b.insert(b.end(), {static_cast<std::uint8_t>(0x80 | (v >> 14)), static_cast<std::uint8_t>(0x80 | (v >> 7)),
                       static_cast<std::uint8_t>(v & 0x7F)});
  } else if (v >= 0x80) {
    b.insert(b.end(), {static_cast<std::uint8_t>(0x80 | (v >> 7)), static_cast<std::uint8_t>(v & 0x7F)});
  } else {
    b.push_back(static_cast<std::uint8_t>(v));
  }
}

// SharedString is one AMF3 dense array of about n bytes: a string of half
// of them, then references to it (3 bytes each) for the rest.
inline Bytes SharedString(std::size_t n) {
  std::size_t len = n / 2, refs = (n - len) / 3;
  Bytes b = {0x09};
  u29(b, static_cast<std::uint32_t>(((refs + 1) << 1) | 1));
  b.push_back(0x01);  // no associative part
  b.push_back(0x06);
  u29(b, static_cast<std::uint32_t>((len << 1) | 1));
  b.insert(b.end(), len, 'x');
  for (std::size_t i = 0; i < refs; i++) b.insert(b.end(), {0x06, 0x00});  // string reference 0
  return b;
}

// NestedRefs is an AMF3 array whose first item holds a string of len bytes
// and each next one holds two references to the one before: level k copies
// the string 2^k times.
inline Bytes NestedRefs(std::size_t len, int levels = 24) {
  Bytes b = {0x09};
  u29(b, static_cast<std::uint32_t>(((levels + 1) << 1) | 1));  // object 0
  b.insert(b.end(), {0x01, 0x09, 0x03, 0x01, 0x06});           // object 1: [string]
  u29(b, static_cast<std::uint32_t>((len << 1) | 1));
  b.insert(b.end(), len, 'y');
  for (int i = 1; i <= levels; i++) {
    b.insert(b.end(), {0x09, 0x05, 0x01});  // object i+1: [ref i, ref i]
    for (int k = 0; k < 2; k++) {
      b.push_back(0x09);
      u29(b, static_cast<std::uint32_t>(i << 1));
    }
  }
  return b;
}

// WideRefs is an AMF3 array of about n bytes: an object holding a string of
// half of them, then references to that object.
inline Bytes WideRefs(std::size_t n) {
  std::size_t len = n / 2, refs = (n - len) / 3;
  Bytes b = {0x09};
  u29(b, static_cast<std::uint32_t>(((refs + 1) << 1) | 1));  // object 0
  b.insert(b.end(), {0x01, 0x09, 0x03, 0x01, 0x06});          // object 1: [string]
  u29(b, static_cast<std::uint32_t>((len << 1) | 1));
  b.insert(b.end(), len, 'z');
  for (std::size_t i = 0; i < refs; i++) b.insert(b.end(), {0x09, 0x02});  // object reference 1
  return b;
}

inline void amf0String(Bytes& b, const std::string& s) {
  b.insert(b.end(), {static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())});
  b.insert(b.end(), s.begin(), s.end());
}

// Connect is the body of a connect command (AMF0, the bomb behind the
// avmplus marker as the command object's property "x").
inline Bytes Connect(const Bytes& amf3) {
  Bytes b = {0x02};
  amf0String(b, "connect");
  b.insert(b.end(), {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x03});  // 1, then the object
  amf0String(b, "app");
  b.push_back(0x02);
  amf0String(b, "live");
  amf0String(b, "x");
  b.push_back(0x11);
  b.insert(b.end(), amf3.begin(), amf3.end());
  b.insert(b.end(), {0x00, 0x00, 0x09});
  return b;
}

// Metadata is the body of an onMetaData data tag: an ECMA array whose
// properties each hold one bomb behind the avmplus marker, about n bytes in
// all.
inline Bytes Metadata(const Bytes& amf3, std::size_t n) {
  Bytes b = {0x02};
  amf0String(b, "onMetaData");
  b.insert(b.end(), {0x08, 0, 0, 0, 0});
  amf0String(b, "width");
  b.insert(b.end(), {0x00, 0x40, 0x94, 0, 0, 0, 0, 0, 0});  // 1280
  for (int i = 0; b.size() + amf3.size() + 16 < n; i++) {
    amf0String(b, "k" + std::to_string(i));
    b.push_back(0x11);
    b.insert(b.end(), amf3.begin(), amf3.end());
  }
  b.insert(b.end(), {0x00, 0x00, 0x09});
  return b;
}

// PeakRSS is the most memory this process has held, in bytes; 0 under
// AddressSanitizer, whose shadow memory and quarantine of freed blocks
// make the figure say nothing about the code.
inline std::size_t PeakRSS() {
  if (common::testing::UnderASan) return 0;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::size_t>(u.ru_maxrss) * 1024;
}

}  // namespace rtmp::testing::bombs
