// Version texts, dates and lengths as the update server writes them.
#include "update/update.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <tuple>

namespace update {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

std::optional<std::uint64_t> number(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// SemVer numbers have no leading zeros.
std::optional<std::uint64_t> semverNumber(std::string_view s) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return number(s);
}

bool identifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::array<std::uint64_t, 3>> CompareVersions(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  const auto pieces = split(text, '.');
  if (pieces.size() < 3) return std::nullopt;
  std::array<std::uint64_t, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = number(pieces[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return v;
}

std::optional<SemVer> ParseSemVer(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (id.empty() || !std::all_of(id.begin(), id.end(), identifierChar)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = semverNumber(core[i]);
    if (!n) return std::nullopt;
    *parts[i] = *n;
  }
  if (dash == std::string_view::npos) return v;
  for (auto id : split(pre, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifierChar)) return std::nullopt;
    if (allDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    v.pre.emplace_back(id);
  }
  return v;
}

int Precedence(const SemVer& a, const SemVer& b) {
  const auto core = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
  if (core != 0) return core < 0 ? -1 : 1;
  // A release sorts above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    const bool xn = allDigits(x), yn = allDigits(y);
    if (xn && yn) {
      // Equal-length digit runs without leading zeros compare as text;
      // the longer one is the bigger number.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
      continue;
    }
    if (xn != yn) return xn ? -1 : 1;  // numeric identifiers sort first
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

bool IsRFC3339(std::string_view t) {
  // 2026-01-31T12:00:00[.frac](Z|+hh:mm|-hh:mm)
  auto digits = [&](std::size_t at, std::size_t n, int lo, int hi) {
    if (at + n > t.size()) return false;
    const auto v = number(t.substr(at, n));
    return v && *v >= static_cast<std::uint64_t>(lo) && *v <= static_cast<std::uint64_t>(hi);
  };
  auto is = [&](std::size_t at, std::string_view set) { return at < t.size() && set.find(t[at]) != std::string_view::npos; };
  if (!(digits(0, 4, 0, 9999) && is(4, "-") && digits(5, 2, 1, 12) && is(7, "-") && digits(8, 2, 1, 31) &&
        is(10, "Tt ") && digits(11, 2, 0, 23) && is(13, ":") && digits(14, 2, 0, 59) && is(16, ":") &&
        digits(17, 2, 0, 60)))
    return false;
  const int year = std::stoi(std::string(t.substr(0, 4))), month = std::stoi(std::string(t.substr(5, 2)));
  const int day = std::stoi(std::string(t.substr(8, 2)));
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  std::size_t at = 19;
  if (is(at, ".")) {
    const auto end = t.find_first_not_of("0123456789", at + 1);
    if (end == at + 1) return false;
    at = end == std::string_view::npos ? t.size() : end;
  }
  if (is(at, "Zz")) return at + 1 == t.size();
  return is(at, "+-") && digits(at + 1, 2, 0, 23) && is(at + 3, ":") && digits(at + 4, 2, 0, 59) &&
         at + 6 == t.size();
}

std::optional<std::uint64_t> ContentLength(const std::vector<std::string>& values) {
  std::optional<std::uint64_t> total;
  for (std::string_view v : values) {
    const auto first = v.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    v = v.substr(first, v.find_last_not_of(" \t") - first + 1);
    const auto n = number(v);
    if (!n || (total && *total != *n)) return std::nullopt;
    total = n;
  }
  return total;
}

}  // namespace update
