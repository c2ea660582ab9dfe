#include "common/datadir.h"

namespace common {

std::string DefaultDataDir(const Getenv& getenv) {
  auto value = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v ? v : "";
  };
  const std::string folder = "ZentuDelay";
  if (auto v = value("APPDATA"); !v.empty()) return v + "/" + folder;
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (auto v = value("XDG_CONFIG_HOME"); !v.empty() && v.front() == '/') return v + "/" + folder;
  if (auto v = value("HOME"); !v.empty()) return v + "/.config/" + folder;
  return folder;
}

}  // namespace common
