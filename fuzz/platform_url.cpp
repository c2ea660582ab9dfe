// Server and publish URLs from settings and logs. Redact must never print
// the last of two or more path segments (the stream key).
#include "platform/platform.h"
#include "rtmp/url.h"

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string red = platform::Redact(text);
  std::string host = platform::Host(text);
  platform::JoinKey(text, "key");
  std::string_view url = text.substr(0, text.find('#'));
  rtmp::URL u;
  if (rtmp::ParseURL(url, u)) {
    if (red != "<invalid url>" || !host.empty()) __builtin_trap();
    return 0;
  }
  std::string_view path = u.Path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  auto cut = path.rfind('/');
  if (cut == std::string_view::npos) return 0;
  std::string_view last = path.substr(cut + 1);
  // The printed form must not depend on the key's bytes at all: with the
  // last segment replaced it stays the same.
  auto pathEnd = std::min(url.find('?', url.find("://") + 3), url.size());
  std::string_view p = url.substr(0, pathEnd);
  while (p.ends_with('/')) p.remove_suffix(1);
  std::string other = std::string(p.substr(0, p.size() - last.size())) + "x" + std::string(url.substr(p.size()));
  if (platform::Redact(other) != red || platform::Redact(url) != red) __builtin_trap();
  if (!red.ends_with("/***") && !red.ends_with("/***?***")) __builtin_trap();
  return 0;
}
