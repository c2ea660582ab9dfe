// AVC decoder configuration records from the encoder's sequence header: a
// decoded size is always a real picture, a failure leaves the size alone.
#include "rtmp/h264.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  rtmp::PictureSize got{-1, -1};
  if (rtmp::ParseAVCConfig(in, got)) {
    if (got != rtmp::PictureSize{-1, -1}) __builtin_trap();
  } else if (got.Width < 1 || got.Height < 1 || got.Width > 16384 || got.Height > 32768) {
    __builtin_trap();
  }
  rtmp::PictureSize nal;
  (void)rtmp::ParseSPS(in, nal);
  return 0;
}
