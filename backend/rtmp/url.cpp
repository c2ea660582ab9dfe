#include "rtmp/url.h"

#include "rtmp/error.h"

#include <cctype>

namespace rtmp {

std::string URL::HostPort() const {
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? h : h + ":" + Port;
}

namespace {

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

boost::system::error_code ParseURL(std::string_view s, URL& out) {
  out = URL{};
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return Errc::BadURL;
  }
  for (char c : s.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return Errc::BadURL;
    out.Scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = s.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);

  std::string_view host, port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Errc::BadURL;
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Errc::BadURL;
      port = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  } else {
    host = auth;
  }
  if (host.empty()) return Errc::BadURL;
  if (!port.empty() && !validPort(port)) return Errc::BadURL;
  out.Host = host;
  out.Port = port;

  auto q = rest.find('?');
  out.Path = rest.substr(0, q);
  if (q != std::string_view::npos) out.RawQuery = rest.substr(q + 1);
  return {};
}

}  // namespace rtmp
