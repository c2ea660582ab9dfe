// Tag bodies from the encoder: the first byte picks the message type.
#include "media/classify.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::uint8_t types[] = {8, 9, 15, 18, 20};
  std::uint8_t type = types[data[0] % 5];
  std::span<const std::uint8_t> body(data + 1, size - 1);
  media::Info in = media::Classify(type, body);
  if (in.BodyOffset < 0 || static_cast<std::size_t>(in.BodyOffset) > body.size()) __builtin_trap();
  if (in.Kind == media::KindAudio && in.BodyOffset > 0) media::AudioConfig(body.subspan(in.BodyOffset));
  media::AudioConfig(body);
  media::HEVCLeadingSkippable(body);
  // A CRA sent as BLA differs only in NAL unit header bytes, and is a CRA.
  if (auto bla = media::HEVCCraAsBla(body)) {
    if (bla->size() != body.size() || media::HEVCLeadingSkippable(*bla) != media::Leading{false, true}) {
      __builtin_trap();
    }
    std::size_t changed = 0;
    for (std::size_t i = 0; i < body.size(); i++) changed += (*bla)[i] != body[i];
    if (changed == 0) __builtin_trap();
  }
  return 0;
}
