// A Steam installation made by a test under a folder that stands in for the
// home folder: Steam's registry mirror naming the Steam folder, and a
// library list with two libraries, CS2 (730) and Dota 2 (570) listed only
// in the second, both games' cfg folders present in both.
//
//   common::testing::TempDir home("zd-steam");
//   gsi::testing::FakeSteam steam(home.path());
//   gsi::testing::Home h(home.path());  // HOME for the test's life
//   gsi::SteamPath();                    // == steam.steam
#pragma once

#include "common/testing/files.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace gsi::testing {

namespace fs = std::filesystem;

inline fs::path CS2Cfg(const fs::path& library) {
  return library / "steamapps" / "common" / "Counter-Strike Global Offensive" / "game" / "csgo" / "cfg";
}
inline fs::path DotaCfg(const fs::path& library) {
  return library / "steamapps" / "common" / "dota 2 beta" / "game" / "dota" / "cfg";
}

struct FakeSteam {
  fs::path steam;   // the Steam folder, the first library
  fs::path second;  // the library that lists both games

  explicit FakeSteam(const fs::path& home) : steam(home / "Steam"), second(home / "games") {
    fs::create_directories(home / ".steam");
    common::testing::WriteFile(home / ".steam" / "registry.vdf",
                               "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
                               "\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"language\"\t\t\"english\"\n"
                               "\t\t\t\t\t\"SteamPath\"\t\t\"" +
                                   steam.string() + "\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n");
    for (const auto& lib : {steam, second}) {
      fs::create_directories(CS2Cfg(lib));
      fs::create_directories(DotaCfg(lib));
    }
    common::testing::WriteFile(steam / "steamapps" / "libraryfolders.vdf",
                               "\"libraryfolders\"\n{\n"
                               "\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n"
                               "\t\t\"label\"\t\t\"\"\n\t\t\"totalsize\"\t\t\"0\"\n"
                               "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"412562993\"\n\t\t}\n\t}\n"
                               "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + second.string() + "\"\n"
                               "\t\t\"label\"\t\t\"games\"\n"
                               "\t\t\"apps\"\n\t\t{\n\t\t\t\"570\"\t\t\"38002351\"\n\t\t\t\"730\"\t\t\"36152811\"\n\t\t}\n"
                               "\t}\n}\n");
  }
};

// Home points HOME at a folder until it goes. Set it before starting
// threads that read the environment.
class Home {
 public:
  explicit Home(const fs::path& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Home() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace gsi::testing
