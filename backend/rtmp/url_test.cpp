#include "rtmp/url.h"

#include <gtest/gtest.h>

namespace rtmp {
namespace {

TEST(URL, Parse) {
  struct Case {
    const char* in;
    bool ok;
    URL want;
  };
  std::vector<Case> cases = {
      {"rtmp://127.0.0.1:1935/live/key", true, {"rtmp", "127.0.0.1", "1935", "/live/key", ""}},
      {"RTMPS://Live.Example.com/app", true, {"rtmps", "Live.Example.com", "", "/app", ""}},
      {"rtmp://[::1]:1936/a/b%20c?x=1&y=%2F", true, {"rtmp", "::1", "1936", "/a/b%20c", "x=1&y=%2F"}},
      {"rtmp://[fe80::1]/x", true, {"rtmp", "fe80::1", "", "/x", ""}},
      {"rtmp://host", true, {"rtmp", "host", "", "", ""}},
      {"rtmp://host?q", true, {"rtmp", "host", "", "", "q"}},
      {"rtmp://user:pw@host:1/p", true, {"rtmp", "host", "1", "/p", ""}},
      {"foo", false, {}},
      {"rtmp://", false, {}},
      {"rtmp:///app", false, {}},
      {"://host/app", false, {}},
      {"rtmp://[::1/app", false, {}},
      {"rtmp://host:99999/app", false, {}},
      {"rtmp://host:12a/app", false, {}},
  };
  for (const auto& c : cases) {
    URL u;
    auto ec = ParseURL(c.in, u);
    ASSERT_EQ(!ec, c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u.Scheme, c.want.Scheme) << c.in;
    EXPECT_EQ(u.Host, c.want.Host) << c.in;
    EXPECT_EQ(u.Port, c.want.Port) << c.in;
    EXPECT_EQ(u.Path, c.want.Path) << c.in;
    EXPECT_EQ(u.RawQuery, c.want.RawQuery) << c.in;
  }
  URL u;
  ASSERT_FALSE(ParseURL("rtmp://[::1]:1935/x", u));
  EXPECT_EQ(u.HostPort(), "[::1]:1935");
}

}  // namespace
}  // namespace rtmp
