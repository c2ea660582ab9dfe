// Tags from the encoder through Classify and Observe: the first byte picks
// the message type (data tags most often), the rest is the body. The same
// body arrives twice, the second time with an earlier timestamp.
#include "common/json.h"
#include "media/analyzer.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::uint8_t types[] = {18, 18, 15, 9, 8};
  std::uint8_t type = types[data[0] % 5];
  std::span<const std::uint8_t> body(data + 1, size - 1);
  media::Analyzer an;
  media::Info in = media::Classify(type, body);
  an.Observe(type, body, in, 5000, 1'000'000'000);
  an.Observe(type, body, in, 1000, 2'000'000'000);
  media::Snapshot s = an.Snapshot(3'000'000'000);
  if (s.ObservedMs != 1000 || s.TimestampGlitches > 1) __builtin_trap();
  common::WriteJSON(media::ToJSON(s), -1);
  return 0;
}
