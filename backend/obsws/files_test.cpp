// OBS's settings files over fixture trees in a temporary folder.
#include "common/testing/files.h"
#include "obsws/internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

namespace obsws {
namespace {

namespace fs = std::filesystem;
using common::testing::ReadFile;
using common::testing::TempDir;

// Tree writes files (path relative to the root: text) and folders (a path
// ending in "/").
void Tree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [rel, text] : entries) {
    fs::path p = root / rel;
    if (rel.ends_with('/')) {
      fs::create_directories(p);
      continue;
    }
    fs::create_directories(p.parent_path());
    common::testing::WriteFile(p, text);
  }
}

const std::string kProfiles = "basic/profiles/";

TEST(Files, ActiveProfileDir) {
  const std::string longLine(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tree;
    const char* want;  // profile folder name, or the error's text
  } cases[] = {
      {"global.ini when user.ini has none",
       {{"user.ini", "[General]\nName=x\n"}, {"global.ini", "[Basic]\nProfileDir=Main\n"}, {kProfiles + "Main/", ""}},
       "Main"},
      {"user.ini first", {{"user.ini", "[Basic]\nProfileDir=A\n"}, {"global.ini", "[Basic]\nProfileDir=B\n"},
                          {kProfiles + "A/", ""}, {kProfiles + "B/", ""}}, "A"},
      {"user.ini's missing folder stops the search",
       {{"user.ini", "[Basic]\nProfileDir=Gone\n"}, {"global.ini", "[Basic]\nProfileDir=Main\n"}, {kProfiles + "Main/", ""}},
       "OBS profile folder missing"},
      {"lower-case section", {{"global.ini", "[basic]\nProfileDir=Main\n"}, {kProfiles + "Main/", ""}}, "OBS profile not found"},
      {"lower-case key", {{"global.ini", "[Basic]\nprofiledir=Main\n"}, {kProfiles + "Main/", ""}}, "OBS profile not found"},
      {"key in another section", {{"global.ini", "[General]\nProfileDir=Main\n[Basic]\n"}, {kProfiles + "Main/", ""}},
       "OBS profile not found"},
      {"byte order mark before the header", {{"global.ini", "\xEF\xBB\xBF[Basic]\nProfileDir=Main\n"}, {kProfiles + "Main/", ""}},
       "OBS profile not found"},
      {"CRLF and blanks", {{"global.ini", "  [Basic]  \r\n\tProfileDir=My Profile \r\n"}, {kProfiles + "My Profile/", ""}},
       "My Profile"},
      {"no final line break", {{"global.ini", "[Basic]\nProfileDir=Main"}, {kProfiles + "Main/", ""}}, "Main"},
      {"section opened again", {{"global.ini", "[Basic]\nA=1\n[Video]\nProfileDir=No\n[Basic]\nProfileDir=Main\n"},
                                {kProfiles + "Main/", ""}}, "Main"},
      {"a 70 KiB line ends that file's scan",
       {{"user.ini", "[Basic]\n" + longLine + "\nProfileDir=A\n"}, {"global.ini", "[Basic]\nProfileDir=B\n"},
        {kProfiles + "A/", ""}, {kProfiles + "B/", ""}},
       "B"},
      {"blanks before the equals sign", {{"global.ini", "[Basic]\nProfileDir =Main\n"}, {kProfiles + "Main/", ""}},
       "OBS profile not found"},
      // The profiles folder itself, or one outside it, is no profile.
      {"empty value", {{"global.ini", "[Basic]\nProfileDir=\n"}, {kProfiles, ""}}, "OBS profile folder missing"},
      {"dot-dot", {{"global.ini", "[Basic]\nProfileDir=..\n"}, {kProfiles, ""}}, "OBS profile folder missing"},
      {"a path", {{"global.ini", "[Basic]\nProfileDir=../../x\n"}, {"x/", ""}, {kProfiles, ""}}, "OBS profile folder missing"},
      {"a file, not a folder", {{"global.ini", "[Basic]\nProfileDir=Main\n"}, {kProfiles + "Main", "x"}},
       "OBS profile folder missing"},
      {"no files", {}, "OBS profile not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zd-obs");
    Tree(dir.path(), c.tree);
    auto [p, err] = ActiveProfileDir(dir.path());
    if (err) {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_TRUE(err.Is(ErrProfileNotFound) || err.Is(ErrProfileFolderMissing));
    } else {
      EXPECT_EQ(p, dir.path() / "basic" / "profiles" / c.want);
    }
  }
}

TEST(Files, IniScanRules) {
  EXPECT_EQ(internal::IniScan("[Output]\nMode=Advanced\n", "Output", "Mode"), "Advanced");
  EXPECT_EQ(internal::IniScan("[Output]\nMode = Advanced\n", "Output", "Mode"), std::nullopt);
  EXPECT_EQ(internal::IniScan("[Output]\nMode= Advanced\n", "Output", "Mode"), " Advanced");
  EXPECT_EQ(internal::IniScan("[Output]\nModeX=1\nMode=2\n", "Output", "Mode"), "2");
  EXPECT_EQ(internal::IniScan("[Output]\n;Mode=1\nMode=a=b\n", "Output", "Mode"), "a=b");
  EXPECT_EQ(internal::IniScan("[Output]\nMode=1\nMode=2\n", "Output", "Mode"), "1");
  EXPECT_EQ(internal::IniScan("[Output]\nMode=\n", "Output", "Mode"), "");
  EXPECT_EQ(internal::IniScan("[Output] x\nMode=1\n", "Output", "Mode"), std::nullopt);
  EXPECT_EQ(internal::IniScan("", "Output", "Mode"), std::nullopt);
}

TEST(Files, OutputSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tree;
    const char* mode;
    std::int64_t keyframe;
    bool configurable;
  } cases[] = {
      {"advanced", {{"basic.ini", "[Output]\nMode=Advanced\n"}, {"streamEncoder.json", R"({"keyint_sec":2})"}}, "advanced", 2, true},
      {"blanks around the equals sign", {{"basic.ini", "[Output]\nMode = Advanced\n"}, {"streamEncoder.json", R"({"keyint_sec":2})"}},
       "", 0, false},
      {"simple mode does not read the encoder", {{"basic.ini", "[Output]\nMode=Simple\n"}, {"streamEncoder.json", R"({"keyint_sec":2})"}},
       "simple", 0, false},
      {"keyint 0", {{"basic.ini", "[Output]\nMode=advanced\n"}, {"streamEncoder.json", R"({"keyint_sec":0})"}}, "advanced", 0, true},
      {"keyint text", {{"basic.ini", "[Output]\nMode=Advanced\n"}, {"streamEncoder.json", R"({"keyint_sec":"2"})"}}, "advanced", 0, true},
      {"keyint null", {{"basic.ini", "[Output]\nMode=Advanced\n"}, {"streamEncoder.json", R"({"keyint_sec":null})"}}, "advanced", 0, true},
      {"keyint 2.9", {{"basic.ini", "[Output]\nMode=Advanced\n"}, {"streamEncoder.json", R"({"keyint_sec":2.9})"}}, "advanced", 2, true},
      {"keyint huge", {{"basic.ini", "[Output]\nMode=Advanced\n"}, {"streamEncoder.json", R"({"keyint_sec":1e300})"}}, "advanced", 0, true},
      {"keyint repeated", {{"basic.ini", "[Output]\nMode=Advanced\n"}, {"streamEncoder.json", R"({"keyint_sec":1,"keyint_sec":4})"}},
       "advanced", 4, true},
      {"keyint other case", {{"basic.ini", "[Output]\nMode=Advanced\n"}, {"streamEncoder.json", R"({"Keyint_Sec":2})"}}, "advanced", 0, true},
      {"encoder not JSON", {{"basic.ini", "[Output]\nMode=Advanced\n"}, {"streamEncoder.json", "{"}}, "advanced", 0, true},
      {"no encoder file", {{"basic.ini", "[Output]\nMode=Advanced\n"}}, "advanced", 0, true},
      {"no basic.ini", {}, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zd-obs");
    Tree(dir.path(), c.tree);
    OutputSettings o = ReadOutputSettings(dir.path());
    EXPECT_EQ(o.Mode, c.mode);
    EXPECT_EQ(o.KeyframeSeconds, c.keyframe);
    EXPECT_EQ(o.Configurable, c.configurable);
  }
}

// bigIni is 1 MiB of sections and keys.
std::string bigIni() {
  std::string s;
  for (int i = 0; s.size() < (1u << 20); ++i) s += "[S" + std::to_string(i) + "]\nKey=" + std::string(100, 'v') + "\n";
  return s;
}

void expectSettings(const ServerSettings& got, const ServerSettings& want) {
  EXPECT_EQ(got.Found, want.Found);
  EXPECT_EQ(got.Enabled, want.Enabled);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.Password, want.Password);
  EXPECT_EQ(got.AuthRequired, want.AuthRequired);
}

TEST(Files, ServerSettings) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    ServerSettings want;
  } cases[] = {
      {"all keys", R"({"server_enabled":true,"server_port":4455,"server_password":"pw","auth_required":true,"alerts_enabled":false})",
       {true, true, 4455, "pw", true}},
      {"keys in other case", R"({"Server_Port":4460})", {true, false, 4460, "", false}},
      {"empty object", "{}", {true, false, 0, "", false}},
      {"port as text", R"({"server_enabled":true,"server_port":"4455"})", {}},
      {"port a float", R"({"server_port":4455.5})", {}},
      {"not an object", "[]", {}},
      {"not JSON", "{", {}},
      {"missing", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zd-obs");
    if (c.text) Tree(dir.path(), {{"plugin_config/obs-websocket/config.json", c.text}});
    expectSettings(ReadServerSettings(dir.path()), c.want);
  }
}

// OBS 28 and 29 keep the settings in global.ini; OBS 30's JSON file wins
// wherever it exists, even when it does not decode.
TEST(Files, ServerSettingsOfGlobalIni) {
  const std::string kOBS29 =
      "[General]\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=4460\n"
      "AlertsEnabled=false\nAuthRequired=true\nServerPassword=JOzK4wEkCYeVzNet\n";
  struct Case {
    const char* name;
    std::string ini;
    const char* json;  // nullptr: no JSON file
    ServerSettings want;
  } cases[] = {
      {"as OBS 29 writes it", kOBS29, nullptr, {true, true, 4460, "JOzK4wEkCYeVzNet", true}},
      {"byte order mark and CRLF",
       "\xEF\xBB\xBF[General]\r\nA=1\r\n[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4470\r\n"
       "AuthRequired=false\r\n",
       nullptr, {true, true, 4470, "", false}},
      {"a password with =, ; and other scripts", "[OBSWebSocket]\nServerPassword=a=b;c \xC3\xBC\xE6\xBC\xA2 \n", nullptr,
       {true, false, 4455, "a=b;c \xC3\xBC\xE6\xBC\xA2", true}},
      {"OBS's defaults for what is left out", "[OBSWebSocket]\nFirstLoad=false\n", nullptr, {true, false, 4455, "", true}},
      {"bools as OBS reads them", "[OBSWebSocket]\nServerEnabled=TRUE\nAuthRequired=0\n", nullptr, {true, true, 4455, "", false}},
      {"a number is true", "[OBSWebSocket]\nServerEnabled=1\nAuthRequired=yes\n", nullptr, {true, true, 4455, "", false}},
      {"the first of two sections counts",
       "[OBSWebSocket]\nServerPort=4461\n[General]\nServerEnabled=false\n[OBSWebSocket]\nServerEnabled=true\n"
       "ServerPort=4462\n",
       nullptr, {true, true, 4461, "", true}},
      {"a port that is no number", "[OBSWebSocket]\nServerEnabled=true\nServerPort=44x55\n", nullptr, {}},
      {"an empty port", "[OBSWebSocket]\nServerPort=\n", nullptr, {}},
      {"no such section", "[General]\nServerEnabled=true\n", nullptr, {}},
      {"a header after a byte order mark is no header", "\xEF\xBB\xBF[OBSWebSocket]\nServerEnabled=true\n", nullptr, {}},
      {"a 1 MiB file", bigIni() + kOBS29, nullptr, {true, true, 4460, "JOzK4wEkCYeVzNet", true}},
      {"both files: the JSON one", kOBS29, R"({"server_enabled":false,"server_port":4455})", {true, false, 4455, "", false}},
      {"a JSON file that does not decode", kOBS29, "{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zd-obs");
    Tree(dir.path(), {{"global.ini", c.ini}});
    if (c.json) Tree(dir.path(), {{"plugin_config/obs-websocket/config.json", c.json}});
    expectSettings(ReadServerSettings(dir.path()), c.want);
  }
}

// Enabling in global.ini changes one line and keeps every other byte;
// enabling again changes nothing.
TEST(Files, EnableServerInGlobalIni) {
  const std::string big = bigIni();
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"the value replaced", "[General]\nA=1\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=false  \nServerPort=4455\n",
       "[General]\nA=1\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true  \nServerPort=4455\n"},
      {"byte order mark and CRLF kept", "\xEF\xBB\xBF[General]\r\nA=1\r\n[OBSWebSocket]\r\n\tServerEnabled= 0\r\nB=2\r\n",
       "\xEF\xBB\xBF[General]\r\nA=1\r\n[OBSWebSocket]\r\n\tServerEnabled=true\r\nB=2\r\n"},
      {"the line added after the header", "[OBSWebSocket]\r\nServerPort=4460\r\n[Z]\r\n",
       "[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4460\r\n[Z]\r\n"},
      {"a header on the last line", "[A]\nx=1\n[OBSWebSocket]", "[A]\nx=1\n[OBSWebSocket]\nServerEnabled=true"},
      {"the section added", "[General]\r\nA=1", "[General]\r\nA=1\r\n\r\n[OBSWebSocket]\r\nServerEnabled=true\r\n"},
      {"an empty file", "", "[OBSWebSocket]\nServerEnabled=true\n"},
      {"the first of two sections", "[OBSWebSocket]\nA=1\n[OBSWebSocket]\nServerEnabled=false\n",
       "[OBSWebSocket]\nA=1\n[OBSWebSocket]\nServerEnabled=true\n"},
      {"a password with = and ; stays", "[OBSWebSocket]\nServerPassword=a=b;ServerEnabled=false\n",
       "[OBSWebSocket]\nServerEnabled=true\nServerPassword=a=b;ServerEnabled=false\n"},
      {"a 1 MiB file", big + "[OBSWebSocket]\nServerEnabled=false\n", big + "[OBSWebSocket]\nServerEnabled=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zd-obs");
    Tree(dir.path(), {{"global.ini", c.in}});
    const ServerSettings before = ReadServerSettings(dir.path());
    ASSERT_FALSE(EnableServer(dir.path()));
    EXPECT_EQ(ReadFile(dir / "global.ini"), c.want);
    EXPECT_EQ(ReadFile(dir / "global.ini.zentu-backup"), c.in);
    ServerSettings after = ReadServerSettings(dir.path());
    EXPECT_TRUE(after.Found && after.Enabled);
    if (before.Found) {
      after.Enabled = before.Enabled;
      expectSettings(after, before);
    }
    ASSERT_FALSE(EnableServer(dir.path()));
    EXPECT_EQ(ReadFile(dir / "global.ini"), c.want);
  }

  // A line the scan cannot pass before the section: nothing is written.
  TempDir dir("zd-obs");
  const std::string cut = std::string(internal::MaxIniLine, 'x') + "\n[OBSWebSocket]\n";
  Tree(dir.path(), {{"global.ini", cut}});
  EXPECT_TRUE(EnableServer(dir.path()).Is(ErrDecode));
  EXPECT_EQ(ReadFile(dir / "global.ini"), cut);
  // Neither file: the missing global.ini is the error.
  fs::remove(dir / "global.ini");
  EXPECT_EQ(EnableServer(dir.path()).Message(), "open " + (dir / "global.ini").string() + ": No such file or directory");
}

const char* kConfig = "plugin_config/obs-websocket/config.json";

TEST(Files, EnableServerRewritesSortedWithBackup) {
  TempDir dir("zd-obs");
  const std::string in =
      R"({"server_port":4455,"alerts_enabled":false,"server_enabled":false,"auth_required":true,)"
      R"("server_password":"p<w>","first_load":false,"extra":{"b":[1,2.5,{"z":null,"a":"x"}],"a":{}},"dup":1,"dup":2})";
  Tree(dir.path(), {{kConfig, in}});
  ASSERT_FALSE(EnableServer(dir.path()));
  EXPECT_EQ(ReadFile(dir / kConfig),
            "{\n"
            "    \"alerts_enabled\": false,\n"
            "    \"auth_required\": true,\n"
            "    \"dup\": 2,\n"
            "    \"extra\": {\n"
            "        \"a\": {},\n"
            "        \"b\": [\n"
            "            1,\n"
            "            2.5,\n"
            "            {\n"
            "                \"a\": \"x\",\n"
            "                \"z\": null\n"
            "            }\n"
            "        ]\n"
            "    },\n"
            "    \"first_load\": false,\n"
            "    \"server_enabled\": true,\n"
            "    \"server_password\": \"p\\u003cw\\u003e\",\n"
            "    \"server_port\": 4455\n"
            "}");
  const fs::path backup = dir.path() / (std::string(kConfig) + ".zentu-backup");
  EXPECT_EQ(ReadFile(backup), in);
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Already on: rewritten all the same, and the backup refreshed.
  const std::string second = ReadFile(dir / kConfig);
  ASSERT_FALSE(EnableServer(dir.path()));
  EXPECT_EQ(ReadFile(dir / kConfig), second);
  EXPECT_EQ(ReadFile(backup), second);
  EXPECT_TRUE(ReadServerSettings(dir.path()).Enabled);
}

TEST(Files, EnableServerFailuresWriteNothing) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no config file
    bool blockBackup;  // a folder where the backup goes
  } cases[] = {
      {"missing file", nullptr, false},
      {"not JSON", "{\"server_enabled\":", false},
      {"not an object", "[true]", false},
      {"backup cannot be written", R"({"server_enabled":false})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zd-obs");
    Tree(dir.path(), {{"plugin_config/obs-websocket/", ""}});
    if (c.text) Tree(dir.path(), {{kConfig, c.text}});
    if (c.blockBackup) Tree(dir.path(), {{std::string(kConfig) + ".zentu-backup/", ""}});
    Error err = EnableServer(dir.path());
    EXPECT_TRUE(err);
    if (c.text) {
      EXPECT_EQ(ReadFile(dir / kConfig), c.text);
    }
    if (!c.blockBackup) {
      EXPECT_FALSE(fs::exists(dir.path() / (std::string(kConfig) + ".zentu-backup")));
    }
  }
}

TEST(Files, ProfileService) {
  TempDir dir("zd-obs");
  const fs::path file = dir.path() / "service.json";
  const fs::path backup = dir.path() / "service.json.zentu-backup";
  StreamService s{"rtmp_custom", {{"server", "rtmp://127.0.0.1:1935/twitch"}, {"key", "k"}, {"use_auth", false}}};

  // No service.json yet: created (0600), no backup.
  ASSERT_FALSE(WriteProfileService(dir.path(), s));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(ReadFile(file),
            "{\n"
            "    \"settings\": {\n"
            "        \"key\": \"k\",\n"
            "        \"server\": \"rtmp://127.0.0.1:1935/twitch\",\n"
            "        \"use_auth\": false\n"
            "    },\n"
            "    \"type\": \"rtmp_custom\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [back, err] = ReadProfileService(dir.path());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.Type, s.Type);
  EXPECT_EQ(back.Settings, internal::Canonical(s.Settings));

  // An existing file is backed up byte for byte, unknown keys and all.
  const std::string old = R"({"type":"rtmp_common","settings":{"service":"Twitch","x":{"y":1}},"extra":1})";
  common::testing::WriteFile(file, old);
  auto [cur, rerr] = ReadProfileService(dir.path());
  ASSERT_FALSE(rerr);
  EXPECT_EQ(cur.Type, "rtmp_common");
  ASSERT_FALSE(WriteProfileService(dir.path(), PointService(cur, "rtmp://127.0.0.1:1935/a")));
  EXPECT_EQ(ReadFile(backup), old);
  auto [pointed, perr] = ReadProfileService(dir.path());
  ASSERT_FALSE(perr);
  EXPECT_EQ(ServiceServer(pointed), "rtmp://127.0.0.1:1935/a");
  EXPECT_EQ(pointed.Settings["x"]["y"], 1);

  // Decoding failures are returned.
  for (const char* bad : {"[]", "{", R"({"settings":[]})", R"({"type":5})"}) {
    common::testing::WriteFile(file, bad);
    EXPECT_TRUE(ReadProfileService(dir.path()).second.Is(ErrDecode)) << bad;
  }
  fs::remove(file);
  EXPECT_TRUE(ReadProfileService(dir.path()).second);
}

// A write that fails, here at the file-size limit, leaves the file as it
// was.
TEST(Files, FailedWritesKeepTheFiles) {
  struct Case {
    const char* file;
    std::string text;
    std::function<Error(const fs::path&)> write;
  } cases[] = {
      {kConfig, R"({"server_port":4455,"server_enabled":false})", [](const fs::path& d) { return EnableServer(d); }},
      {"global.ini", "[General]\nA=1\n[OBSWebSocket]\nServerPort=4455\n", [](const fs::path& d) { return EnableServer(d); }},
      {"service.json", R"({"settings":{"key":"k","server":"rtmp://live.example/app"},"type":"rtmp_custom"})",
       [](const fs::path& d) { return WriteProfileService(d, {"rtmp_custom", {{"server", std::string(200, 's')}}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir("zd-obs");
    Tree(dir.path(), {{c.file, c.text}});
    {
      common::testing::FileSizeLimit limit(c.text.size() + 4);
      Error err = c.write(dir.path());
      EXPECT_EQ(err.Code().value(), EFBIG) << err.Message();
      EXPECT_EQ(err.Message(), "write " + (dir / c.file).string() + ": File too large");
    }
    EXPECT_EQ(ReadFile(dir / c.file), c.text);
  }
}

TEST(Files, ConfigDir) {
  struct Case {
    const char* name;
    const char* appdata;  // nullptr: unset
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"APPDATA", "/a/roaming", "/x", "/h", "/a/roaming/obs-studio"},
      {"APPDATA empty", "", "/x", "/h", "/x/obs-studio"},
      {"XDG relative", nullptr, "rel", "/h", "/h/.config/obs-studio"},
      {"HOME only", nullptr, nullptr, "/h", "/h/.config/obs-studio"},
      {"nothing", nullptr, nullptr, nullptr, ".config/obs-studio"},
  };
  auto save = [](const char* k) -> std::optional<std::string> {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto put = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
  const auto a = save("APPDATA"), x = save("XDG_CONFIG_HOME"), h = save("HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("APPDATA", c.appdata);
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    EXPECT_EQ(ConfigDir(), fs::path(c.want));
  }
  put("APPDATA", a ? a->c_str() : nullptr);
  put("XDG_CONFIG_HOME", x ? x->c_str() : nullptr);
  put("HOME", h ? h->c_str() : nullptr);
}

}  // namespace
}  // namespace obsws
