// Names, times and line texts of the log files.
#include "logs/names.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace logs {

namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool isDigits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

bool isRouteChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// utf8Length is the length of the valid UTF-8 sequence s starts with, or 0
// (s is not empty). Overlong forms, surrogates and code points past
// U+10FFFF are not valid.
std::size_t utf8Length(std::string_view s) {
  const std::uint8_t c = byteAt(s, 0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byteAt(s, 1) < lo || byteAt(s, 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((byteAt(s, i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// harmless: the valid character ch may stand in a log line as it is. Not
// so: C0 controls, DEL, C1 controls (U+0080 to U+009F), and what makes a
// viewer break the line or turn the text around (U+2028 to U+202E, U+2066
// to U+2069).
bool harmless(std::string_view ch) {
  const std::uint8_t c = byteAt(ch, 0);
  switch (ch.size()) {
    case 1: return c >= 0x20 && c != 0x7F;
    case 2: return c != 0xC2 || byteAt(ch, 1) >= 0xA0;
    case 3:
      if (c != 0xE2) return true;
      if (byteAt(ch, 1) == 0x80) return byteAt(ch, 2) < 0xA8 || byteAt(ch, 2) > 0xAE;
      if (byteAt(ch, 1) == 0x81) return byteAt(ch, 2) < 0xA6 || byteAt(ch, 2) > 0xA9;
      return true;
    default: return true;
  }
}

bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// split gives the whole seconds of t and the nanoseconds past them.
std::pair<std::time_t, long> split(Clock::time_point t) {
  auto s = floor<seconds>(t);
  return {static_cast<std::time_t>(s.time_since_epoch().count()),
          static_cast<long>(duration_cast<nanoseconds>(t - s).count())};
}

}  // namespace

std::tm localTime(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  return tm;
}

std::string sessionName(std::string_view routeID, Clock::time_point now) {
  std::tm tm = localTime(split(now).first);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string name = "session-";
  name += stamp;
  name += '-';
  for (char c : routeID) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (isRouteChar(c)) name += c;
  }
  name += ".log";
  return name;
}

bool validName(std::string_view name) {
  if (name == "app.log" || name == "app.previous.log") return true;
  constexpr std::string_view prefix = "session-", suffix = ".log";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // What lies between: 8 digits, "-", 6 digits, "-", then the route id.
  if (name.size() < prefix.size() + 16 + suffix.size()) return false;
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!isDigits(mid.substr(0, 8)) || mid[8] != '-' || !isDigits(mid.substr(9, 6)) || mid[15] != '-') return false;
  std::string_view route = mid.substr(16);
  return std::all_of(route.begin(), route.end(), isRouteChar);
}

std::uint64_t secretSet::head(std::string_view s, std::size_t n) {
  std::uint64_t h = 0;
  std::memcpy(&h, s.data(), n);
  return h;
}

void secretSet::add(std::string_view text) {
  if (text.size() < MinSecret) return;
  if (auto at = index_.find(text); at != index_.end()) {
    order_.splice(order_.end(), order_, at->second);  // the newest again
    return;
  }
  if (order_.size() >= MaxSecrets) remove(order_.begin());
  auto it = order_.insert(order_.end(), std::string(text));
  index_.emplace(*it, it);
  const bool isLong = it->size() >= 8;
  (isLong ? long_ : short_)[head(*it, isLong ? 8 : 4)].push_back(&*it);
}

void secretSet::remove(list::iterator it) {
  const bool isLong = it->size() >= 8;
  auto& byHead = isLong ? long_ : short_;
  auto bucket = byHead.find(head(*it, isLong ? 8 : 4));
  std::erase(bucket->second, &*it);
  if (bucket->second.empty()) byHead.erase(bucket);
  index_.erase(*it);
  order_.erase(it);
}

std::string secretSet::redact(std::string_view line) const {
  // Every occurrence of every secret is found in the original line first;
  // occurrences that overlap are hidden together, so no part of either key
  // stays visible whatever the order of the keys.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t pos = 0; pos + MinSecret <= line.size(); ++pos) {
    const std::string_view rest = line.substr(pos);
    for (std::size_t n : {std::size_t{4}, std::size_t{8}}) {
      if (rest.size() < n) break;
      const auto& byHead = n == 8 ? long_ : short_;
      auto bucket = byHead.find(head(rest, n));
      if (bucket == byHead.end()) continue;
      for (const std::string* s : bucket->second) {
        if (rest.starts_with(*s)) spans.emplace_back(pos, pos + s->size());
      }
    }
  }
  if (spans.empty()) return std::string(line);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(line.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(line.substr(at, begin - at)).append("***");
    at = end;
  }
  out.append(line.substr(at));
  return out;
}

std::size_t writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string Clean(std::string_view text, std::size_t limit) {
  if (text.size() <= limit && plainASCII(text)) return std::string(text);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), limit) + 24);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    std::size_t n = utf8Length(rest);
    std::string escaped;
    std::string_view piece = rest.substr(0, n);
    if (n == 0 || !harmless(piece)) {
      n = std::max<std::size_t>(n, 1);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = byteAt(rest, i);
        escaped += {'\\', 'x', hex[b >> 4], hex[b & 15]};
      }
      piece = escaped;
    }
    if (out.size() + piece.size() > limit) break;
    out.append(piece);
    at += n;
  }
  if (at < text.size()) out += "...[+" + std::to_string(text.size() - at) + " bytes]";
  return out;
}

std::string cleanLine(std::string line) {
  const std::size_t end = line.ends_with('\n') ? line.size() - 1 : line.size();
  if (end <= LineLimit && plainASCII(std::string_view(line).substr(0, end))) {
    if (end == line.size()) line += '\n';
    return line;
  }
  return Clean(std::string_view(line).substr(0, end), LineLimit) + '\n';
}

std::string FormatLine(Clock::time_point t, std::string_view message) {
  auto [secs, nanos] = split(t);
  std::tm tm = localTime(secs);
  char stamp[48];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos / 1000);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(message);
  if (!message.ends_with('\n')) line += '\n';
  return line;
}

std::string RFC3339(Clock::time_point t, bool fraction) {
  auto [secs, nanos] = split(t);
  std::tm tm = localTime(secs);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction && nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", nanos);
    std::string frac(buf);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return out + buf;
}

}  // namespace logs
