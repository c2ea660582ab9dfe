#include "config/text.h"

namespace config {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// spaceLen is the byte length of the white-space character that s begins
// with, or 0. The multi-byte ones are U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t spaceLen(std::string_view s) {
  if (s.empty()) return 0;
  switch (s[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return 1;
  }
  if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;
  if (s.size() < 3) return 0;
  if (s.starts_with("\xE1\x9A\x80") || s.starts_with("\xE2\x81\x9F") || s.starts_with("\xE3\x80\x80")) return 3;
  if (s.starts_with("\xE2\x80")) {
    auto b = static_cast<unsigned char>(s[2]);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceLen(s)) s.remove_prefix(n);
  for (;;) {
    // Step back to the start of the last character and test it.
    std::size_t start = s.size();
    while (start > 0 && s.size() - start < 3 && continuation(s[start - 1])) --start;
    if (start > 0) --start;
    std::size_t n = spaceLen(s.substr(start));
    if (n == 0 || start + n != s.size()) return s;
    s.remove_suffix(n);
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !continuation(c);
  return n;
}

std::string_view cutRunes(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (continuation(s[i])) continue;
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace config
