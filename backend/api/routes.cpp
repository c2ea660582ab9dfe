// The control API's route table.
#include "api/api.h"
#include "api/control_routes.h"
#include "api/games.h"
#include "api/live.h"
#include "api/obs_routes.h"
#include "api/service_routes.h"
#include "api/static.h"

#include <thread>

namespace api {
namespace {

// GameBodyLimit bounds a game's state post.
constexpr std::size_t GameBodyLimit = 256 * 1024;

}  // namespace

void routes(Router& r, const Options& o, core::Tasks connections) {
  const std::size_t json = DefaultBodyLimit;
  const unsigned cpus = std::thread::hardware_concurrency();
  const EnvPtr env =
      std::make_shared<const ControlEnv>(ControlEnv{o, std::move(connections), cpus > 0 ? static_cast<int>(cpus) : 1});
  // Control: state, system, settings, delay, overlay, stream.
  r.Add("GET", "/api/v1/state", handleState(env));
  r.Add("GET", "/api/v1/system", handleSystem(env));
  r.Add("GET", "/api/v1/config", handleGetConfig(env));
  r.Add("PATCH", "/api/v1/config", handlePatchConfig(env), json);
  r.Add("POST", "/api/v1/config/reset", handleResetConfig(env), json);
  r.Add("POST", "/api/v1/delay", handleDelay(env), json);
  r.Add("POST", "/api/v1/overlay", handleOverlay(env), json);
  r.Add("POST", "/api/v1/clip", handleClip(env), json);
  r.Add("POST", "/api/v1/stream/cut", handleCut(env));
  r.Add("POST", "/api/v1/stream/resume", handleResume(env));
  r.Add("POST", "/api/v1/ingest/retry", handleIngestRetry(env));
  // OBS.
  r.Add("GET", "/api/v1/obs", handleOBSStatus(env));
  r.Add("POST", "/api/v1/obs/apply", handleOBSApply(env), json);
  r.Add("POST", "/api/v1/obs/revert", handleOBSRevert(env));
  r.Add("POST", "/api/v1/obs/enable-websocket", handleOBSEnableWebSocket(env));

  // Games: setup status, cfg file install and removal, the game-state
  // endpoint. The routes under /api/v1/cs2 mean CS2.
  r.Add("GET", "/api/v1/cs2", handleGameStatus(env, "cs2"));
  r.Add("POST", "/api/v1/cs2/install", handleGameInstall(env, "cs2"));
  r.Add("POST", "/api/v1/cs2/uninstall", handleGameUninstall(env, "cs2"));
  r.Add("GET", "/api/v1/games/{game}", handleGameStatus(env));
  r.Add("POST", "/api/v1/games/{game}/install", handleGameInstall(env));
  r.Add("POST", "/api/v1/games/{game}/uninstall", handleGameUninstall(env));
  r.Add("POST", "/api/v1/gsi/{game}", handleGSI(env), GameBodyLimit);

  // Live socket.
  r.Add("GET", "/api/v1/live", liveHandler(o.App));
  // Platforms, Twitch ingests, logs, support bundle, recovery cancel; the
  // quick and legacy routes.
  serviceRoutes(r, env);
  // Web UI and overlay hosting.
  if (o.Web) staticRoutes(r, o.Web);
}

}  // namespace api
