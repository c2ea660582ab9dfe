// The page's files and the addresses the page may hand to the system.
//
// The window shows zentu://localhost/, answered from the web file tree's
// folder "app": "/" and every folder path ending in "/" mean its
// index.html; the query and the fragment are ignored; a path that is not a
// plain name below "app" after percent-decoding ("..", "%2e%2e", "%00",
// a backslash) or names no file is 404. HTML answers carry the
// content-security policy as a header.
//
//   lib::Asset a = lib::ServeAsset(*web::Embedded(), "zentu://localhost/js/main.js");
//
// shell.open and links with target "_blank" open an address with
// xdg-open only when it matches ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
// and holds no control character.
//
// Navigation is checked on the parsed address (scheme, user, host, port),
// never on its text: the window's page stays on its own origin
// zentu://localhost; frames may also show http://127.0.0.1 on any port
// (the policy's frame-src), about:blank and about:srcdoc.
#pragma once

#include "web/tree.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib {

// PageURL is the address of the page; every address of it starts so.
inline constexpr std::string_view PageURL = "zentu://localhost/";
inline constexpr std::string_view PageScheme = "zentu";

inline constexpr std::string_view ContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*; "
    "img-src 'self' data: http://127.0.0.1:*; frame-src http://127.0.0.1:*; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Asset is the answer to one request of the page.
struct Asset {
  int status = 404;
  std::string mimeType;  // without parameters
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type with its charset among them
};

// ServeAsset answers the address uri from the tree's folder "app".
Asset ServeAsset(const web::Tree& tree, std::string_view uri);

// OpenAllowed: url may be opened in the system's default handler.
bool OpenAllowed(std::string_view url);

// Where an address points, for the navigation check.
enum class Place : std::uint8_t {
  Elsewhere,  // anything else, user info included, or not an address
  Page,       // zentu://localhost, no port
  Loopback,   // http://127.0.0.1, any port
  Blank,      // about:blank or about:srcdoc
};
Place PlaceOf(std::string_view uri);

// NavigationAllowed: a frame (the main frame or another) may go to uri.
bool NavigationAllowed(std::string_view uri, bool mainFrame);

// BackendDownload: uri is one of the backend's downloads the page links to
// (on http://127.0.0.1: /api/v1/support-bundle or a file of
// /api/v1/logs/). The window saves those without navigating: a navigation
// would end the page's requests under way.
bool BackendDownload(std::string_view uri);

// Launch starts a program found in PATH with argv (no shell), its standard
// streams on /dev/null, without waiting for it; nothing, or the error text.
std::optional<std::string> Launch(const std::vector<std::string>& argv);

// OpenExternal opens url with xdg-open when OpenAllowed; else the error
// "address not allowed".
std::optional<std::string> OpenExternal(const std::string& url);

}  // namespace lib
