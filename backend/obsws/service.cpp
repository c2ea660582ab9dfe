// Reading and pointing a stream service.
#include "obsws/internal.h"

namespace obsws {

using json = nlohmann::ordered_json;

namespace {

// setting finds a key exactly as written (the settings are a map).
const json* setting(const StreamService& s, std::string_view key) {
  if (!s.Settings.is_object()) return nullptr;
  const json* found = nullptr;
  for (const auto& [k, v] : s.Settings.items()) {
    if (k == key) found = &v;
  }
  return found;
}

std::string text(const StreamService& s, std::string_view key) {
  const json* v = setting(s, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void set(json& settings, std::string_view key, json value) {
  for (auto& [k, v] : settings.get_ref<json::object_t&>()) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  settings.get_ref<json::object_t&>().emplace_back(std::string(key), std::move(value));
}

}  // namespace

std::string ServiceName(const StreamService& s) { return text(s, "service"); }
std::string ServiceServer(const StreamService& s) { return text(s, "server"); }

bool ServiceHasKey(const StreamService& s) {
  return text(s, "key").find_first_not_of(" \t\n\v\f\r") != std::string::npos;
}

StreamService PointService(const StreamService& s, const std::string& local) {
  StreamService out;
  out.Type = s.Type;
  out.Settings = s.Settings.is_object() ? s.Settings : json::object();
  set(out.Settings, "server", local);
  if (s.Type == "rtmp_common") {
    set(out.Settings, "using_custom_server", true);
  } else {
    if (!setting(out, "use_auth")) set(out.Settings, "use_auth", false);
    out.Type = "rtmp_custom";
  }
  out.Settings = internal::Canonical(out.Settings);
  return out;
}

}  // namespace obsws
