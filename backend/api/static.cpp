// The static routes and the file server behind /app/ and /overlay/.
#include "api/static.h"

#include "api/path.h"

#include <array>
#include <ctime>

namespace api {
namespace {

namespace asio = boost::asio;
using Time = std::chrono::system_clock::time_point;

constexpr std::string_view IndexPage = "index.html";
// Indexed by tm_wday, which counts from Sunday as 0. The entries view string literals, so data()
// ends in a NUL and can be printed with %s.
constexpr std::array<std::string_view, 7> Days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The index is tm_mon, 0 for January; parseHTTPDate searches the table and formatHTTPDate indexes
// it, so the order matters to both.
constexpr std::array<std::string_view, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes decimal digits only: a sign, a space or an empty string gives nullopt, so a parsed value
// is never negative.
std::optional<std::int64_t> digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::int64_t seconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// redirect answers 301 to a location relative to the request's folder,
// keeping the query.
void redirect(Response& w, const Request& r, std::string location) {
  w.Set("Location", withQuery(std::move(location), r.RawQuery));
  w.Status = 301;
}

// Quotes are escaped as well because listing puts the result inside a quoted href, not just in
// text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The links are relative to the folder's own address, so this must answer a request whose path
// ends in a slash; serve redirects the others first.
void listing(Response& w, const web::Node& dir) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : dir.entries) {
    const std::string name = e.Name + (e.Dir ? "/" : "");
    // Percent-encoding makes the name a valid path and htmlEscape later makes that path valid
    // markup. In the test below, find gives npos, the largest value, when there is no slash, so a
    // colon in a plain file name counts too.
    std::string href = escapePath(name);
    // "a:b" would read as a scheme.
    if (auto colon = href.find(':'); colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.Status = 200;
  w.Body = std::move(body);
}

enum class Cond : std::uint8_t { Go, NotModified, Failed };

// preconditions judges the conditional headers of a resource without
// entity tags whose modification time is known (not the epoch).
Cond preconditions(const Request& r, Time modified) {
  const bool dated = modified != Time{};
  // Without entity tags only "*" can match. The presence of If-Match also switches off
  // If-Unmodified-Since, whatever its value.
  if (const std::string* m = r.Header("If-Match")) {
    if (trim(*m) != "*") return Cond::Failed;
  } else if (const std::string* h = r.Header("If-Unmodified-Since"); h && dated) {
    if (auto t = parseHTTPDate(*h); t && seconds(modified) > seconds(*t)) return Cond::Failed;
  }
  const bool read = r.Method == "GET" || r.Method == "HEAD";
  // A listed tag never matches, so the file is sent, and If-Modified-Since is ignored. "*" matches
  // any existing file: 304 for a read, 412 for other methods.
  if (const std::string* m = r.Header("If-None-Match")) {
    if (trim(*m) == "*") return read ? Cond::NotModified : Cond::Failed;
  } else if (const std::string* h = r.Header("If-Modified-Since"); h && dated && read) {
    if (auto t = parseHTTPDate(*h); t && seconds(modified) <= seconds(*t)) return Cond::NotModified;
  }
  return Cond::Go;
}

// rangeOf is the Range header's ask, unless If-Range names another version.
ByteRange rangeOf(const Request& r, Time modified, std::int64_t size) {
  const std::string* h = r.Header("Range");
  if (!h) return {};
  if (const std::string* ir = r.Header("If-Range")) {
    // An entity tag here does not parse as a date, so it yields the whole file. The date must be
    // equal, not merely later, since a part is only useful if it joins the same version.
    auto t = parseHTTPDate(*ir);
    if (!t || modified == Time{} || seconds(*t) != seconds(modified)) return {};
  }
  return parseRange(*h, size);
}

void serveContent(Response& w, const Request& r, std::string_view name, web::Node& file) {
  if (file.modified != Time{}) w.Set("Last-Modified", formatHTTPDate(file.modified));
  switch (preconditions(r, file.modified)) {
    case Cond::NotModified:
      w.Status = 304;
      return;
    case Cond::Failed:
      writePlain(w, 412, "412 Precondition Failed");
      return;
    case Cond::Go:
      break;
  }
  const auto size = static_cast<std::int64_t>(file.data.size());
  w.Set("Accept-Ranges", "bytes");
  const ByteRange br = rangeOf(r, file.modified, size);
  if (br.kind == ByteRange::Unsatisfiable) {
    w.Set("Content-Range", "bytes */" + std::to_string(size));
    writePlain(w, 416, "invalid range: failed to overlap");
    return;
  }
  // The type is judged from the full data, even for a part, and before the move below empties it.
  w.Set("Content-Type", web::ContentType(name, file.data));
  if (br.kind == ByteRange::Part) {
    // Content-Range names the last byte inclusively: start 2 and length 3 of 10 bytes gives "bytes
    // 2-4/10".
    w.Set("Content-Range", "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
                               std::to_string(size));
    w.Status = 206;
    w.Body = file.data.substr(static_cast<std::size_t>(br.start), static_cast<std::size_t>(br.length));
    return;
  }
  w.Status = 200;
  w.Body = std::move(file.data);
}

void notFound(Response& w, const web::Node& n) {
  if (n.failed) return writePlain(w, 500, "500 Internal Server Error");
  writePlain(w, 404, "404 page not found");
}

// serve answers rest, the path below the folder top ("" for the folder
// itself), the way a file server does.
void serve(const web::Tree& tree, std::string_view top, std::string_view rest, const Request& r, Response& w) {
  // The added slash makes an empty rest count as a folder, and lets "index.html" match at the top
  // while "myindex.html" does not.
  const std::string upath = "/" + std::string(rest);
  if (upath.ends_with("/" + std::string(IndexPage))) return redirect(w, r, "./");
  const bool slash = upath.ends_with('/');
  const std::string_view rel = slash ? rest.substr(0, rest.size() == 0 ? 0 : rest.size() - 1) : rest;
  // For top "app" and rest "css/", rel is "css", name is "app/css" and base is "css"; an empty
  // rest gives just "app".
  const std::string name = rel.empty() ? std::string(top) : std::string(top) + "/" + std::string(rel);
  const std::string_view base = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  web::Node n = tree.Open(name);
  switch (n.kind) {
    case web::Kind::Missing:
      return notFound(w, n);
    case web::Kind::File:
      // A file asked for as "/app/a.js/" is sent to "../a.js", which resolves to "/app/a.js".
      if (slash) return redirect(w, r, "../" + escapePath(base));
      return serveContent(w, r, name, n);
    case web::Kind::Dir:
      break;
  }
  // Without the final slash, a browser would resolve the page's relative links against the parent
  // folder. An empty rest counts as having the slash, so base is not empty here.
  if (!slash) return redirect(w, r, escapePath(base) + "/");
  // A missing index falls through to the listing, but one that failed to read is reported as an
  // error instead of being hidden by a listing.
  web::Node index = tree.Open(name + "/" + std::string(IndexPage));
  if (index.kind == web::Kind::File) return serveContent(w, r, IndexPage, index);
  if (index.failed) return notFound(w, index);
  listing(w, n);
}

// onBlocking runs fn where file reads may block.
template <typename F>
asio::awaitable<void> onBlocking(const Request& r, F fn) {
  co_await runBlocking(r, [&] {
    fn();
    return 0;
  });
}

Handler subtree(std::shared_ptr<const web::Tree> tree, std::string top) {
  return [tree = std::move(tree), top = std::move(top)](const Request& r, Response& w) -> asio::awaitable<void> {
    setNoCache(w);
    // For "app" this skips 5 characters, the length of "/app/". The route must guarantee that
    // prefix, as substr throws when the path is shorter.
    const std::string_view rest = std::string_view(r.Path).substr(top.size() + 2);  // after "/<top>/"
    co_await onBlocking(r, [&] { serve(*tree, top, rest, r, w); });
  };
}

// serveFile answers one whole file, with no ranges or conditions.
Handler serveFile(std::shared_ptr<const web::Tree> tree, std::string name) {
  return [tree = std::move(tree), name = std::move(name)](const Request& r, Response& w) -> asio::awaitable<void> {
    setNoCache(w);
    web::Node n;
    co_await onBlocking(r, [&] { n = tree->Open(name); });
    // A folder under this name also ends here, since only a file can be answered.
    if (n.kind != web::Kind::File) co_return notFound(w, n);
    if (name.ends_with(".html")) w.Set("Content-Type", "text/html; charset=utf-8");
    w.Status = 200;
    w.Body = std::move(n.data);
  };
}

Handler found(std::string location) {
  return [location = std::move(location)](const Request&, Response& w) -> asio::awaitable<void> {
    setNoCache(w);
    // Copied, not moved, because the handler answers many requests with the same location.
    w.Set("Location", location);
    w.Status = 302;
    co_return;
  };
}

}  // namespace

void staticRoutes(Router& r, std::shared_ptr<const web::Tree> tree) {
  r.Add("GET", "/app/", subtree(tree, "app"));
  r.Add("GET", "/overlay/", subtree(tree, "overlay"));
  // Answered in place without a redirect, so relative links in the page resolve against "/" and
  // not "/overlay/".
  r.Add("GET", "/overlay", serveFile(tree, "overlay/index.html"));
  r.Add("GET", "/dock", found("/app/?view=dock"));
  r.Add("GET", "/{$}", found("/app/"));
}

void setNoCache(Response& w) {
  w.Set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  w.Set("Pragma", "no-cache");
}

ByteRange parseRange(std::string_view header, std::int64_t size) {
  ByteRange whole, bad{ByteRange::Unsatisfiable, 0, 0};
  header = trim(header);
  if (!header.starts_with("bytes=")) return whole;
  std::string_view ranges = trim(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return whole;
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return bad;
  const std::string_view first = trim(ranges.substr(0, dash)), last = trim(ranges.substr(dash + 1));
  // An empty file has no range to give; it is sent whole.
  if (size == 0) return whole;
  // A suffix range counts from the end: of 1000 bytes, "-200" gives start 800 and length 200, and
  // "-5000" is cut to all 1000. "-0" and a lone "-" are unsatisfiable.
  if (first.empty()) {
    auto n = digits(last);
    if (!n || *n == 0) return bad;
    const std::int64_t len = std::min(*n, size);
    return {ByteRange::Part, size - len, len};
  }
  auto start = digits(first);
  if (!start) return bad;
  // An open end runs to the last byte, and an end past it is cut: of 1000 bytes, "990-2000" gives
  // start 990 and length 10.
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto e = digits(last);
    if (!e || *e < *start) return bad;
    end = std::min(*e, end);
  }
  // With start below size and end not below start, the length returned is at least 1.
  if (*start >= size) return bad;
  return {ByteRange::Part, *start, end - *start + 1};
}

// Fields are read at fixed offsets, so the length is tested before any indexing. The weekday is
// not checked, and the older HTTP date forms give nullopt, which makes callers treat the header as
// having no usable date.
std::optional<Time> parseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) { return digits(s.substr(at, n)); };
  auto day = num(5, 2), year = num(12, 4), hour = num(17, 2), min = num(20, 2), sec = num(23, 2);
  int month = -1;
  for (std::size_t i = 0; i < Months.size(); ++i)
    if (Months[i] == s.substr(8, 3)) month = static_cast<int>(i);
  // The clock counts nanoseconds in 64 bits: years far off cannot be held.
  if (!day || !year || !hour || !min || !sec || month < 0 || *day < 1 || *day > 31 || *year < 1900 || *year > 2200 ||
      *hour > 23 || *min > 59 || *sec > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = month;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*min);
  tm.tm_sec = static_cast<int>(*sec);
  // timegm reads the fields as UTC, where mktime would apply the local zone. It also carries
  // overflow, so second 60 becomes the start of the next minute.
  const std::time_t t = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

std::string formatHTTPDate(Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[tm.tm_wday].data(), tm.tm_mday,
                Months[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace api
