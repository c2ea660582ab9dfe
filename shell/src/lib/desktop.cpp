#include "lib/desktop.h"

#include <fcntl.h>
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

std::optional<fs::path> AutostartFile(const Getenv& getenv) {
  const char* config = getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config && *config && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = getenv("HOME");
    if (!home || !*home) return std::nullopt;
    base = fs::path(home) / ".config";
  }
  return base / "autostart" / "ZentuDelay.desktop";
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

std::optional<std::string> SetAutostart(const fs::path& file, bool enabled, std::string_view program) {
  if (!enabled) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return errnoText();
  }
  if (auto err = MakeFolder(file.parent_path())) return err;
  return writeAtomically(file, AutostartEntry(program));
}

}  // namespace lib
