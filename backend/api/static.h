// Hosting of the web UI and the overlay page from a web file tree: the
// routes /app/, /overlay/, /overlay, /dock and /, and the static file
// server behind the two subtrees.
//
//   Router r;
//   routes(r, opts);  // the API table, then these routes for opts.Web
//
// The file server answers a file with the type its extension names (the
// content decides only when the extension is unknown), a folder with its
// index.html or else a list of its members, "…/index.html" with a redirect
// to the folder, a folder named without its final slash with a redirect
// that adds it, and a missing file with 404 "404 page not found". One byte
// range is honoured (206, or 416 when it lies past the end); a request for
// several ranges gets the whole file. Files of the disk tree carry
// Last-Modified and honour If-Modified-Since, If-Unmodified-Since and
// If-Range; the built-in tree has no dates. Every static answer, 404s and
// redirects too, forbids caching, so a new version shows at once.
#pragma once

#include "api/router.h"
#include "web/tree.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// staticRoutes adds the static routes for tree.
void staticRoutes(Router& r, std::shared_ptr<const web::Tree> tree);

// setNoCache sets the headers that forbid caching an answer.
void setNoCache(Response& w);

// ByteRange is what a Range header asks of a file of a given size.
struct ByteRange {
  enum Kind : std::uint8_t {
    Whole,          // no header, another unit, or several ranges
    Part,           // the bytes [start, start+length)
    Unsatisfiable,  // malformed, or past the end: 416
  } kind = Whole;
  std::int64_t start = 0;
  std::int64_t length = 0;
};
ByteRange parseRange(std::string_view header, std::int64_t size);

// parseHTTPDate reads an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT");
// formatHTTPDate writes one.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);
std::string formatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace api
