// Log lines carry text that peers send (app names, servers' messages, map
// names). Whatever the bytes and the limit, Clean must give valid UTF-8
// without a control character, no longer than the limit and the mark of a
// cut, and text that a second Clean leaves as it is.
#include "logs/logs.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  if (size < 1) return 0;
  const std::size_t limit = std::size_t{data[0]} * 8;  // 0 to 2040
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = logs::Clean(text, limit);
  const std::size_t mark = std::string_view("...[+ bytes]").size() + std::to_string(text.size()).size();
  if (out.size() > limit + mark) std::abort();
  if (logs::Clean(out, out.size()) != out) std::abort();
  for (char c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) std::abort();
  }
  if (utf8 && std::mbstowcs(nullptr, out.c_str(), 0) == static_cast<std::size_t>(-1)) std::abort();
  return 0;
}
