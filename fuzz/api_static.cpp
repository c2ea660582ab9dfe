// Static hosting answers whatever path, Range and date a browser sends.
// Input: the request target, the Range value and the If-Modified-Since
// value, separated by line breaks. Each request goes through the route
// table and, where it picks a route of the file server, through that route,
// over the built-in tree and over a disk tree whose folder holds a link to
// a file outside it: nothing crashes, a 206 stays inside its file, and no
// answer ever carries the outside file. The control routes are left out:
// they need the running core.
#include "api/api.h"
#include "api/path.h"
#include "api/router.h"
#include "api/static.h"
#include "web/tree.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
constexpr std::string_view Secret = "OUTSIDE-THE-TREE";

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view nextLine(std::string_view& in) {
  auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

fs::path folder;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// table is the whole route table over one tree, and the file server's
// routes alone.
struct table {
  api::Router all, files;
};

struct tables {
  table embedded, disk;
};

const tables& routers() {
  static const tables t = [] {
    std::string tmpl = (fs::temp_directory_path() / "zd-fuzz-static-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    folder = tmpl;
    std::atexit([] { fs::remove_all(folder); });
    write(folder / "secret.txt", Secret);
    write(folder / "web" / "app" / "index.html", "<p>app</p>");
    write(folder / "web" / "app" / "js" / "main.js", "export {};");
    write(folder / "web" / "overlay" / "index.html", "<p>overlay</p>");
    fs::create_symlink("../../secret.txt", folder / "web" / "app" / "link.txt");
    fs::create_symlink(folder, folder / "web" / "app" / "up");
    tables r;
    api::Options embedded, disk;
    embedded.Web = web::Embedded();
    disk.Web = web::Disk(folder / "web");
    api::routes(r.embedded.all, embedded);
    api::routes(r.disk.all, disk);
    api::staticRoutes(r.embedded.files, embedded.Web);
    api::staticRoutes(r.disk.files, disk.Web);
    return r;
  }();
  return t;
}

void serve(const table& rt, const api::Request& base) {
  api::Request r = base;
  api::Response w;
  const api::Match m = rt.all.Find(r.Method, r.Path, r.RawQuery);
  if (m.kind != api::Match::Found) return;
  const api::Match file = rt.files.Find(r.Method, r.Path, r.RawQuery);
  if (file.kind != api::Match::Found || file.route->pattern != m.route->pattern) return;
  boost::asio::io_context io;
  r.Blocking = io.get_executor();
  boost::asio::co_spawn(io, file.route->handler(r, w), boost::asio::detached);
  io.run();
  check(w.Body.find(Secret) == std::string::npos);
  check(w.Get("Cache-Control") != nullptr);
  if (w.Status == 206) check(w.Get("Content-Range") != nullptr && !w.Body.empty());
  if (const std::string* loc = w.Get("Location")) check(loc->find_first_of("\r\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view target = nextLine(in), range = nextLine(in), since = nextLine(in);

  for (std::int64_t n : {0, 1, 10, 1 << 20}) {
    api::ByteRange br = api::parseRange(range, n);
    if (br.kind == api::ByteRange::Part) check(br.start >= 0 && br.length > 0 && br.length <= n - br.start);
  }
  if (auto t = api::parseHTTPDate(since)) check(api::parseHTTPDate(api::formatHTTPDate(*t)) == t);
  (void)web::ValidName(target);
  (void)web::ContentType(target, range);

  auto t = api::splitTarget(target);
  if (!t) return 0;
  api::Request r;
  r.Method = "GET";
  if (!api::percentDecode(t->rawPath, r.Path)) return 0;
  r.RawQuery = t->rawQuery;
  if (!range.empty()) r.Headers.push_back({"Range", std::string(range)});
  if (!since.empty()) r.Headers.push_back({"If-Modified-Since", std::string(since)});
  serve(routers().embedded, r);
  serve(routers().disk, r);
  return 0;
}
