// Settings documents from config.json and from settings patches: decoding
// never throws, and decode -> normalise -> encode is stable, so a document
// the backend wrote reads back to the same bytes. The shared JSON writer is
// checked on the way: what it writes parses again and prints the same.
#include "common/json.h"
#include "config/config.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// cycle decodes text the way the store reads its file and returns the
// normalised document's encoding, or false when the text is refused.
bool cycle(std::string_view text, std::string& out) {
  config::Config c = config::Default();
  c.routes.reset();
  if (config::Decode(text, c, config::DecodeMode::Lenient)) return false;
  config::Normalize(c);
  config::Validate(c);
  out = config::Encode(c);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string first, second;
  if (cycle(text, first)) {
    if (!cycle(first, second) || first != second) std::abort();
  }

  config::Config patch{};
  if (!config::Decode(text, patch, config::DecodeMode::Strict)) {
    config::Normalize(patch);
    config::Validate(patch);
  }

  nlohmann::ordered_json v;
  if (!common::ParseJSON(text, v)) {
    for (int indent : {-1, 2}) {
      std::string a = common::WriteJSON(v, indent);
      nlohmann::ordered_json w;
      if (common::ParseJSON(a, w) || common::WriteJSON(w, indent) != a) std::abort();
    }
  }
  return 0;
}
