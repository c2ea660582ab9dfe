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
#pragma once

#include "web/tree.h"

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

// Launch starts a program found in PATH with argv (no shell), its standard
// streams on /dev/null, without waiting for it; nothing, or the error text.
std::optional<std::string> Launch(const std::vector<std::string>& argv);

// OpenExternal opens url with xdg-open when OpenAllowed; else the error
// "address not allowed".
std::optional<std::string> OpenExternal(const std::string& url);

}  // namespace lib
