#include "api/path.h"
#include "api/static.h"
#include "api/testing/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::testing::TempDir;
using common::testing::WriteFile;
using Time = std::chrono::system_clock::time_point;

constexpr const char* NoCache = "no-store, no-cache, must-revalidate, max-age=0";
const Time Stamp = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT

// Site is a disk tree with one file of each kind the UI uses.
struct Site {
  TempDir dir{"zd-static"};
  fs::path root = dir.path() / "web";
  Site() {
    const std::pair<const char*, std::string> files[] = {
        {"app/index.html", "<p>app</p>"},
        {"app/js/main.js", "export {};"},
        {"app/css/site.css", "body{}"},
        {"app/img/logo.svg", "<svg/>"},
        {"app/img/logo.png", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"app/fonts/a.woff2", std::string("wOF2\0\1", 6)},
        {"app/notes.txt", "0123456789"},
        {"app/blob", std::string("\0\1\2", 3)},
        {"app/README", "plain words"},
        {"app/empty.txt", ""},
        {"app/docs/a&b.txt", "x"},
        {"app/docs/<i>.txt", "x"},
        {"app/docs/c:d", "x"},
        {"app/docs/sub/x.txt", "x"},
        {"overlay/index.html", "<p>overlay</p>"},
        {"overlay/overlay.js", "1;"},
    };
    for (const auto& [name, bytes] : files) {
      fs::create_directories((root / name).parent_path());
      WriteFile(root / name, bytes);
      fs::last_write_time(root / name, fs::file_time_type::clock::from_sys(Stamp));
    }
  }
};

// call runs the route table the way the server does, without a network:
// the multiplexer's own answers, else the handler's.
Response call(const Router& rt, std::string_view method, std::string_view target, std::vector<Field> headers = {}) {
  Request r;
  Response w;
  r.Method = method;
  auto t = splitTarget(target);
  EXPECT_TRUE(t && percentDecode(t->rawPath, r.Path));
  r.RawQuery = t->rawQuery;
  r.Headers = std::move(headers);
  Match m = rt.Find(r.Method, r.Path, r.RawQuery);
  if (m.kind == Match::Redirect) {
    w.Status = 301;
    w.Set("Location", m.location);
  } else if (m.kind != Match::Found) {
    w.Status = m.kind == Match::NotFound ? 404 : 405;
  } else {
    asio::io_context io;
    r.Blocking = io.get_executor();
    asio::co_spawn(io, m.route->handler(r, w), asio::detached);
    io.run();
  }
  return w;
}

std::string header(const Response& w, std::string_view name) {
  const std::string* v = w.Get(name);
  return v ? *v : "";
}

TEST(Static, Answers) {
  Site site;
  Router rt = testing::Table(web::Disk(site.root));
  struct {
    const char* target;
    int status;
    const char* type;      // Content-Type, "" for none
    const char* location;  // "" for none
    const char* body;      // nullptr: not checked
  } cases[] = {
      {"/", 302, "", "/app/", ""},
      {"/?x=1", 302, "", "/app/", ""},
      {"/dock", 302, "", "/app/?view=dock", ""},
      {"/app/", 200, "text/html; charset=utf-8", "", "<p>app</p>"},
      {"/app/?view=dock", 200, "text/html; charset=utf-8", "", "<p>app</p>"},
      {"/app/index.html", 301, "", "./", ""},
      {"/app/index.html?view=dock", 301, "", "./?view=dock", ""},
      {"/app/js?a\r\nb", 301, "", "js/?a%0D%0Ab", ""},
      {"/app/js", 301, "", "js/", ""},
      {"/app/js/main.js/", 301, "", "../main.js", ""},
      {"/app/js/main.js", 200, "text/javascript; charset=utf-8", "", "export {};"},
      {"/app/css/site.css", 200, "text/css; charset=utf-8", "", nullptr},
      {"/app/img/logo.svg", 200, "image/svg+xml", "", nullptr},
      {"/app/img/logo.png", 200, "image/png", "", nullptr},
      {"/app/fonts/a.woff2", 200, "font/woff2", "", nullptr},
      {"/app/notes.txt", 200, "text/plain; charset=utf-8", "", "0123456789"},
      {"/app/blob", 200, "application/octet-stream", "", nullptr},
      {"/app/README", 200, "text/plain; charset=utf-8", "", nullptr},
      {"/app/nothing.js", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/app/a%5Cb", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/app/a%00b", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/app/docs/",
       200,
       "text/html; charset=utf-8",
       "",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"%3Ci%3E.txt\">&lt;i&gt;.txt</a>\n"
       "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
       "<a href=\"./c:d\">c:d</a>\n"
       "<a href=\"sub/\">sub/</a>\n</pre>\n"},
      {"/overlay", 200, "text/html; charset=utf-8", "", "<p>overlay</p>"},
      {"/overlay/", 200, "text/html; charset=utf-8", "", "<p>overlay</p>"},
      {"/overlay/overlay.js", 200, "text/javascript; charset=utf-8", "", "1;"},
      {"/overlay/index.html", 301, "", "./", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response w = call(rt, "GET", c.target);
    EXPECT_EQ(w.Status, c.status);
    EXPECT_EQ(header(w, "Content-Type"), c.type);
    EXPECT_EQ(header(w, "Location"), c.location);
    if (c.body) {
      EXPECT_EQ(w.Body, c.body);
    }
    EXPECT_EQ(header(w, "Cache-Control"), NoCache);
    EXPECT_EQ(header(w, "Pragma"), "no-cache");
  }
}

// Paths that climb out of the tree never reach it: the multiplexer sends
// the client to the cleaned path.
TEST(Static, DotDotRedirects) {
  Router rt = testing::Table(web::Embedded());
  for (const char* target : {"/app/%2e%2e/config.json", "/app/../config.json", "/overlay/%2E%2E/%2E%2E/etc/passwd"}) {
    Response w = call(rt, "GET", target);
    EXPECT_EQ(w.Status, 301) << target;
    EXPECT_EQ(header(w, "Location").find(".."), std::string::npos) << target;
  }
  Router bare = testing::Table();
  EXPECT_EQ(call(bare, "GET", "/app/").Status, 404);
}

TEST(Static, RangesAndConditions) {
  Site site;
  Router rt = testing::Table(web::Disk(site.root));
  Router builtIn = testing::Table(web::Embedded());
  const std::string stamp = formatHTTPDate(Stamp), earlier = formatHTTPDate(Stamp - std::chrono::hours(1));
  struct {
    const Router* rt;
    const char* target;
    std::vector<Field> headers;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {&rt, "/app/notes.txt", {{"Range", "bytes=2-4"}}, 206, "bytes 2-4/10", "234"},
      {&rt, "/app/notes.txt", {{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
      {&rt, "/app/notes.txt", {{"Range", "bytes=10-"}}, 416, "bytes */10", "invalid range: failed to overlap\n"},
      {&rt, "/app/notes.txt", {{"Range", "bytes=0-1,4-5"}}, 200, "", "0123456789"},
      {&rt, "/app/empty.txt", {{"Range", "bytes=0-1"}}, 200, "", ""},
      {&rt, "/app/notes.txt", {{"Range", "bytes=2-4"}, {"If-Range", stamp}}, 206, "bytes 2-4/10", "234"},
      {&rt, "/app/notes.txt", {{"Range", "bytes=2-4"}, {"If-Range", earlier}}, 200, "", "0123456789"},
      {&rt, "/app/notes.txt", {{"If-Modified-Since", stamp}}, 304, "", ""},
      {&rt, "/app/", {{"If-Modified-Since", stamp}}, 304, "", ""},
      {&rt, "/app/notes.txt", {{"If-Modified-Since", earlier}}, 200, "", "0123456789"},
      {&rt, "/app/notes.txt", {{"If-Modified-Since", "yesterday"}}, 200, "", "0123456789"},
      {&rt, "/app/notes.txt", {{"If-Unmodified-Since", earlier}}, 412, "", "412 Precondition Failed\n"},
      {&rt, "/app/notes.txt", {{"If-None-Match", "*"}}, 304, "", ""},
      {&rt, "/app/notes.txt", {{"If-Match", "\"abc\""}}, 412, "", "412 Precondition Failed\n"},
      {&builtIn, "/app/", {{"If-Modified-Since", stamp}}, 200, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.headers.front().Name + ": " + c.headers.front().Value);
    Response w = call(*c.rt, "GET", c.target, c.headers);
    EXPECT_EQ(w.Status, c.status);
    EXPECT_EQ(header(w, "Content-Range"), c.contentRange);
    if (c.body) {
      EXPECT_EQ(w.Body, c.body);
    }
    EXPECT_EQ(header(w, "Cache-Control"), NoCache);
  }
  EXPECT_EQ(header(call(rt, "GET", "/app/notes.txt"), "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(header(call(builtIn, "GET", "/app/"), "Last-Modified"), "");
}

TEST(Static, ParseRange) {
  struct {
    const char* header;
    std::int64_t size;
    ByteRange::Kind kind;
    std::int64_t start, length;
  } cases[] = {
      {"", 10, ByteRange::Whole, 0, 0},
      {"bytes=0-0", 10, ByteRange::Part, 0, 1},
      {"bytes=2-", 10, ByteRange::Part, 2, 8},
      {"bytes=-3", 10, ByteRange::Part, 7, 3},
      {"bytes=-30", 10, ByteRange::Part, 0, 10},
      {"bytes=0-99", 10, ByteRange::Part, 0, 10},
      {"bytes= 1 - 2 ", 10, ByteRange::Part, 1, 2},
      {"bytes=9-9", 10, ByteRange::Part, 9, 1},
      {"bytes=5-2", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=10-", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=-0", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=-", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=x-1", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=+1-2", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=5", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=0-99999999999999999999", 10, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=0-1,3-4", 10, ByteRange::Whole, 0, 0},
      {"items=0-1", 10, ByteRange::Whole, 0, 0},
      {"bytes=0-0", 0, ByteRange::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange br = parseRange(c.header, c.size);
    EXPECT_EQ(br.kind, c.kind);
    EXPECT_EQ(br.start, c.start);
    EXPECT_EQ(br.length, c.length);
  }
}

TEST(Static, HTTPDates) {
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), Stamp);
  EXPECT_EQ(formatHTTPDate(Stamp), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 06 Nov +994 08:49:37 GMT",
                          "Sun, 06 Nov 3988 08:49:37 GMT"})
    EXPECT_FALSE(parseHTTPDate(bad)) << bad;
}

// Over the wire: HEAD gives GET's headers without the body, and a 404 of
// the file server forbids caching like every static answer.
TEST(Static, HeadAndNotFoundOverTheWire) {
  testing::Harness h;
  auto get = testing::exchange(h.port(), testing::request("GET", "/app/", "127.0.0.1"));
  auto head = testing::exchange(h.port(), testing::request("HEAD", "/app/", "127.0.0.1"), true);
  ASSERT_TRUE(get && head);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head->header("Cache-Control"), NoCache);
  testing::Client c(h.port());
  ASSERT_TRUE(c.send(testing::request("HEAD", "/app/", "127.0.0.1") + testing::request("GET", "/app/x.js", "127.0.0.1")));
  ASSERT_TRUE(c.read(true));
  auto missing = c.read();  // a body after the HEAD answer would show up here
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->header("Cache-Control"), NoCache);
  EXPECT_EQ(missing->header("Pragma"), "no-cache");
}

}  // namespace
}  // namespace api
