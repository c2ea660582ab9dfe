// Package sysinfo answers the few questions the backend asks about
// processes: who listens on a TCP port (to explain a taken RTMP port), a
// readable name for well-known port holders, whether a program with one of
// several executable names runs (OBS, the games), whether a process id is
// still alive (the parent watch), and raising the backend's own priority.
//
//   if (auto owner = sysinfo::FindPortOwner(1935)) {
//     log("port held by " + sysinfo::FriendlyName(owner->Process));
//   }
//
// Every call is a plain function without state, safe on any thread. Nothing
// fails but RaisePriority: a table or process that cannot be read gives
// "not found", an empty name or false.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sysinfo {

struct PortOwner {
  int PID = 0;
  std::string Process;  // base name of its executable; empty when unreadable
  bool Self = false;    // the listener is this process
};
nlohmann::ordered_json ToJson(const PortOwner& o);

// FindPortOwner finds the process listening on a TCP port, IPv4 first.
std::optional<PortOwner> FindPortOwner(std::uint16_t port);

// FriendlyName gives the display name of a well-known port holder, or the
// name unchanged.
std::string FriendlyName(std::string_view process);

// RaisePriority raises every thread of this process above normal priority.
std::error_code RaisePriority();

// ProcessRunning tells whether a process with one of the executable names
// runs, ignoring case; a name "X.exe" also matches a process named "X".
bool ProcessRunning(const std::vector<std::string>& names);

// ProcessAlive tells whether the process exists and has not ended; a
// zombie counts as ended.
bool ProcessAlive(int pid);

}  // namespace sysinfo
