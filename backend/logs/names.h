// Helpers of the hub, apart so that tests and the fuzz target reach them.
#pragma once

#include "logs/logs.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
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

// secretSet holds the texts to hide in log lines: at most MaxSecrets, the
// one added (or added again) longest ago leaving first. Finding them in a
// line looks at each place in it for the secrets that start with the same
// 4 or 8 bytes, so a line costs the same however many secrets there are.
class secretSet {
 public:
  // add ignores texts under MinSecret bytes.
  void add(std::string_view text);
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  // redact replaces every occurrence of each secret by "***"; occurrences
  // that overlap are replaced together.
  std::string redact(std::string_view line) const;

 private:
  using list = std::list<std::string>;
  static std::uint64_t head(std::string_view s, std::size_t n);
  void remove(list::iterator it);

  list order_;  // oldest first; its strings do not move
  std::unordered_map<std::string_view, list::iterator> index_;
  // By their first 8 bytes, and the shorter ones by their first 4.
  std::unordered_map<std::uint64_t, std::vector<const std::string*>> long_, short_;
};

// cleanLine is line (ended by a line break or not) as Clean makes it with
// LineLimit, ended by one line break.
std::string cleanLine(std::string line);

// writeAll writes data to fd, resuming after short writes and signals, and
// returns how many bytes got written (fewer only on a failure).
std::size_t writeAll(int fd, std::string_view data);

// localTime splits t (whole seconds) into local calendar fields.
std::tm localTime(std::time_t t);

}  // namespace logs
