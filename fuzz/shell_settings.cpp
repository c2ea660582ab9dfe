// config.json as the desktop shell reads it: the backend writes it, but a
// user or another program may leave anything there. Input: the file's
// text. Reading never throws, and every value keeps to its rules: a port
// from 1 to 65535, preset seconds above 0 and non-empty keys, hotkey texts
// never empty.
#include "backend/backend.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const backend::Document doc = backend::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (backend::HTTPPort(doc) == 0) std::abort();
  for (auto action : backend::HotkeyActions)
    if (auto text = backend::HotkeyText(doc, action); text && text->empty()) std::abort();
  for (const auto& p : backend::PresetHotkeys(doc))
    if (p.key.empty() || p.seconds == 0) std::abort();
  (void)backend::StartMinimized(doc);
  return 0;
}
