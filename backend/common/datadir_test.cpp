#include "common/datadir.h"

#include <gtest/gtest.h>

#include <map>

namespace common {
namespace {

TEST(DataDir, DefaultDataDir) {
  struct {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/a/ZentuDelay"},
      {{{"APPDATA", ""}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/ZentuDelay"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/ZentuDelay"},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "/h/.config/ZentuDelay"},
      {{{"HOME", ""}}, "ZentuDelay"},
      {{}, "ZentuDelay"},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(DefaultDataDir(get), c.want);
  }
}

}  // namespace
}  // namespace common
