#include "api/bodies.h"

#include <algorithm>
#include <limits>

namespace api {
namespace {

using json = nlohmann::ordered_json;
using Result = std::optional<common::JSONError>;

// eachMember hands every member of an object body to read in document
// order, so the later of two matching members wins and a wrong type in
// either is seen.
template <typename F>
Result eachMember(const json& v, F read) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return common::TypeError(v, "", "object");
  for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
    if (auto err = read(std::string_view(key), member)) return err;
  }
  return std::nullopt;
}

}  // namespace

Result decodeDelay(const json& v, DelayRequest& out) {
  return eachMember(v, [&](std::string_view key, const json& m) -> Result {
    if (common::KeyMatches(key, "action")) return common::ReadString(m, out.action, "action");
    if (common::KeyMatches(key, "seconds")) return common::ReadInt(m, out.seconds, "seconds");
    if (common::KeyMatches(key, "source")) return common::ReadString(m, out.source, "source");
    return std::nullopt;
  });
}

Result decodeOverlay(const json& v, OverlayRequest& out) {
  return eachMember(v, [&](std::string_view key, const json& m) -> Result {
    if (common::KeyMatches(key, "toggle")) return common::ReadBool(m, out.toggle, "toggle");
    if (!common::KeyMatches(key, "visible")) return std::nullopt;
    if (m.is_null()) {
      out.visible.reset();
      return std::nullopt;
    }
    bool visible = false;
    if (auto err = common::ReadBool(m, visible, "visible")) return err;
    out.visible = visible;
    return std::nullopt;
  });
}

Result decodeReset(const json& v, ResetRequest& out) {
  return eachMember(v, [&](std::string_view key, const json& m) -> Result {
    return common::KeyMatches(key, "section") ? common::ReadString(m, out.section, "section") : std::nullopt;
  });
}

Result decodeSeconds(const json& v, SecondsRequest& out) {
  return eachMember(v, [&](std::string_view key, const json& m) -> Result {
    return common::KeyMatches(key, "seconds") ? common::ReadInt(m, out.seconds, "seconds") : std::nullopt;
  });
}

Result decodeOBSSetup(const json& v, OBSSetupRequest& out) {
  return eachMember(v, [&](std::string_view key, const json& m) -> Result {
    if (common::KeyMatches(key, "route")) return common::ReadString(m, out.route, "route");
    if (common::KeyMatches(key, "server")) return common::ReadBool(m, out.server, "server");
    if (common::KeyMatches(key, "overlay")) return common::ReadBool(m, out.overlay, "overlay");
    return std::nullopt;
  });
}

int saturateInt(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace api
