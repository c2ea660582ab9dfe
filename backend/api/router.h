// Router is the route table: method and path pattern to handler.
//
// Patterns: "/a/b" matches that path; a "{name}" segment matches any one
// non-empty segment and is handed to the handler as a Param; a pattern
// ending in "/" matches its whole subtree; "/{$}" matches the root only.
// A GET route answers HEAD too. The more specific pattern wins: a whole
// match before a subtree, then more segments, then more literal ones.
//
//   Router r;
//   r.Add("GET", "/api/v1/logs/{name}", handleLogFile);
//   r.Add("POST", "/api/v1/gsi/{game}", handleGSI, 256 * 1024);
//   auto m = r.Find("GET", "/api/v1/logs/app.log", "");
#pragma once

#include "api/handler.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace api {

// DefaultBodyLimit bounds bodies of routes that read them and the bytes
// drained from routes that do not.
inline constexpr std::size_t DefaultBodyLimit = 1 << 20;
// NoBody marks a route that ignores its request body.
inline constexpr std::size_t NoBody = 0;

struct Route {
  std::string method;
  std::string pattern;
  std::size_t bodyLimit = NoBody;
  Handler handler;
};

struct Match {
  enum Kind : std::uint8_t { Found, NotFound, MethodNotAllowed, Redirect } kind = NotFound;
  const Route* route = nullptr;
  std::map<std::string, std::string, std::less<>> params;
  std::string allow;     // MethodNotAllowed: the sorted methods, ", "-separated
  std::string location;  // Redirect: the escaped target, query kept
};

class Router {
 public:
  // Add registers a route; bodyLimit is NoBody for routes that ignore
  // their body.
  void Add(std::string method, std::string pattern, Handler h, std::size_t bodyLimit = NoBody);
  // Find finds the route for a decoded path. Paths with "." or ".."
  // segments or doubled slashes, and a subtree's root named without its
  // slash, are redirected.
  Match Find(std::string_view method, std::string_view path, std::string_view rawQuery) const;

 private:
  struct entry {
    Route route;
    std::vector<std::string> segs;  // "{x}" kept as is
    bool subtree = false;
  };
  bool matches(const entry& e, std::string_view path, Match* out) const;

  std::vector<entry> entries_;
};

}  // namespace api
