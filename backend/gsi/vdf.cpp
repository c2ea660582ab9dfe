// Steam's key-value files: the tokenizer, the library list walk and the
// registry walk. All of them take any bytes: a broken file gives fewer
// results, never an error.
#include "common/json.h"
#include "gsi/gsi.h"
#include "gsi/vdf.h"

#include <array>
#include <cstdint>

namespace gsi {
namespace {

bool space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

// unescapeBackslashes replaces every pair of backslashes by one, left to
// right.
std::string unescapeBackslashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

}  // namespace

std::vector<std::string> tokenizeVDF(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char c = text[i];
    if (space(c)) {
      ++i;
    } else if (c == '"') {
      const std::size_t start = ++i;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i > n) i = n;  // a backslash as the last byte
      tokens.emplace_back(text.substr(start, i - start));
      if (i < n) ++i;  // the closing quote
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '{' || c == '}') {
      tokens.emplace_back(1, static_cast<char>(c));
      ++i;
    } else {
      const std::size_t start = i;
      while (i < n && !space(text[i]) && text[i] != '"' && text[i] != '{' && text[i] != '}') ++i;
      tokens.emplace_back(text.substr(start, i - start));
    }
  }
  return tokens;
}

std::vector<std::string> LibraryFoldersWithApp(std::string_view text, std::string_view appid) {
  const std::vector<std::string> tokens = tokenizeVDF(text);
  std::vector<std::string> with, without;
  std::int64_t depth = 0;  // a file of stray braces may take it below zero
  bool inApps = false, hasApp = false;
  std::string path;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "{") {
      if (i > 0 && tokens[i - 1] == "apps") inApps = true;
      ++depth;
      continue;
    }
    if (t == "}") {
      if (inApps) {
        inApps = false;
      } else if (depth == 2) {  // a library entry closes
        if (!path.empty()) (hasApp ? with : without).push_back(std::move(path));
        path.clear();
        hasApp = false;
      }
      --depth;
      continue;
    }
    if (i + 1 >= tokens.size()) break;
    const std::string& next = tokens[i + 1];
    if (depth == 2 && t == "path" && next != "{") {
      path = unescapeBackslashes(next);
      ++i;
    } else if (inApps && next != "{" && t == appid) {
      hasApp = true;
      ++i;
    }
  }
  with.insert(with.end(), std::make_move_iterator(without.begin()), std::make_move_iterator(without.end()));
  return with;
}

std::string steamPathIn(std::string_view text) {
  static constexpr std::array<std::string_view, 5> keys = {"Registry", "HKCU", "Software", "Valve", "Steam"};
  const std::vector<std::string> tokens = tokenizeVDF(text);
  // depth counts the open blocks; matched how many of the outermost ones
  // are the blocks of keys, in order.
  std::size_t depth = 0, matched = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "}") {
      if (depth > 0) --depth;
      if (matched > depth) matched = depth;
      continue;
    }
    if (t == "{") {  // a block without a key
      ++depth;
      continue;
    }
    if (i + 1 >= tokens.size()) break;
    const std::string& next = tokens[i + 1];
    if (next == "}") continue;  // a key without a value
    ++i;
    if (next == "{") {
      if (matched == depth && matched < keys.size() && common::KeyMatches(t, keys[matched])) ++matched;
      ++depth;
    } else if (matched == keys.size() && depth == keys.size() && common::KeyMatches(t, "SteamPath")) {
      return next;
    }
  }
  return {};
}

}  // namespace gsi
