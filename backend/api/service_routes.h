// The service routes (destination platforms, Twitch's ingest servers, the
// log files, the support bundle, cancelling a recovery), the token-protected
// quick routes for stream decks and the legacy routes of the older, simpler
// interface. serviceRoutes adds them all to the route table:
//
//   auto env = std::make_shared<const ControlEnv>(ControlEnv{opts, connections, cpus});
//   serviceRoutes(r, env);
//
// The quick routes act as hotkeys do (source "hotkey"), the legacy routes as
// the user's own actions (source "user"). A quick route's address carries
// the API token; nothing here logs a request's target or query.
#pragma once

#include "api/control_routes.h"
#include "api/router.h"
#include "config/config.h"

#include <chrono>
#include <string>
#include <string_view>

namespace core {
struct State;
}

namespace api {

// TwitchIngestLimit bounds GET /api/v1/twitch/ingests, fetch and probe
// together.
inline constexpr std::chrono::seconds TwitchIngestLimit{12};

// Redacted stands for every secret in the support bundle.
inline constexpr std::string_view Redacted = "<redacted>";

void serviceRoutes(Router& r, const EnvPtr& env);

Handler handlePlatforms();
Handler handleTwitchIngests(EnvPtr env);
Handler handleLogs(EnvPtr env);
Handler handleLogFile(EnvPtr env);
Handler handleSupportBundle(EnvPtr env);
Handler handleRecoveryCancel(EnvPtr env);

Handler handleQuick(EnvPtr env);
Handler handleLegacyStatus(EnvPtr env);
Handler handleLegacyToggle(EnvPtr env);
Handler handleLegacyOn(EnvPtr env);
Handler handleLegacyOff(EnvPtr env);
Handler handleLegacySet(EnvPtr env);

// quickSeconds reads the seconds of a quick address: leading blanks, an
// optional sign, then decimal digits; the rest is ignored. No digits read
// as 0; values beyond int saturate (so they stay out of every valid range).
int quickSeconds(std::string_view value);

// legacyStatus is the status record of the legacy routes, built from s.
nlohmann::ordered_json legacyStatus(const core::State& s);

// bundleConfig is cfg as the support bundle holds it: the API token, the
// games' tokens and the OBS password (set or not) replaced by Redacted, the
// OBS backup removed.
nlohmann::ordered_json bundleConfig(config::Config cfg);

// bundleName is "zentudelay-support-YYYYMMDD-HHMMSS.zip" in local time.
std::string bundleName(std::chrono::system_clock::time_point t);

}  // namespace api
