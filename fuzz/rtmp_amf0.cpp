// AMF0 values from a peer's commands; what decodes must encode and decode
// again to the same number of values.
#include "rtmp/amf.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<rtmp::Value> values;
  if (rtmp::AMFDecoder(data, size).DecodeAll(values)) return 0;
  std::vector<std::uint8_t> out;
  for (const auto& v : values) rtmp::EncodeAMF0(out, v);
  std::vector<rtmp::Value> again;
  rtmp::AMFLimits lim;
  // AMF3 references were expanded by the first decode, and the tree may
  // cost more than the budget of its shorter AMF0 form.
  lim.MaxValues = 1 << 20;
  lim.MaxBytes = SIZE_MAX;
  if (rtmp::AMFDecoder(out.data(), out.size(), lim).DecodeAll(again) || again.size() != values.size()) {
    __builtin_trap();
  }
  return 0;
}
