#include "web/tree.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(Types, ContentType) {
  struct {
    const char* name;
    std::string data;
    const char* type;
  } cases[] = {
      {"app/js/MAIN.JS", "", "text/javascript; charset=utf-8"},
      {"a.Html", "", "text/html; charset=utf-8"},
      {"a.mjs", "", "text/javascript; charset=utf-8"},
      {"dir.d/file", "text", "text/plain; charset=utf-8"},
      {"noext", "GIF89a...", "image/gif"},
      {"noext", std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {"noext", "a\x7f", "application/octet-stream"},
      {"unknown.zzz", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.name, c.data), c.type) << c.name;
}

}  // namespace
}  // namespace web
