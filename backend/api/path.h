// Parsing of the parts of a request the server trusts least: the target
// (path and query), percent escapes, path cleaning and the Host value.
// Pure functions, shared by the server, the guard and the fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// Target is a request target split up. An absolute-form target
// ("http://host/path") carries its authority, which counts as the Host.
struct Target {
  std::optional<std::string> authority;
  std::string rawPath;  // still escaped; "*" for the asterisk form
  std::string rawQuery;
};

// splitTarget accepts the origin form ("/p?q"), the absolute form with the
// http or https scheme, and "*"; anything else is nullopt.
std::optional<Target> splitTarget(std::string_view target);

// percentDecode replaces each %XX by its byte; a "%" not followed by two
// hex digits fails.
bool percentDecode(std::string_view in, std::string& out);

// cleanPath is the canonical form of a decoded path: rooted, no "." or
// ".." segments, no doubled slashes, a final slash kept.
// cleanPath(cleanPath(p)) == cleanPath(p).
std::string cleanPath(std::string_view p);

// escapePath percent-encodes every byte of a decoded path but the
// unreserved ones, "/" and the sub-delimiters a path may hold, so the
// result is safe in a Location header.
std::string escapePath(std::string_view p);

// withQuery appends "?" and the query as received to a Location target;
// the parser admits only visible ASCII in a target, and anything else is
// escaped all the same so that a Location header never carries a control
// byte.
std::string withQuery(std::string path, std::string_view rawQuery);

// queryValue is the decoded value of the first parameter called name
// ("+" reads as a blank); pairs that do not decode are skipped.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// HostPort is a Host value taken apart the guard's way: the port is split
// off when one is present ("h:p", "[v6]:p"; a bare "::1" has none), then
// "[" and "]" are trimmed from both ends and the rest lower-cased. port is
// set when the port parses as a decimal integer.
struct HostPort {
  std::string host;
  std::optional<std::int64_t> port;
};
HostPort splitHost(std::string_view value);

// validHost reports whether every byte of a Host value may appear in one.
bool validHost(std::string_view value);

}  // namespace api
