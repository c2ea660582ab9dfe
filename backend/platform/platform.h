// Package platform is what the backend knows about the destination
// platforms: their presets (display name, default ingest server, whether
// the user must enter a server), publish URLs (JoinKey) and their printable
// form with the stream key hidden (Redact, Host), the stream-settings check
// that compares an ingest session's statistics with a platform's limits,
// and Twitch's regional ingest servers with a connect-time probe.
//
//   const std::optional<platform::Preset> p = platform::Find(route.platform);
//   std::string url = platform::JoinKey(server.empty() ? p->DefaultServer : server, key);
//   log("publishing to " + platform::Redact(url));           // rtmp://host/app/***
//   std::vector<platform::Issue> issues = platform::Check("kick", analyzer.Snapshot(now));
//   auto ingests = co_await platform::TwitchIngests();        // cached 12 h, never empty
//   ingests = co_await platform::ProbeTwitchIngests(std::move(ingests));
//
// The default ingest hosts and the Twitch hosts are settings of the build
// (ZD_*_HOST cache variables). Everything except the two Twitch operations
// is a pure function. The Twitch operations run on Asio coroutines and end
// early when the awaiting coroutine is cancelled (its per-operation
// cancellation is the caller's context); they report no errors: a failed
// fetch gives the built-in list, a failed connect an unmeasured entry.
#pragma once

#include "media/analyzer.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct Preset {
  std::string ID;
  std::string Name;
  std::string DefaultServer;  // empty when the platform has none
  std::string ServerHint;     // equal to ID
  bool NeedsServer = false;
  bool operator==(const Preset&) const = default;
};

// TwitchGlobalIngest is Twitch's global ingest (rtmp, application "/app").
extern const std::string_view TwitchGlobalIngest;

// Presets lists twitch, youtube, kick, tiktok, facebook, restream, custom.
const std::vector<Preset>& Presets();
std::optional<Preset> Find(std::string_view id);

// Host is the URL's host with ":port" when it names one; "" when url is
// not a URL.
std::string Host(std::string_view url);
// JoinKey appends the stream key to the (trimmed) server URL with one "/".
std::string JoinKey(std::string_view server, std::string_view key);
// Redact prints a URL without user information, fragment, query values and
// everything after the first path segment (the key, even one holding "/"):
// "rtmp://h/app/***?***"; "<invalid url>" when url is not a URL.
std::string Redact(std::string_view url);

enum class Severity { Error, Warn, Info };
std::string_view SeverityName(Severity s);  // "error", "warn", "info"

// Param is a finding's number or text.
using Param = std::variant<std::int64_t, double, std::string>;

// Issue is one stream-settings finding.
struct Issue {
  std::string Code;
  platform::Severity Severity = Severity::Error;
  std::map<std::string, Param> Params;  // keys sorted; left out of the JSON when empty
  bool operator==(const Issue&) const = default;
};

// Check judges one ingest session's statistics for a platform; empty when
// nothing is found or less than 4 s were observed.
std::vector<Issue> Check(std::string_view platformID, const media::Snapshot& s);

struct TwitchIngest {
  std::string ID;
  std::string Name;
  std::string Server;      // RTMP URL without stream key
  std::int64_t RTTMs = 0;  // connect time in ms; 0: not measured (left out of the JSON)
  bool operator==(const TwitchIngest&) const = default;
};

// TwitchIngests returns Twitch's ingest list, fetched at most every 12 h;
// the built-in list of 12 servers when the fetch fails. Concurrent callers
// share one fetch.
boost::asio::awaitable<std::vector<TwitchIngest>> TwitchIngests();
// ProbeTwitchIngests measures the TCP connect time to every server at once
// and sorts the list: measured entries by time, then the others, each in
// list order.
boost::asio::awaitable<std::vector<TwitchIngest>> ProbeTwitchIngests(std::vector<TwitchIngest> list);

nlohmann::ordered_json ToJSON(const Preset& p);
nlohmann::ordered_json ToJSON(const Issue& i);
nlohmann::ordered_json ToJSON(const TwitchIngest& t);

}  // namespace platform
