// AMF3 values, as they arrive in type-17 commands and type-15 data.
#include "rtmp/amf.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rtmp::AMFDecoder dec(data, size);
  while (dec.Pos() < size) {
    rtmp::Value v;
    if (dec.DecodeAMF3(v)) break;
  }
  return 0;
}
