// The cfg files and the search for the games' cfg folders, on folders the
// tests make.
#include "common/testing/files.h"
#include "gsi/gsi.h"
#include "gsi/testing/steam.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace gsi {
namespace {

namespace fs = std::filesystem;
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

std::string golden(const char* name) { return ReadFile(std::string(ZD_GSI_TESTDATA) + "/" + name); }

unsigned mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(ConfigFile, Golden) {
  const std::string cs2 = ConfigFile("http://127.0.0.1:3333/api/v1/gsi/cs2", "abc");
  EXPECT_EQ(cs2, golden("cs2.cfg"));
  EXPECT_EQ(std::count(cs2.begin(), cs2.end(), '\n'), 19);
  const std::string dota = DotaConfigFile("http://127.0.0.1:3333/api/v1/gsi/dota2", "abc");
  EXPECT_EQ(dota, golden("dota2.cfg"));
  EXPECT_EQ(std::count(dota.begin(), dota.end(), '\n'), 18);
  // Endpoint and token go in as given.
  EXPECT_NE(ConfigFile("a\"b", "c\\d").find("\t\"uri\"       \"a\"b\"\n\t\"timeout\""), std::string::npos);
  EXPECT_NE(ConfigFile("a\"b", "c\\d").find("\t\t\"token\" \"c\\d\"\n"), std::string::npos);
}

TEST(Install, WritesInstalledUninstalls) {
  TempDir dir("zd-gsi");
  const std::string cfg = dir.path().string();
  const std::string endpoint = "http://127.0.0.1:3333/api/v1/gsi/cs2";
  std::string path;
  ASSERT_FALSE(Install(cfg, endpoint, "abc", path));
  EXPECT_EQ(path, (dir.path() / "gamestate_integration_zentudelay.cfg").string());
  EXPECT_EQ(ReadFile(path), ConfigFile(endpoint, "abc"));
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_TRUE(Installed(cfg, endpoint));
  EXPECT_FALSE(Installed(cfg, "http://127.0.0.1:3334/api/v1/gsi/cs2"));  // another port
  EXPECT_FALSE(Installed(cfg, "http://127.0.0.1:3333/api/v1/gsi"));       // the quotes count

  // An earlier file, however open, is replaced in place and closed to others.
  WriteFile(path, std::string(4096, 'x'));
  ::chmod(path.c_str(), 0644);
  const ino_t ino = inode(path);
  ASSERT_FALSE(Install(cfg, endpoint, "def", path));
  EXPECT_EQ(ReadFile(path), ConfigFile(endpoint, "def"));
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(inode(path), ino);
  // A write that fails keeps the file whole.
  {
    common::testing::FileSizeLimit limit(512);
    Error err = Install(cfg, endpoint, std::string(1000, 't'), path);
    EXPECT_EQ(err.Code(), std::error_code(EFBIG, std::system_category())) << err.Message();
  }
  EXPECT_EQ(ReadFile(path), ConfigFile(endpoint, "def"));

  EXPECT_FALSE(Uninstall(cfg));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(Installed(cfg, endpoint));
  EXPECT_FALSE(Uninstall(cfg));  // already gone
  EXPECT_FALSE(Uninstall((dir.path() / "missing").string()));
}

TEST(Install, DotaCreatesItsFolderUnderAnExistingCfgFolder) {
  TempDir dir("zd-gsi");
  const fs::path gsiDir = dir.path() / "cfg" / "gamestate_integration";
  fs::create_directories(dir.path() / "cfg");
  std::string path;
  ASSERT_FALSE(InstallDota(gsiDir.string(), "http://e/dota2", "t", path));
  EXPECT_EQ(mode(gsiDir), 0755u & ~[] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return static_cast<unsigned>(m);
  }());
  EXPECT_EQ(ReadFile(path), DotaConfigFile("http://e/dota2", "t"));
  EXPECT_TRUE(Installed(gsiDir.string(), "http://e/dota2"));
}

TEST(Install, Refusals) {
  TempDir dir("zd-gsi");
  const fs::path root = dir.path();
  struct Row {
    const char* what;
    fs::path folder;
    std::function<void()> setup;
    std::string message;  // "" for a system error
  };
  const Row rows[] = {
      {"missing folder", root / "nope" / "cfg", nullptr, "game cfg folder not found: " + (root / "nope/cfg").string()},
      {"folder named gamestate_integration without its parent", root / "nope" / "gamestate_integration", nullptr,
       "game cfg folder not found: " + (root / "nope/gamestate_integration").string()},
      {"any other missing last element is not created", root / "other", nullptr,
       "game cfg folder not found: " + (root / "other").string()},
      {"gamestate_integration is a file", root / "a" / "gamestate_integration",
       [&] {
         fs::create_directories(root / "a");
         WriteFile(root / "a" / "gamestate_integration", "x");
       },
       "game cfg folder not found: " + (root / "a/gamestate_integration").string()},
      {"the cfg file's name taken by a folder", root / "b",
       [&] { fs::create_directories(root / "b" / "gamestate_integration_zentudelay.cfg"); }, ""},
  };
  for (const auto& row : rows) {
    if (row.setup) row.setup();
    std::string path = "unchanged";
    Error err = InstallDota(row.folder.string(), "http://e", "t", path);
    ASSERT_TRUE(err) << row.what;
    EXPECT_EQ(path, "unchanged") << row.what;
    if (row.message.empty()) {
      EXPECT_EQ(err.Code(), std::error_code(EISDIR, std::system_category())) << row.what;
      EXPECT_EQ(err.Message(),
                "open " + (row.folder / "gamestate_integration_zentudelay.cfg").string() + ": Is a directory");
    } else {
      EXPECT_TRUE(err.Is(ErrCfgDirNotFound)) << row.what;
      EXPECT_EQ(err.Message(), row.message) << row.what;
    }
  }
  // Nothing else was written.
  EXPECT_FALSE(fs::exists(root / "nope"));
  EXPECT_FALSE(fs::exists(root / "other"));
  EXPECT_TRUE(fs::is_regular_file(root / "a" / "gamestate_integration"));

  // A folder where the file belongs is not removed either.
  Error err = Uninstall((root / "b").string());
  EXPECT_EQ(err.Code(), std::error_code(EISDIR, std::system_category()));
  EXPECT_TRUE(fs::is_directory(root / "b" / "gamestate_integration_zentudelay.cfg"));
  // No cfg file can be under a file.
  EXPECT_FALSE(Uninstall((root / "a" / "gamestate_integration").string()));
}

TEST(Steam, FoldersOfAFakeInstallation) {
  TempDir home("zd-gsi-home");
  testing::FakeSteam steam(home.path());
  testing::Home h(home.path());
  EXPECT_EQ(SteamPath(), steam.steam.string());

  std::string dir;
  ASSERT_FALSE(CS2CfgDir(steam.steam.string(), dir));
  EXPECT_EQ(dir, testing::CS2Cfg(steam.second).string());
  ASSERT_FALSE(DotaCfgDir(steam.steam.string(), dir));
  EXPECT_EQ(dir, (testing::DotaCfg(steam.second) / "gamestate_integration").string());

  // The listing library goes first, then the others, then the Steam folder.
  fs::remove_all(testing::CS2Cfg(steam.second));
  ASSERT_FALSE(CS2CfgDir(steam.steam.string(), dir));
  EXPECT_EQ(dir, testing::CS2Cfg(steam.steam).string());

  // Without a library list only the Steam folder is searched.
  fs::remove(steam.steam / "steamapps" / "libraryfolders.vdf");
  ASSERT_FALSE(DotaCfgDir(steam.steam.string(), dir));
  EXPECT_EQ(dir, (testing::DotaCfg(steam.steam) / "gamestate_integration").string());
  fs::remove_all(testing::CS2Cfg(steam.steam));
  fs::remove_all(testing::DotaCfg(steam.steam));
  dir = "unchanged";
  Error err = CS2CfgDir(steam.steam.string(), dir);
  EXPECT_TRUE(err.Is(ErrCS2NotFound));
  EXPECT_EQ(err.Message(), "Counter-Strike 2 not found in any Steam library");
  err = DotaCfgDir(steam.steam.string(), dir);
  EXPECT_TRUE(err.Is(ErrDotaNotFound));
  EXPECT_EQ(err.Message(), "Dota 2 not found in any Steam library");
  EXPECT_EQ(dir, "unchanged");
  err = CS2CfgDir("", dir);
  EXPECT_TRUE(err.Is(ErrSteamNotFound));
  EXPECT_EQ(err.Message(), "Steam not found");
}

TEST(Steam, PathMissing) {
  TempDir home("zd-gsi-home");
  fs::create_directories(home.path() / ".steam");
  const fs::path registry = home.path() / ".steam" / "registry.vdf";
  {
    testing::Home h(home.path());
    EXPECT_EQ(SteamPath(), "");  // no file
    WriteFile(registry, "");
    EXPECT_EQ(SteamPath(), "");  // empty
    WriteFile(registry, R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "language" "english" } } } } })");
    EXPECT_EQ(SteamPath(), "");  // no value
    fs::remove(registry);
    fs::create_directories(registry);
    EXPECT_EQ(SteamPath(), "");  // a folder
  }
  {
    testing::Home h("");
    EXPECT_EQ(SteamPath(), "");
  }
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::unsetenv("HOME");
  EXPECT_EQ(SteamPath(), "");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace gsi
