// A hotkey binding text as the shell reads it from the settings: anyone
// who can change the settings chooses it. Input: the text. Parsing never
// throws; an accepted text has a key of the recorder's list and only the
// four modifier bits, and an error names the text.
#include "lib/hotkeys.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = lib::NormalizeBinding(std::string(reinterpret_cast<const char*>(data), size));
  std::string err;
  if (auto a = lib::ParseAccelerator(text, err)) {
    if (a->mods > 15) std::abort();
    if (std::none_of(lib::KeyCodes.begin(), lib::KeyCodes.end(), [&](auto c) { return lib::KeySymOf(c) == a->keysym; }))
      std::abort();
  } else if (err.rfind("\"" + text + "\": ", 0) != 0) {
    std::abort();
  }
  return 0;
}
