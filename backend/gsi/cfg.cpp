// The cfg file that points a game at the backend, and the search for the
// game's cfg folder through Steam.
#include "common/inplace.h"
#include "gsi/gsi.h"
#include "gsi/vdf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>

namespace gsi {
namespace {

namespace fs = std::filesystem;

// MaxFileBytes bounds what is read of Steam's files and of a cfg file;
// Steam's own are far smaller.
constexpr std::uintmax_t MaxFileBytes = 32 << 20;

// readFile reads a whole regular file of at most MaxFileBytes.
bool readFile(const fs::path& p, std::string& out) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec || size > MaxFileBytes) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// sysError is a failed system call on path, worded "op path: reason".
Error sysError(int err, std::string_view op, const fs::path& path) {
  const std::error_code code(err, std::system_category());
  return Error(code, std::string(op) + " " + path.string() + ": " + code.message());
}

std::string configFile(std::string_view endpoint, std::string_view token, std::string_view lastData) {
  std::string s;
  s += "\"ZentuDelay\"\n{\n";
  s += "\t\"uri\"       \"" + std::string(endpoint) + "\"\n";
  s += "\t\"timeout\"   \"5.0\"\n";
  s += "\t\"buffer\"    \"0.1\"\n";
  s += "\t\"throttle\"  \"0.5\"\n";
  s += "\t\"heartbeat\" \"20.0\"\n";
  s += "\t\"auth\"\n\t{\n";
  s += "\t\t\"token\" \"" + std::string(token) + "\"\n";
  s += "\t}\n";
  s += "\t\"data\"\n\t{\n";
  s += "\t\t\"provider\"     \"1\"\n";
  s += "\t\t\"map\"          \"1\"\n";
  s += lastData;
  s += "\t}\n}\n";
  return s;
}

// writeFile replaces the content of path in place, owner read and write
// only: the file holds the game's token. A failed write leaves the old
// file as it was.
Error writeFile(const fs::path& path, std::string_view content) {
  const common::WriteError err = common::WriteInPlace(path, content, {.Mode = 0600, .SetMode = true});
  if (err) return Error(err.Code, err.Text(path));
  return {};
}

Error install(const std::string& folder, std::string_view content, std::string& path) {
  const fs::path dir(folder);
  std::error_code ec;
  if (!fs::exists(dir, ec) && dir.filename() == "gamestate_integration" && isDir(dir.parent_path())) {
    ::mkdir(dir.c_str(), 0755);  // a failure shows as the missing folder below
  }
  if (!isDir(dir)) return Error(ErrCfgDirNotFound, "game cfg folder not found: " + folder);
  const fs::path file = dir / CfgFileName;
  if (Error err = writeFile(file, content)) return err;
  path = file.string();
  return {};
}

// cfgDir finds the first of the libraries listing appid, then the others,
// then steam itself, that holds the folder sub.
Error cfgDir(const std::string& steam, std::string_view appid, std::initializer_list<const char*> sub,
             const std::error_code& notFound, std::string& out) {
  if (steam.empty()) return Error(ErrSteamNotFound);
  std::vector<std::string> candidates;
  std::string text;
  if (readFile(fs::path(steam) / "steamapps" / "libraryfolders.vdf", text))
    candidates = LibraryFoldersWithApp(text, appid);
  candidates.push_back(steam);
  for (const auto& lib : candidates) {
    fs::path dir(lib);
    for (const char* part : sub) dir /= part;
    if (isDir(dir)) {
      out = dir.string();
      return {};
    }
  }
  return Error(notFound);
}

}  // namespace

std::string ConfigFile(std::string_view endpoint, std::string_view token) {
  return configFile(endpoint, token, "\t\t\"round\"        \"1\"\n\t\t\"player_id\"    \"1\"\n");
}

std::string DotaConfigFile(std::string_view endpoint, std::string_view token) {
  return configFile(endpoint, token, "\t\t\"player\"       \"1\"\n");
}

Error Install(const std::string& folder, std::string_view endpoint, std::string_view token, std::string& path) {
  return install(folder, ConfigFile(endpoint, token), path);
}

Error InstallDota(const std::string& folder, std::string_view endpoint, std::string_view token, std::string& path) {
  return install(folder, DotaConfigFile(endpoint, token), path);
}

Error Uninstall(const std::string& folder) {
  const fs::path file = fs::path(folder) / CfgFileName;
  // ENOTDIR: the folder is a file, so no cfg file can be there either.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return sysError(errno, "remove", file);
}

bool Installed(const std::string& folder, std::string_view endpoint) {
  std::string text;
  if (!readFile(fs::path(folder) / CfgFileName, text)) return false;
  return text.find("\"" + std::string(endpoint) + "\"") != std::string::npos;
}

std::string SteamPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  std::string text;
  if (!readFile(fs::path(home) / ".steam" / "registry.vdf", text)) return {};
  return steamPathIn(text);
}

Error CS2CfgDir(const std::string& steam, std::string& out) {
  return cfgDir(steam, "730", {"steamapps", "common", "Counter-Strike Global Offensive", "game", "csgo", "cfg"},
                ErrCS2NotFound, out);
}

Error DotaCfgDir(const std::string& steam, std::string& out) {
  if (Error err = cfgDir(steam, "570", {"steamapps", "common", "dota 2 beta", "game", "dota", "cfg"}, ErrDotaNotFound,
                         out))
    return err;
  out = (fs::path(out) / "gamestate_integration").string();
  return {};
}

}  // namespace gsi
