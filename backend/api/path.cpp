#include "api/path.h"

#include <vector>

namespace api {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// appendEscaped appends each byte of in as is when keep says so, else as
// %XX.
template <typename Keep>
void appendEscaped(std::string& out, std::string_view in, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// splitHostPort follows the usual host:port rules: a bracketed host must be
// followed by ":port" or nothing else, and an unbracketed one may hold no
// colon besides the separator. false when the value has no port part.
bool splitHostPort(std::string_view v, std::string_view& host, std::string_view& port) {
  if (!v.empty() && v.front() == '[') {
    auto end = v.find(']');
    if (end == std::string_view::npos || end + 1 >= v.size() || v[end + 1] != ':') return false;
    host = v.substr(1, end - 1);
    port = v.substr(end + 2);
    return host.find_first_of("[]") == std::string_view::npos && port.find_first_of("[]:") == std::string_view::npos;
  }
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = v.substr(0, colon);
  port = v.substr(colon + 1);
  return host.find_first_of(":[]") == std::string_view::npos && port.find_first_of("[]") == std::string_view::npos;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

}  // namespace

std::optional<Target> splitTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.rawPath = "*";
    return t;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!iequalsPrefix(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    auto end = rest.find_first_of("/?");
    t.authority = std::string(rest.substr(0, end));
    target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (target.front() == '?') {
      t.rawPath = "/";
      t.rawQuery = std::string(target.substr(1));
      return t;
    }
    break;
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  auto q = target.find('?');
  t.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  return t;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (in.size() - i < 3) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : segs) {
    out += '/';
    out += seg;
  }
  // A final slash names a folder and stays; "/x/." and "/x/.." name the
  // segment itself.
  if (out.empty() || (!p.empty() && p.back() == '/')) out += '/';
  return out;
}

std::string escapePath(std::string_view p) {
  std::string out;
  appendEscaped(out, p, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return out;
}

std::string withQuery(std::string path, std::string_view rawQuery) {
  if (rawQuery.empty()) return path;
  path += '?';
  appendEscaped(path, rawQuery, [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; });
  return path;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  std::size_t i = 0;
  while (i <= rawQuery.size()) {
    auto j = rawQuery.find('&', i);
    if (j == std::string_view::npos) j = rawQuery.size();
    std::string_view pair = rawQuery.substr(i, j - i);
    i = j + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    std::string k(pair.substr(0, eq)), v(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    for (auto* s : {&k, &v})
      for (auto& c : *s)
        if (c == '+') c = ' ';
    if (!percentDecode(k, key) || !percentDecode(v, value)) continue;
    if (key == name) return value;
  }
  return std::nullopt;
}

HostPort splitHost(std::string_view value) {
  HostPort hp;
  std::string_view host = value, port;
  if (splitHostPort(value, host, port)) {
    hp.port = parseDecimal(port);
  } else {
    host = value;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  hp.host.reserve(host.size());
  for (char c : host) hp.host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return hp;
}

bool validHost(std::string_view value) {
  for (unsigned char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace api
