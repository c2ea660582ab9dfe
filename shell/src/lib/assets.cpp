// The page's files and the check of external addresses.
#include "lib/assets.h"

#include <glib.h>

namespace lib {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// percentDecode gives nullopt for a "%" without two hex digits.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Asset notFound() {
  Asset a;
  a.status = 404;
  a.mimeType = "text/plain";
  a.body = "404 page not found";
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return a;
}

bool word(char c) {
  // \w, with any byte of a UTF-8 sequence taken for a letter.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Asset ServeAsset(const web::Tree& tree, std::string_view uri) {
  if (!uri.starts_with(PageURL)) return notFound();
  std::string_view path = uri.substr(PageURL.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto name = percentDecode(path);
  if (!name) return notFound();
  if (name->empty() || name->back() == '/') *name += "index.html";
  *name = "app/" + *name;
  if (!web::ValidName(*name)) return notFound();
  web::Node n = tree.Open(*name);
  if (n.kind != web::Kind::File) return notFound();
  Asset a;
  a.status = 200;
  const std::string type = web::ContentType(*name, n.data);
  a.mimeType = type.substr(0, type.find(';'));
  a.headers = {{"Content-Type", type}};
  if (a.mimeType == "text/html") a.headers.emplace_back("Content-Security-Policy", ContentSecurityPolicy);
  a.body = std::move(n.data);
  return a;
}

bool OpenAllowed(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!url.starts_with(prefix)) continue;
    // A word character, then at least one more character of any kind.
    const std::size_t at = prefix.size();
    return url.size() > at + 1 && word(url[at]);
  }
  return false;
}

namespace {

// split parses uri: its place, and its path (percent-decoded).
Place split(std::string_view uri, std::string* path) {
  if (uri == "about:blank" || uri == "about:srcdoc") return Place::Blank;
  const std::string text(uri);
  if (text.find('\0') != std::string::npos) return Place::Elsewhere;
  gchar *scheme = nullptr, *user = nullptr, *host = nullptr, *p = nullptr;
  gint port = -1;
  const bool parsed =
      g_uri_split(text.c_str(), G_URI_FLAGS_NONE, &scheme, &user, &host, &port, &p, nullptr, nullptr, nullptr);
  Place place = Place::Elsewhere;
  if (parsed && scheme && host && !user) {
    const std::string_view s = scheme, h = host;
    if (s == PageScheme && h == "localhost" && port == -1) place = Place::Page;
    if (s == "http" && h == "127.0.0.1") place = Place::Loopback;
  }
  if (path && p) *path = p;
  g_free(scheme);
  g_free(user);
  g_free(host);
  g_free(p);
  return place;
}

}  // namespace

Place PlaceOf(std::string_view uri) { return split(uri, nullptr); }

bool BackendDownload(std::string_view uri) {
  std::string path;
  if (split(uri, &path) != Place::Loopback) return false;
  constexpr std::string_view logs = "/api/v1/logs/";
  return path == "/api/v1/support-bundle" || (path.starts_with(logs) && path.size() > logs.size());
}

bool NavigationAllowed(std::string_view uri, bool mainFrame) {
  const Place p = PlaceOf(uri);
  return p == Place::Page || (!mainFrame && p != Place::Elsewhere);
}

std::optional<std::string> OpenExternal(const std::string& url) {
  if (!OpenAllowed(url)) return "address not allowed";
  return Launch({"xdg-open", url});
}

}  // namespace lib
