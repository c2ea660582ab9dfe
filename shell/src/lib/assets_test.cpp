#include "lib/assets.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

using common::testing::TempDir;
using common::testing::WriteFile;

TEST(Assets, ServesTheAppFolderOnly) {
  TempDir dir("zd-shell-assets");
  std::filesystem::create_directories(dir.path() / "app/js");
  std::filesystem::create_directories(dir.path() / "app/sub");
  WriteFile(dir / "app/index.html", "<p>index</p>");
  WriteFile(dir / "app/js/main.js", "export {};");
  WriteFile(dir / "app/sub/index.html", "<p>sub</p>");
  WriteFile(dir / "secret.txt", "secret");
  const auto tree = web::Disk(dir.path());
  struct {
    const char* uri;
    int status;
    const char* body;
    const char* type;
  } cases[] = {
      {"zentu://localhost/", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"zentu://localhost/?view=dock#x", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"zentu://localhost/index.html", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"zentu://localhost/js/main.js", 200, "export {};", "text/javascript; charset=utf-8"},
      {"zentu://localhost/js/%6Dain.js", 200, "export {};", "text/javascript; charset=utf-8"},
      {"zentu://localhost/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"zentu://localhost/sub", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://localhost/missing.js", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://localhost/../secret.txt", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://localhost/%2e%2e/secret.txt", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://localhost/js/..%2f..%2fsecret.txt", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://localhost/js\\main.js", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://localhost/js/main.js%00", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://localhost/%zz", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://localhost/%", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"zentu://other/", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"http://localhost/", 404, "404 page not found", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const Asset a = ServeAsset(*tree, c.uri);
    EXPECT_EQ(a.status, c.status) << c.uri;
    EXPECT_EQ(a.body, c.body) << c.uri;
    ASSERT_FALSE(a.headers.empty()) << c.uri;
    EXPECT_EQ(a.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type})) << c.uri;
    EXPECT_EQ(a.mimeType, std::string(c.type).substr(0, std::string(c.type).find(';'))) << c.uri;
    // Only HTML carries the policy.
    const bool html = a.mimeType == "text/html";
    EXPECT_EQ(a.headers.size(), html ? 2u : 1u) << c.uri;
    if (html) {
      EXPECT_EQ(a.headers[1].second, ContentSecurityPolicy) << c.uri;
    }
  }
}

TEST(Assets, BuiltInPageHasAnIndex) {
  const Asset a = ServeAsset(*web::Embedded(), "zentu://localhost/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.mimeType, "text/html");
}

TEST(Assets, OpenAllowed) {
  for (const char* ok : {"https://twitch.tv/x", "http://a.b", "https://ab", "mailto:me@example.com", "tel:12",
                         "https://\xc3\xbc.de", "https://x y"})
    EXPECT_TRUE(OpenAllowed(ok)) << ok;
  for (const char* bad : {"", "https://", "https://a", "https://.x", "https://-x", "HTTPS://twitch.tv", "ftp://x.y",
                          "file:///etc/passwd", "javascript:alert(1)", "mailto:", "tel:+49", "zentu://localhost/",
                          " https://a.b", "https://a.b\n", "https://a\tb", "https://a.b\x7f"})
    EXPECT_FALSE(OpenAllowed(bad)) << bad;
}

// Addresses are read parsed: a user part, a longer host or another form of
// the loopback address is somewhere else.
TEST(Assets, NavigationGoesByTheParsedAddress) {
  const struct {
    const char* uri;
    Place place;
    bool download;
  } rows[] = {
      {"zentu://localhost/", Place::Page, false},
      {"zentu://localhost/index.html#settings/hotkeys", Place::Page, false},
      {"http://127.0.0.1:3333/overlay", Place::Loopback, false},
      {"http://127.0.0.1/", Place::Loopback, false},
      {"http://127.0.0.1:3333/api/v1/support-bundle", Place::Loopback, true},
      {"http://127.0.0.1:3333/api/v1/logs/session-1.log", Place::Loopback, true},
      {"http://127.0.0.1:3333/api/v1/logs/", Place::Loopback, false},
      {"http://127.0.0.1:3333/api/v1/state", Place::Loopback, false},
      {"about:blank", Place::Blank, false},
      {"about:srcdoc", Place::Blank, false},
      {"http://127.0.0.1:1@localhost:3333/", Place::Elsewhere, false},
      {"http://127.0.0.1:1@127.0.0.1:3333/api/v1/support-bundle", Place::Elsewhere, false},
      {"http://@127.0.0.1:3333/", Place::Elsewhere, false},
      {"http://127.0.0.1.evil.test/", Place::Elsewhere, false},
      {"http://[::ffff:127.0.0.1]:3333/", Place::Elsewhere, false},
      {"http://[::ffff:7f00:1]:3333/", Place::Elsewhere, false},
      {"https://127.0.0.1:3333/", Place::Elsewhere, false},
      {"zentu://localhost:80/", Place::Elsewhere, false},
      {"zentu://evil/", Place::Elsewhere, false},
      {"zentu://me@localhost/", Place::Elsewhere, false},
      {"javascript:alert(1)", Place::Elsewhere, false},
      {"file:///etc/passwd", Place::Elsewhere, false},
      {"about:blank#x", Place::Elsewhere, false},
      {"", Place::Elsewhere, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(PlaceOf(r.uri), r.place) << r.uri;
    EXPECT_EQ(NavigationAllowed(r.uri, true), r.place == Place::Page) << r.uri;
    EXPECT_EQ(NavigationAllowed(r.uri, false), r.place != Place::Elsewhere) << r.uri;
    EXPECT_EQ(BackendDownload(r.uri), r.download) << r.uri;
  }
  EXPECT_EQ(PlaceOf(std::string_view("zentu://localhost/\0x", 20)), Place::Elsewhere);
}

}  // namespace
}  // namespace lib
