#include "backend/backend.h"

#include "common/json.h"
#include "common/testing/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace backend {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using common::testing::WriteFile;

Document load(const std::string& text) {
  TempDir dir("zd-shell-settings");
  WriteFile(dir / "config.json", text);
  return LoadConfig(dir.path());
}

TEST(Settings, PortTakesOnlyIntegersInRange) {
  struct {
    std::string text;
    std::uint16_t port;
  } cases[] = {
      {R"({"network":{"httpPort":8080}})", 8080},
      {R"({"network":{"httpPort":1}})", 1},
      {R"({"network":{"httpPort":65535}})", 65535},
      {R"({"network":{"httpPort":8080.0}})", 3333},
      {R"({"network":{"httpPort":"8080"}})", 3333},
      {R"({"network":{"httpPort":-1}})", 3333},
      {R"({"network":{"httpPort":0}})", 3333},
      {R"({"network":{"httpPort":65536}})", 3333},
      {R"({"network":{"httpPort":18446744073709551615}})", 3333},
      {R"({"network":{"httpPort":1e3}})", 3333},
      {R"({"network":{"HTTPPORT":8080}})", 3333},  // keys are exact
      {R"({"network":{"httpPort":1,"httpPort":2}})", 2},
      {R"({"network":8080})", 3333},
      {R"([8080])", 3333},
      {R"({"network":{"httpPort":8080}} trailing)", 3333},
      {"{\"network\":{\"httpPort\":8080},\"x\":\"\xff\"}", 3333},  // not UTF-8
      {"\xEF\xBB\xBF{\"network\":{\"httpPort\":8080}}", 3333},      // a byte order mark
      {"", 3333},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPPort(load(c.text)), c.port) << c.text;
}

// Every way the file can fail to be read gives null, never a throw.
TEST(Settings, UnreadableFilesReadAsNull) {
  TempDir dir("zd-shell-settings");
  EXPECT_TRUE(LoadConfig(dir.path()).is_null());              // missing
  EXPECT_TRUE(LoadConfig(dir / "no such folder").is_null());  // no folder
  fs::create_directory(dir / "config.json");                  // a folder
  EXPECT_TRUE(LoadConfig(dir.path()).is_null());
  fs::remove(dir / "config.json");
  ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0600), 0);  // a pipe nobody writes
  EXPECT_TRUE(LoadConfig(dir.path()).is_null());
  fs::remove(dir / "config.json");

  std::string big = R"({"network":{"httpPort":8080},"pad":")" + std::string(5 << 20, 'x') + "\"}";
  WriteFile(dir / "config.json", big);
  EXPECT_TRUE(LoadConfig(dir.path()).is_null());

  std::string deep(100000, '[');
  WriteFile(dir / "config.json", deep + std::string(100000, ']'));
  EXPECT_TRUE(LoadConfig(dir.path()).is_null());

  WriteFile(dir / "config.json", R"({"network":{"httpPort":8080}})");
  EXPECT_EQ(HTTPPort(LoadConfig(dir.path())), 8080);
}

TEST(Settings, HotkeysNullVersusNonObject) {
  struct {
    const char* what;
    Document doc;
    std::vector<std::string> bound;  // "action=text"
  } cases[] = {
      {"no file", nullptr, {"toggle=F8"}},
      {"an array", Document::array(), {}},
      {"a number", 7, {}},
      {"an object without hotkeys", Document::object(), {}},
      {"hotkeys not an object", {{"hotkeys", "F8"}}, {}},
      {"empty text binds nothing",
       {{"hotkeys", {{"toggle", "F9"}, {"enable", ""}, {"live", 5}, {"clip", "Ctrl+Shift+C"}}}},
       {"toggle=F9", "clip=Ctrl+Shift+C"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> bound;
    for (auto action : HotkeyActions)
      if (auto text = HotkeyText(c.doc, action)) bound.push_back(std::string(action) + "=" + *text);
    EXPECT_EQ(bound, c.bound) << c.what;
  }
}

TEST(Settings, PresetsCountOnlyWhenListed) {
  const Document presets = Document::parse(R"([
      {"key": "F9", "seconds": 30},
      {"key": "F10", "seconds": 0}, {"key": "F10", "seconds": -5}, {"key": "F10", "seconds": 2.5},
      {"key": "F10", "seconds": "30"}, {"key": "", "seconds": 30}, {"key": 9, "seconds": 30},
      {"seconds": 30}, "F11", null,
      {"key": "F12", "seconds": 4294967295}, {"key": "F12", "seconds": 4294967296}])");
  auto doc = [&](const char* delayPresets) {
    Document d = {{"hotkeys", {{"presets", presets}}}};
    if (delayPresets) d["delay"] = {{"presets", Document::parse(delayPresets)}};
    return d;
  };
  const PresetHotkey f9{"F9", 30}, f12{"F12", 4294967295u};
  struct {
    const char* delayPresets;
    std::vector<PresetHotkey> want;
  } cases[] = {
      {nullptr, {f9, f12}},
      {"[25, 120, 240]", {}},
      {"[25, 30]", {f9}},
      {"[30.0, \"30\", -30]", {}},
      {"[4294967295, 30]", {f9, f12}},
      {"\"30\"", {f9, f12}},  // not an array: all count
      {"null", {f9, f12}},
  };
  for (const auto& c : cases) EXPECT_EQ(PresetHotkeys(doc(c.delayPresets)), c.want) << c.delayPresets;
  EXPECT_TRUE(PresetHotkeys(nullptr).empty());
  EXPECT_TRUE(PresetHotkeys({{"hotkeys", {{"presets", {{"key", "F9"}}}}}}).empty());
}

TEST(Settings, StartMinimizedOnlyOnJSONTrue) {
  EXPECT_TRUE(StartMinimized({{"app", {{"startMinimized", true}}}}));
  for (Document d : {Document(nullptr), Document::object(), Document{{"app", {{"startMinimized", false}}}},
                     Document{{"app", {{"startMinimized", "true"}}}}, Document{{"app", {{"startMinimized", 1}}}},
                     Document{{"app", true}}})
    EXPECT_FALSE(StartMinimized(d)) << common::WriteJSON(d, -1);
}

TEST(Settings, StatusKeysInOrder) {
  TempDir dir("zd-shell-settings");
  WriteFile(dir / "config.json", R"({"network":{"httpPort":4444}})");
  BackendState s;
  EXPECT_EQ(common::WriteJSON(BackendStatus(s, dir.path()), -1),
            R"({"running":false,"httpPort":4444,"lastExit":null,"restarts":0,"dataDir":")" + dir.path().string() +
                "\"}");
  s.running = true;
  s.lastExit = -9;
  s.restarts = 5;
  EXPECT_EQ(common::WriteJSON(BackendStatus(s, "/x/\xffZentuDelay"), -1),
            R"({"running":true,"httpPort":3333,"lastExit":-9,"restarts":5,"dataDir":"/x/\ufffdZentuDelay"})");
}

}  // namespace
}  // namespace backend
