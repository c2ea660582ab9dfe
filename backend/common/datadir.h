// The data folder that the backend and the desktop shell share: settings
// (config.json) and logs. Both programs find it by the same rule, so a
// backend started by hand uses the desktop app's settings.
//
//   std::string dir = common::DefaultDataDir([](const char* n) { return std::getenv(n); });
#pragma once

#include <functional>
#include <string>

namespace common {

// Getenv looks up an environment variable; nullptr when unset.
using Getenv = std::function<const char*(const char*)>;

// DefaultDataDir: $APPDATA/ZentuDelay when APPDATA is set and not empty;
// else $XDG_CONFIG_HOME/ZentuDelay (an absolute path), or
// $HOME/.config/ZentuDelay; else ZentuDelay under the working folder.
std::string DefaultDataDir(const Getenv& getenv);

}  // namespace common
