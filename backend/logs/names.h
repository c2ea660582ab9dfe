// Helpers of the hub, apart so that tests and the fuzz target reach them.
#pragma once

#include "logs/logs.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace logs {

// sessionName is "session-YYYYMMDD-HHMMSS-<route>.log" for a session
// started at now (local time); the route id is lower-cased and everything
// but a-z, 0-9 and "-" is removed.
std::string sessionName(std::string_view routeID, Clock::time_point now);

// validName reports whether name is "app.log", "app.previous.log" or a
// session-log name: the whole name must be
// (session-[0-9]{8}-[0-9]{6}-[a-z0-9-]*|app|app\.previous)\.log.
bool validName(std::string_view name);

// redact replaces every occurrence of each secret by "***"; occurrences
// that overlap are replaced together.
std::string redact(std::string_view line, const std::vector<std::string>& secrets);

// writeAll writes data to fd, resuming after short writes and signals, and
// returns how many bytes got written (fewer only on a failure).
std::size_t writeAll(int fd, std::string_view data);

// localTime splits t (whole seconds) into local calendar fields.
std::tm localTime(std::time_t t);

}  // namespace logs
