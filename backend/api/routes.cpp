// The control API's route table. Handlers that have not landed yet answer
// 501 {"error":"not_implemented"}.
#include "api/router.h"
#include "api/static.h"

namespace api {
namespace {

// GameBodyLimit bounds a game's state post.
constexpr std::size_t GameBodyLimit = 256 * 1024;

}  // namespace

void routes(Router& r, std::shared_ptr<const web::Tree> web) {
  const std::size_t json = DefaultBodyLimit;
  // Control: state, system, settings, delay, overlay, stream.
  r.Add("GET", "/api/v1/state", notImplemented);
  r.Add("GET", "/api/v1/system", notImplemented);
  r.Add("GET", "/api/v1/config", notImplemented);
  r.Add("PATCH", "/api/v1/config", notImplemented, json);
  r.Add("POST", "/api/v1/config/reset", notImplemented, json);
  r.Add("POST", "/api/v1/delay", notImplemented, json);
  r.Add("POST", "/api/v1/overlay", notImplemented, json);
  r.Add("POST", "/api/v1/clip", notImplemented, json);
  r.Add("POST", "/api/v1/recovery/cancel", notImplemented);
  r.Add("POST", "/api/v1/stream/cut", notImplemented);
  r.Add("POST", "/api/v1/stream/resume", notImplemented);
  r.Add("POST", "/api/v1/ingest/retry", notImplemented);
  // Platforms, logs, support bundle, games, OBS.
  r.Add("GET", "/api/v1/platforms", notImplemented);
  r.Add("GET", "/api/v1/twitch/ingests", notImplemented);
  r.Add("GET", "/api/v1/logs", notImplemented);
  r.Add("GET", "/api/v1/logs/{name}", notImplemented);
  r.Add("GET", "/api/v1/support-bundle", notImplemented);
  r.Add("GET", "/api/v1/cs2", notImplemented);
  r.Add("POST", "/api/v1/cs2/install", notImplemented);
  r.Add("POST", "/api/v1/cs2/uninstall", notImplemented);
  r.Add("GET", "/api/v1/games/{game}", notImplemented);
  r.Add("POST", "/api/v1/games/{game}/install", notImplemented);
  r.Add("POST", "/api/v1/games/{game}/uninstall", notImplemented);
  r.Add("POST", "/api/v1/gsi/{game}", notImplemented, GameBodyLimit);
  r.Add("GET", "/api/v1/obs", notImplemented);
  r.Add("POST", "/api/v1/obs/apply", notImplemented, json);
  r.Add("POST", "/api/v1/obs/revert", notImplemented);
  r.Add("POST", "/api/v1/obs/enable-websocket", notImplemented);
  // Quick and legacy routes, live socket.
  r.Add("GET", "/api/v1/quick/{action}", notImplemented);
  r.Add("GET", "/api/v1/live", notImplemented);
  r.Add("GET", "/api/status", notImplemented);
  r.Add("POST", "/api/delay/toggle", notImplemented);
  r.Add("POST", "/api/delay/on", notImplemented);
  r.Add("POST", "/api/delay/off", notImplemented);
  r.Add("POST", "/api/delay/set", notImplemented, json);
  // Web UI and overlay hosting.
  if (web) staticRoutes(r, std::move(web));
}

}  // namespace api
