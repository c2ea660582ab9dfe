// The OBS setup assistant's routes: inspect OBS, point it at the local
// input, put the saved stream service back, switch on its WebSocket server.
// Each request bounds its OBS work from its own start and ends it early
// when the client goes away.
//
//   r.Add("GET", "/api/v1/obs", handleOBSStatus(env));
#pragma once

#include "api/control_routes.h"

#include <chrono>

namespace api {

// OBSInspectLimit bounds an inspection, OBSChangeLimit an apply or revert
// with the inspection that follows it, or an enable-websocket; a change
// that waits for another one to end waits within its own limit.
inline constexpr std::chrono::seconds OBSInspectLimit{8};
inline constexpr std::chrono::seconds OBSChangeLimit{15};

Handler handleOBSStatus(EnvPtr env);
Handler handleOBSApply(EnvPtr env);
Handler handleOBSRevert(EnvPtr env);
Handler handleOBSEnableWebSocket(EnvPtr env);

}  // namespace api
