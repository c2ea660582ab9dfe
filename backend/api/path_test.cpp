#include "api/path.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(CleanPath, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/v1/state", "/api/v1/state"},
      {"/app/", "/app/"},
      {"/a/../api/v1/state", "/api/v1/state"},
      {"/api/v1/./live", "/api/v1/live"},
      {"//evil.example/x", "/evil.example/x"},
      {"/a//b///", "/a/b/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/.hidden/..x", "/.hidden/..x"},
      {"relative/x", "/relative/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(cleanPath(cleanPath(c.in)), cleanPath(c.in)) << c.in;
  }
}

TEST(PercentDecode, GoodAndBadEscapes) {
  std::string out;
  ASSERT_TRUE(percentDecode("/api/v1/%6Cive%2f%41%00", out));
  EXPECT_EQ(out, std::string("/api/v1/live/A\0", 15));
  for (const char* bad : {"%", "%4", "%zz", "/a%g1", "/x%2"}) EXPECT_FALSE(percentDecode(bad, out)) << bad;
}

TEST(EscapePath, KeepsPathBytesEscapesTheRest) {
  EXPECT_EQ(escapePath("/api/v1/state"), "/api/v1/state");
  EXPECT_EQ(escapePath("/a b/\r\n?#%"), "/a%20b/%0D%0A%3F%23%25");
  EXPECT_EQ(escapePath("/x:y@z!$&'()*+,;=-._~"), "/x:y@z!$&'()*+,;=-._~");
}

TEST(SplitTarget, Forms) {
  auto t = splitTarget("/api/v1/state?x=1&token=a");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->authority);
  EXPECT_EQ(t->rawPath, "/api/v1/state");
  EXPECT_EQ(t->rawQuery, "x=1&token=a");

  t = splitTarget("HTTP://evil.example:80/api?q");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->authority, "evil.example:80");
  EXPECT_EQ(t->rawPath, "/api");
  EXPECT_EQ(t->rawQuery, "q");

  t = splitTarget("https://localhost");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->authority, "localhost");
  EXPECT_EQ(t->rawPath, "/");

  t = splitTarget("http://localhost?token=x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rawPath, "/");
  EXPECT_EQ(t->rawQuery, "token=x");

  t = splitTarget("*");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rawPath, "*");

  for (const char* bad : {"", "api", "localhost:3333", "ftp://x/", "?x"}) EXPECT_FALSE(splitTarget(bad)) << bad;
}

TEST(QueryValue, FirstDecodedValue) {
  EXPECT_EQ(queryValue("token=a%2Bb&token=c", "token"), "a+b");
  EXPECT_EQ(queryValue("x=1&token=a+b", "token"), "a b");
  EXPECT_EQ(queryValue("token", "token"), "");
  EXPECT_EQ(queryValue("token=%zz&token=ok", "token"), "ok");
  EXPECT_EQ(queryValue("token=a;b&token=ok", "token"), "ok");
  EXPECT_EQ(queryValue("tok%65n=x", "token"), "x");
  EXPECT_FALSE(queryValue("tokens=x", "token"));
  EXPECT_FALSE(queryValue("", "token"));
}

TEST(SplitHost, Table) {
  struct {
    const char* in;
    const char* host;
    std::optional<std::int64_t> port;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", std::nullopt},
      {"127.0.0.1:3333", "127.0.0.1", 3333},
      {"LOCALHOST:3333", "localhost", 3333},
      {"[::1]:3333", "::1", 3333},
      {"[::1]", "::1", std::nullopt},
      {"::1", "::1", std::nullopt},  // no brackets: no port
      {"localhost:", "localhost", std::nullopt},
      {"localhost:abc", "localhost", std::nullopt},
      {"localhost:0003333", "localhost", 3333},
      {"[[::1]]", "::1", std::nullopt},
      {"evil.example:80", "evil.example", 80},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hp = splitHost(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(ValidHost, RefusesBlanksAndControls) {
  EXPECT_TRUE(validHost("[::1]:3333"));
  EXPECT_TRUE(validHost(""));
  EXPECT_FALSE(validHost("local host"));
  EXPECT_FALSE(validHost("a/b"));
  EXPECT_FALSE(validHost(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace api
