// The JSON bodies of the control routes and their decoders, the targets
// handed to readJSON. Each reads a JSON object (null reads as an empty
// one), matches keys exactly or else without ASCII case, lets a later
// member win, ignores keys it does not know and treats null as absent;
// any other JSON type, or a member of the wrong type, is an error.
//
//   DelayRequest req;
//   if (!readJSON(w, r, [&](const nlohmann::ordered_json& v) { return decodeDelay(v, req); })) co_return;
#pragma once

#include "common/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// DelayRequest is the body of POST /api/v1/delay.
struct DelayRequest {
  std::string action;
  std::int64_t seconds = 0;
  std::string source;
};
std::optional<common::JSONError> decodeDelay(const nlohmann::ordered_json& v, DelayRequest& out);

// OverlayRequest is the body of POST /api/v1/overlay.
struct OverlayRequest {
  std::optional<bool> visible;
  bool toggle = false;
};
std::optional<common::JSONError> decodeOverlay(const nlohmann::ordered_json& v, OverlayRequest& out);

// ResetRequest is the body of POST /api/v1/config/reset.
struct ResetRequest {
  std::string section;
};
std::optional<common::JSONError> decodeReset(const nlohmann::ordered_json& v, ResetRequest& out);

// SecondsRequest is the optional body of POST /api/v1/clip and the body of
// POST /api/delay/set.
struct SecondsRequest {
  std::int64_t seconds = 0;
};
std::optional<common::JSONError> decodeSeconds(const nlohmann::ordered_json& v, SecondsRequest& out);

// OBSSetupRequest is the body of POST /api/v1/obs/apply.
struct OBSSetupRequest {
  std::string route;
  bool server = false;
  bool overlay = false;
};
std::optional<common::JSONError> decodeOBSSetup(const nlohmann::ordered_json& v, OBSSetupRequest& out);

// saturateInt narrows a decoded integer for the core's int arguments;
// values beyond int stay beyond every valid range.
int saturateInt(std::int64_t v);

}  // namespace api
