// The settings as the control API shows and changes them: the masked
// document, the merge patch of PATCH /api/v1/config and the section reset.
// Pure functions over documents; the handlers run them inside the store's
// Update.
//
//   nlohmann::ordered_json patch;
//   if (auto err = parsePatch(body, patch)) return answer400("invalid_json", err->message);
//   cleanPatch(patch);
//   store.Update([&](config::Config& c) { return patchConfig(c, patch); }, &now);
//   answer(maskedConfig(now));
#pragma once

#include "common/json.h"
#include "config/config.h"
#include "config/store.h"

#include <optional>
#include <string_view>

namespace api {

// MaskedPassword stands for a set OBS password in every answer.
inline constexpr std::string_view MaskedPassword = "********";

// maskedConfig is cfg without the OBS backup and with a set OBS password
// shown as MaskedPassword. The tokens stay: the stream-deck page builds
// its addresses from them.
nlohmann::ordered_json maskedConfig(config::Config cfg);

// parsePatch reads a body that holds exactly one JSON object; null is the
// empty patch. Anything else is an error.
std::optional<common::JSONError> parsePatch(std::string_view body, nlohmann::ordered_json& patch);

// cleanPatch removes what the API never changes: "api", "version", the
// games' "token", the OBS "backup", and an OBS "password" that is the mask
// sent back. Keys are compared the way the settings decoder matches them
// (exactly or ASCII-case-insensitively), so a key in other letter case
// cannot slip past the cleaning and still reach the field.
void cleanPatch(nlohmann::ordered_json& patch);

// mergePatch merges patch into target: null removes a member, an object
// over an object merges member by member, anything else (lists included,
// and an object over a non-object) replaces the member unchanged. Keys are
// compared exactly.
void mergePatch(nlohmann::ordered_json& target, const nlohmann::ordered_json& patch);

// patchConfig is the store update of a settings patch: cur as JSON, the
// patch merged in, the result read strictly (any member the document does
// not define, at any depth, is refused) into an empty document that
// replaces cur. The game tokens and the OBS backup are kept from cur
// whatever the patch did to their sections.
std::optional<config::StoreError> patchConfig(config::Config& cur, const nlohmann::ordered_json& patch);

// resetSection replaces one section of cur by its defaults: "delay",
// "hotkeys", "overlay" or "automation" (which keeps the three game tokens).
// Any other name fails with `unknown section "<name>"`.
std::optional<config::StoreError> resetSection(config::Config& cur, std::string_view section);

// restartRequired tells whether a change touched a setting that is read
// only at start: the RTMP port, LAN binding and address, the HTTP port.
bool restartRequired(const config::Config& before, const config::Config& after);

}  // namespace api
