#include "lib/desktop.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace lib {
namespace fs = std::filesystem;

std::variant<fs::path, std::string> FolderFor(std::string_view kind, const std::optional<std::string>& path,
                                              const fs::path& dataDir) {
  fs::path dir;
  if (kind == "logs") {
    dir = dataDir / "logs";
  } else if (kind == "data") {
    dir = dataDir;
  } else if (kind == "path") {
    if (!path) return std::string("missing path");
    // mkdir("") fails so; absolute("") would be the working folder.
    if (path->empty()) return std::string(std::strerror(ENOENT));
    dir = *path;
  } else {
    return std::string("unknown folder");
  }
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return ec.message();
  return abs;
}

std::optional<std::string> MakeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  // An existing file of that name is no folder.
  if (!fs::is_directory(dir, ec)) return std::string(std::strerror(ENOTDIR));
  return std::nullopt;
}

namespace {

// xdgDir is the folder of an XDG variable when it is absolute, else
// HOME/fallback; none without HOME.
std::optional<fs::path> xdgDir(const Getenv& getenv, const char* var, const char* fallback) {
  const char* dir = getenv(var);
  if (dir && *dir && fs::path(dir).is_absolute()) return fs::path(dir);
  const char* home = getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / fallback;
}

// validUTF8 also refuses overlong forms, surrogates and values past U+10FFFF.
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 2) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<fs::path> AutostartFile(const Getenv& getenv) {
  auto base = xdgDir(getenv, "XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / "autostart" / "ZentuDelay.desktop";
}

std::optional<fs::path> AutostartLink(const Getenv& getenv) {
  auto base = xdgDir(getenv, "XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / "ZentuDelay" / "zentu_delay";
}

bool PlainForLaunchers(std::string_view path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::string_view("\"`$\\%").find(c) != std::string_view::npos)
      return false;
  return validUTF8(path);
}

std::string ExecValue(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --minimized";
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string AutostartEntry(std::string_view program) {
  return "[Desktop Entry]\nType=Application\nName=ZentuDelay\nExec=" + ExecValue(program) + "\n";
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsAutostartEntry(std::string_view text) {
  bool inEntry = false, exec = false, hidden = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (inEntry) break;  // the entry's group ended
      if (line != "[Desktop Entry]") return false;
      inEntry = true;
      continue;
    }
    if (!inEntry) return false;  // a key before any group
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Exec") exec = true;
    if (key == "Hidden") hidden = value == "true";
  }
  return inEntry && exec && !hidden;
}

bool GetAutostart(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text(MaxAutostartBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > MaxAutostartBytes) return false;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return IsAutostartEntry(text);
}

namespace {

std::string errnoText() { return std::strerror(errno); }

// writeAtomically replaces file with text through a temporary file beside
// it, synced before the rename.
std::optional<std::string> writeAtomically(const fs::path& file, const std::string& text) {
  const fs::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoText();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = errnoText();
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    auto err = errnoText();
    ::unlink(tmp.c_str());
    return err;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// removeLink removes link when it is a symbolic link (a file of that name
// that is something else is not ours).
void removeLink(const std::optional<fs::path>& link) {
  std::error_code ec;
  if (link && fs::is_symlink(fs::symlink_status(*link, ec))) fs::remove(*link, ec);
}

// makeLink points link at target, replacing a link there at once.
std::optional<std::string> makeLink(const fs::path& link, std::string_view target) {
  if (auto err = MakeFolder(link.parent_path())) return err;
  const fs::path tmp = link.string() + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(std::string(target).c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
    auto err = errnoText();
    ::unlink(tmp.c_str());
    return err;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SetAutostart(const fs::path& file, bool enabled, std::string_view program,
                                        const std::optional<fs::path>& link) {
  if (!enabled) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return errnoText();
    removeLink(link);
    return std::nullopt;
  }
  std::string exec(program);
  if (!PlainForLaunchers(program) && link && PlainForLaunchers(link->string())) {
    if (auto err = makeLink(*link, program)) return err;
    exec = link->string();
  }
  if (auto err = MakeFolder(file.parent_path())) return err;
  if (auto err = writeAtomically(file, AutostartEntry(exec))) return err;
  if (exec == program) removeLink(link);
  return std::nullopt;
}

std::optional<fs::path> UserDir(std::string_view text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with(key) || line.substr(key.size()).find('=') != 0) continue;
    std::string_view v = trim(line.substr(key.size() + 1));
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value += v[i];
    }
    if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/'))
      found = (home / value.substr(std::min<std::size_t>(value.size(), 6))).lexically_normal();
    else if (value.starts_with('/'))
      found = fs::path(value).lexically_normal();
  }
  return found;
}

std::optional<fs::path> DownloadDir(const Getenv& getenv) {
  const char* home = getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const fs::path h = fs::path(home).lexically_normal();
  if (auto config = xdgDir(getenv, "XDG_CONFIG_HOME", ".config")) {
    std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
    std::string text(64 * 1024, '\0');  // the file xdg-user-dirs writes is ~600 bytes
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // xdg-user-dirs writes the home folder itself for a folder turned off.
    auto dir = UserDir(text, "XDG_DOWNLOAD_DIR", h);
    if (dir && *dir != h && dir->lexically_relative(h) != ".") return dir;
  }
  return h / "Downloads";
}

std::string DownloadName(std::string_view suggested) {
  if (const auto slash = suggested.find_last_of('/'); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) name += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c;
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return "download";
  if (name.size() <= MaxDownloadName) return name;
  const auto dot = name.find_last_of('.');
  const std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
  std::size_t keep = MaxDownloadName - ext.size();
  // Back to a character's start: at most three bytes in UTF-8.
  for (int k = 0; k < 3 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80; ++k) --keep;
  return name.substr(0, keep) + ext;
}

std::string NumberedName(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = name.find_last_of('.');
  const auto cut = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, cut)) + " (" + std::to_string(n) + ")" + std::string(name.substr(cut));
}

std::variant<fs::path, std::string> SaveDownload(const fs::path& from, const fs::path& dir, std::string_view name) {
  if (auto err = MakeFolder(dir)) return std::move(*err);
  for (unsigned n = 0; n < 10'000; ++n) {
    const fs::path to = dir / NumberedName(name, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return errnoText();
    // A file system without RENAME_NOREPLACE: a new link fails alike on a
    // taken name.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return to;
    }
    if (errno != EEXIST) return errnoText();
  }
  return std::string(std::strerror(EEXIST));
}

}  // namespace lib
