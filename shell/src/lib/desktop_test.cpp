#include "lib/desktop.h"

#include "common/testing/files.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace lib {
namespace {

namespace fs = std::filesystem;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

std::string errorOf(const std::variant<fs::path, std::string>& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
}

TEST(Folders, KindsAndErrors) {
  const fs::path data = "/data/ZentuDelay";
  EXPECT_EQ(std::get<fs::path>(FolderFor("logs", std::nullopt, data)), data / "logs");
  EXPECT_EQ(std::get<fs::path>(FolderFor("data", "ignored", data)), data);
  EXPECT_EQ(std::get<fs::path>(FolderFor("path", "/srv/clips", data)), fs::path("/srv/clips"));
  // A text that looks like an option becomes a path below the working folder.
  const auto dash = std::get<fs::path>(FolderFor("path", "--help", data));
  EXPECT_TRUE(dash.is_absolute());
  EXPECT_EQ(dash, fs::current_path() / "--help");

  struct bad {
    const char* kind;
    std::optional<std::string> path;
    const char* error;
  };
  for (const auto& c : std::vector<bad>{{"path", std::nullopt, "missing path"},
                                        {"LOGS", std::nullopt, "unknown folder"},
                                        {"Data", "/x", "unknown folder"},
                                        {"", "/x", "unknown folder"},
                                        {"path", "", "No such file or directory"}})
    EXPECT_EQ(errorOf(FolderFor(c.kind, c.path, data)), c.error) << c.kind;
}

TEST(Folders, MakeFolderCreatesParentsAndNamesTheSystemError) {
  TempDir tmp;
  EXPECT_EQ(MakeFolder(tmp / "a/b/c"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_EQ(MakeFolder(tmp / "a/b/c"), std::nullopt);  // existing is fine
  WriteFile(tmp / "file", "x");
  EXPECT_EQ(MakeFolder(tmp / "file/sub").value_or(""), "Not a directory");
  EXPECT_NE(MakeFolder(tmp / "file"), std::nullopt);
}

TEST(Autostart, FileFollowsXdgConfigHome) {
  struct env {
    const char* config;
    const char* home;
    std::optional<fs::path> want;
  };
  for (const auto& c : std::vector<env>{
           {"/cfg", "/home/u", fs::path("/cfg/autostart/ZentuDelay.desktop")},
           {"", "/home/u", fs::path("/home/u/.config/autostart/ZentuDelay.desktop")},
           {nullptr, "/home/u", fs::path("/home/u/.config/autostart/ZentuDelay.desktop")},
           {"relative", "/home/u", fs::path("/home/u/.config/autostart/ZentuDelay.desktop")},
           {nullptr, nullptr, std::nullopt},
       }) {
    std::map<std::string, const char*> vars{{"XDG_CONFIG_HOME", c.config}, {"HOME", c.home}};
    EXPECT_EQ(AutostartFile([&](const char* n) { return vars[n]; }), c.want) << (c.config ? c.config : "unset");
  }
}

// launchArgv reads the entry the way GLib's launcher does: the key file's
// string value, "%%" as "%", then the shell-like split of the Exec line.
std::vector<std::string> launchArgv(const fs::path& file) {
  std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> kf(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_file(kf.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return {"<unreadable>"};
  gchar* exec = g_key_file_get_string(kf.get(), "Desktop Entry", "Exec", nullptr);
  std::string line;
  for (const char* p = exec; p && *p; ++p) {
    line += *p;
    if (p[0] == '%' && p[1] == '%') ++p;
  }
  g_free(exec);
  gchar** argv = nullptr;
  std::vector<std::string> out;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) return {"<unparsable>"};
  for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
  g_strfreev(argv);
  return out;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = p ? ::pclose(p) : -1;
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

TEST(Autostart, ExecQuotingTable) {
  struct row {
    const char* program;
    const char* exec;
  };
  const std::vector<row> rows = {
      {"/opt/Zentu Delay/zentu_delay", R"("/opt/Zentu Delay/zentu_delay" --minimized)"},
      {R"(/opt/say "hi"/zentu_delay)", R"("/opt/say \\"hi\\"/zentu_delay" --minimized)"},
      {"/opt/$HOME/`x`/zentu_delay", R"("/opt/\\$HOME/\\`x\\`/zentu_delay" --minimized)"},
      {"/opt/100%/zentu_delay", R"("/opt/100%%/zentu_delay" --minimized)"},
      {R"(/opt/back\slash/zentu_delay)", R"("/opt/back\\\\slash/zentu_delay" --minimized)"},
  };
  TempDir tmp;
  for (const auto& r : rows) {
    EXPECT_EQ(ExecValue(r.program), r.exec);
    const fs::path file = tmp / "ZentuDelay.desktop";
    WriteFile(file, AutostartEntry(r.program));
    EXPECT_EQ(run("desktop-file-validate '" + file.string() + "' 2>&1"), "") << r.program;
    EXPECT_EQ(launchArgv(file), (std::vector<std::string>{r.program, "--minimized"})) << r.program;
    EXPECT_TRUE(GetAutostart(file));
  }
}

// The entry as the launchers of the desktops start it: GLib's (gio
// launch) and dex, for programs in folders whose names need escapes in an
// Exec line. Those are started through the link, the others directly.
TEST(Autostart, LaunchersStartTheProgram) {
  TempDir tmp;
  const fs::path record = tmp / "ran", entry = tmp / "autostart/ZentuDelay.desktop";
  const fs::path link = tmp / "share/ZentuDelay/zentu_delay";
  const struct {
    const char* folder;
    bool linked;
  } rows[] = {
      {"Zentu Delay", false}, {"ü é & (x)", false}, {"100%", true},       {"$HOME", true},
      {"say \"hi\"", true},   {"back\\slash", true}, {"tick`x`", true}, {"50% $off", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.folder);
    const fs::path program = tmp / r.folder / "zentu_delay";
    fs::create_directories(program.parent_path());
    WriteFile(program, "#!/bin/sh\nprintf '%s' \"$*\" > '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_EQ(SetAutostart(entry, true, program.string(), link), std::nullopt);
    EXPECT_EQ(ReadFile(entry), AutostartEntry(r.linked ? link.string() : program.string()));
    EXPECT_EQ(fs::is_symlink(link), r.linked);
    EXPECT_EQ(run("desktop-file-validate '" + entry.string() + "' 2>&1"), "");
    for (const char* launcher : {"gio launch", "dex"}) {
      fs::remove(record);
      const std::string out = run(std::string("timeout 20 ") + launcher + " '" + entry.string() + "' 2>&1");
      EXPECT_FALSE(out.starts_with("exit ")) << launcher << ": " << out;
      std::string ran;
      for (int i = 0; i < 500 && ran.empty(); ++i) {
        if (fs::exists(record)) ran = ReadFile(record);
        if (ran.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(ran, "--minimized") << launcher;
    }
  }
  // Off: the entry and the link go.
  ASSERT_EQ(SetAutostart(entry, false, (tmp / "100%/zentu_delay").string(), link), std::nullopt);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::is_symlink(link));
}

TEST(Autostart, EntryRecognition) {
  struct row {
    const char* text;
    bool on;
  };
  for (const auto& r : std::vector<row>{
           {"[Desktop Entry]\nExec=x\n", true},
           {"# made by hand\n\n[Desktop Entry]\r\nType=Application\r\nExec = x\r\n", true},
           {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
           {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
           {"[Desktop Entry]\nType=Application\n[Other]\nExec=x\n", false},
           {"[Other]\nExec=x\n", false},
           {"Exec=x\n[Desktop Entry]\nExec=x\n", false},
           {"[Desktop Entry]\nExec\n", false},
           {"", false},
           {"\x89PNG\r\n\x1a\n garbage", false},
       })
    EXPECT_EQ(IsAutostartEntry(r.text), r.on) << r.text;
}

TEST(Autostart, SetAndRemove) {
  TempDir tmp;
  const fs::path file = tmp / "config/autostart/ZentuDelay.desktop";
  EXPECT_FALSE(GetAutostart(file));
  // Off twice: both succeed.
  EXPECT_EQ(SetAutostart(file, false, "/p", std::nullopt), std::nullopt);
  EXPECT_EQ(SetAutostart(file, false, "/p", std::nullopt), std::nullopt);
  EXPECT_FALSE(GetAutostart(file));
  ASSERT_EQ(SetAutostart(file, true, "/p", std::nullopt), std::nullopt);
  EXPECT_TRUE(GetAutostart(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(SetAutostart(file, false, "/p", std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  WriteFile(file, "garbage");
  EXPECT_FALSE(GetAutostart(file));
  WriteFile(file, "[Desktop Entry]\nExec=x\n" + std::string(MaxAutostartBytes, '#'));
  EXPECT_FALSE(GetAutostart(file));

  // The autostart folder replaced by a file.
  const fs::path blocked = tmp / "blocked/autostart/ZentuDelay.desktop";
  fs::create_directories(tmp / "blocked");
  WriteFile(tmp / "blocked/autostart", "x");
  EXPECT_EQ(SetAutostart(blocked, true, "/p", std::nullopt).value_or(""), "Not a directory");
  EXPECT_EQ(SetAutostart(blocked, false, "/p", std::nullopt), std::nullopt);
  EXPECT_FALSE(GetAutostart(blocked));
}

TEST(Downloads, TheFolderFollowsUserDirs) {
  const struct {
    const char* text;
    std::optional<fs::path> want;
  } rows[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", fs::path("/home/u/Downloads")},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n",
       fs::path("/home/u/Pobrane")},
      {"XDG_DOWNLOAD_DIR=\"/srv/in coming\"", fs::path("/srv/in coming")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"", fs::path("/home/u/a \"b\"")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"", fs::path("/home/u/two")},
      {"XDG_DOWNLOAD_DIR=\"relative\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted", std::nullopt},
      {"XDG_DOWNLOAD_DIRECTORY=\"$HOME/x\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(UserDir(r.text, "XDG_DOWNLOAD_DIR", "/home/u"), r.want) << r.text;

  TempDir tmp;
  std::map<std::string, std::string> vars{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", (tmp / "cfg").string()}};
  const Getenv env = [&](const char* n) { return vars.contains(n) ? vars[n].c_str() : nullptr; };
  EXPECT_EQ(DownloadDir(env), fs::path("/home/u/Downloads"));  // no user-dirs.dirs
  fs::create_directories(tmp / "cfg");
  WriteFile(tmp / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Saved\"\n");
  EXPECT_EQ(DownloadDir(env), fs::path("/home/u/Saved"));
  // Turned off: xdg-user-dirs names the home folder itself.
  WriteFile(tmp / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(DownloadDir(env), fs::path("/home/u/Downloads"));
  vars.erase("HOME");
  EXPECT_EQ(DownloadDir(env), std::nullopt);
}

TEST(Downloads, NamesAreSafeAndNumbered) {
  const struct {
    std::string suggested, name;
  } rows[] = {
      {"support-bundle.zip", "support-bundle.zip"},
      {"../../.bashrc", "download"},
      {"logs/session 1.log", "session 1.log"},
      {"a\nb\x7f.txt", "a_b_.txt"},
      {"", "download"},
      {"..", "download"},
      {std::string(300, 'x') + ".log", std::string(MaxDownloadName - 4, 'x') + ".log"},
      {std::string(199, 'x') + "\xc3\xbc", std::string(199, 'x')},  // not half a character
      {std::string(300, '\xb5'), std::string(MaxDownloadName - 3, '\xb5')},  // no character at all
  };
  for (const auto& r : rows) EXPECT_EQ(DownloadName(r.suggested), r.name) << r.suggested;
  for (const auto& [name, n, want] : std::vector<std::tuple<std::string, unsigned, std::string>>{
           {"bundle.zip", 0, "bundle.zip"},
           {"bundle.zip", 1, "bundle (1).zip"},
           {"session.tar.gz", 2, "session.tar (2).gz"},
           {"README", 3, "README (3)"},
       })
    EXPECT_EQ(NumberedName(name, n), want);
}

TEST(Downloads, SavingNeverReplacesAFile) {
  TempDir tmp;
  const fs::path dir = tmp / "Downloads";
  auto part = [&](const std::string& body) {
    const fs::path p = tmp.path() / ("part-" + body);
    WriteFile(p, body);
    return p;
  };
  for (const auto& [body, name] : std::vector<std::pair<std::string, std::string>>{
           {"one", "bundle.zip"}, {"two", "bundle (1).zip"}, {"three", "bundle (2).zip"}}) {
    const auto saved = SaveDownload(part(body), dir, "bundle.zip");
    ASSERT_TRUE(std::holds_alternative<fs::path>(saved)) << std::get<std::string>(saved);
    EXPECT_EQ(std::get<fs::path>(saved), dir / name);
    EXPECT_FALSE(fs::exists(tmp.path() / ("part-" + body)));
  }
  EXPECT_EQ(ReadFile(dir / "bundle.zip"), "one");
  EXPECT_EQ(ReadFile(dir / "bundle (1).zip"), "two");
  EXPECT_EQ(ReadFile(dir / "bundle (2).zip"), "three");
  // A folder that cannot be made: the system's text, the part left for the
  // caller to remove.
  WriteFile(tmp / "file", "x");
  EXPECT_EQ(errorOf(SaveDownload(part("four"), tmp / "file/sub", "x.zip")), "Not a directory");
}

}  // namespace
}  // namespace lib
