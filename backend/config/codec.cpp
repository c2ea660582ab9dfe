// The JSON form of the settings document. Each record has one field table
// (JSON name + member); encoding writes the fields in table order and
// decoding looks members up in the same table, so the two cannot drift.
#include "config/config.h"

#include <span>
#include <type_traits>
#include <unordered_map>

namespace config {

namespace {

using json = nlohmann::ordered_json;
using common::JSONError;
using Result = std::optional<JSONError>;

struct Ctx {
  DecodeMode mode;
  std::string path;  // dotted field path, for messages
};

template <typename R>
struct Field {
  std::string_view name;
  std::optional<json> (*encode)(const R&);  // nullopt: leave the key out
  Result (*decode)(const json&, R&, Ctx&);
};

// Every record type has a table; defined below, innermost records first.
template <typename R>
std::span<const Field<R>> fieldsOf();

// The value codecs, one per member type.
json encodeValue(std::int64_t v) { return v; }
json encodeValue(bool v) { return v; }
json encodeValue(const std::string& v) { return v; }
json encodeValue(const json& v) { return v; }
json encodeValue(const std::optional<std::map<std::string, std::string>>& m);
template <typename T>
json encodeValue(const List<T>& list);
template <typename R>
json encodeValue(const R& record);

Result decodeValue(const json& v, std::int64_t& out, Ctx& c) { return common::ReadInt(v, out, c.path); }
Result decodeValue(const json& v, bool& out, Ctx& c) { return common::ReadBool(v, out, c.path); }
Result decodeValue(const json& v, std::string& out, Ctx& c) { return common::ReadString(v, out, c.path); }
Result decodeValue(const json& v, json& out, Ctx& c);
Result decodeValue(const json& v, std::optional<std::map<std::string, std::string>>& out, Ctx& c);
template <typename T>
Result decodeValue(const json& v, List<T>& out, Ctx& c);
template <typename R>
Result decodeValue(const json& v, R& out, Ctx& c);

// PathPush appends one step to the context's path for its lifetime.
class PathPush {
 public:
  PathPush(Ctx& c, std::string_view step, bool index = false) : c_(c), len_(c.path.size()) {
    if (index) {
      c.path.append("[").append(step).append("]");
    } else {
      if (!c.path.empty()) c.path += '.';
      c.path.append(step);
    }
  }
  ~PathPush() { c_.path.resize(len_); }

 private:
  Ctx& c_;
  std::size_t len_;
};

json encodeValue(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return nullptr;
  json out = json::object();
  for (const auto& [k, v] : *m) out.get_ref<json::object_t&>().emplace_back(k, v);  // the map is sorted already
  return out;
}

template <typename T>
json encodeValue(const List<T>& list) {
  if (!list) return nullptr;
  json out = json::array();
  for (const T& e : *list) out.push_back(encodeValue(e));
  return out;
}

template <typename R>
json encodeValue(const R& record) {
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  for (const Field<R>& f : fieldsOf<R>()) {
    if (auto v = f.encode(record)) members.emplace_back(f.name, std::move(*v));
  }
  return out;
}

// dedupe rebuilds a raw value with one member per key, the later one
// winning, so a stored backup is an ordinary JSON value.
json dedupe(const json& v) {
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(dedupe(e));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  std::unordered_map<std::string_view, std::size_t> at;
  for (const auto& [k, e] : v.items()) {
    auto [it, fresh] = at.emplace(k, members.size());
    if (fresh) {
      members.emplace_back(k, dedupe(e));
    } else {
      (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = dedupe(e);
    }
  }
  return out;
}

Result decodeValue(const json& v, json& out, Ctx&) {
  out = v.is_null() ? json() : dedupe(v);
  return std::nullopt;
}

// The names map takes its keys as they are (no case folding, no unknown
// keys) and adds them to the existing map; a null name reads as empty,
// which normalisation then drops.
Result decodeValue(const json& v, std::optional<std::map<std::string, std::string>>& out, Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_object()) return common::TypeError(v, c.path, "object");
  std::map<std::string, std::string> m = out.value_or(std::map<std::string, std::string>{});
  for (const auto& [k, e] : v.items()) {
    PathPush step(c, k);
    std::string name;
    if (auto err = decodeValue(e, name, c)) return err;
    m[k] = std::move(name);
  }
  out = std::move(m);
  return std::nullopt;
}

template <typename T>
Result decodeValue(const json& v, List<T>& out, Ctx& c) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_array()) return common::TypeError(v, c.path, "array");
  std::vector<T> list(v.size());  // elements start zeroed, never from the old list
  for (std::size_t i = 0; i < list.size(); ++i) {
    PathPush step(c, std::to_string(i), true);
    if (auto err = decodeValue(v[i], list[i], c)) return err;
  }
  out = std::move(list);
  return std::nullopt;
}

template <typename R>
const Field<R>* findField(std::string_view key) {
  auto fields = fieldsOf<R>();
  for (const Field<R>& f : fields) {
    if (f.name == key) return &f;
  }
  for (const Field<R>& f : fields) {
    if (common::KeyMatches(key, f.name)) return &f;
  }
  return nullptr;
}

template <typename R>
Result decodeValue(const json& v, R& out, Ctx& c) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return common::TypeError(v, c.path, "object");
  for (const auto& [key, member] : v.items()) {
    const Field<R>* f = findField<R>(key);
    if (!f) {
      if (c.mode == DecodeMode::Strict) return common::UnknownFieldError(key);
      continue;
    }
    PathPush step(c, f->name);
    if (auto err = f->decode(member, out, c)) return err;
  }
  return std::nullopt;
}

// MemberOf splits a pointer to member into its record and value types.
template <auto M>
struct MemberOf;
template <typename R, typename T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

template <auto M>
constexpr Field<typename MemberOf<M>::Record> field(std::string_view name) {
  using R = typename MemberOf<M>::Record;
  using T = typename MemberOf<M>::Type;
  return {
      name,
      [](const R& r) -> std::optional<json> {
        if constexpr (std::is_same_v<T, json>) {
          if ((r.*M).is_null()) return std::nullopt;  // the OBS backup: left out when there is none
        }
        return encodeValue(r.*M);
      },
      [](const json& v, R& r, Ctx& c) { return decodeValue(v, r.*M, c); },
  };
}

// The tables, in the document's key order.

template <>
std::span<const Field<Network>> fieldsOf() {
  static constexpr Field<Network> f[] = {
      field<&Network::rtmpPort>("rtmpPort"),
      field<&Network::httpPort>("httpPort"),
      field<&Network::lan>("lan"),
      field<&Network::bindAddress>("bindAddress"),
  };
  return f;
}

template <>
std::span<const Field<Delay>> fieldsOf() {
  static constexpr Field<Delay> f[] = {
      field<&Delay::seconds>("seconds"),
      field<&Delay::presets>("presets"),
      field<&Delay::names>("names"),
      field<&Delay::strategy>("strategy"),
      field<&Delay::standbySeconds>("standbySeconds"),
      field<&Delay::startDelayed>("startDelayed"),
      field<&Delay::drainOnStop>("drainOnStop"),
      field<&Delay::memoryMB>("memoryMB"),
  };
  return f;
}

template <>
std::span<const Field<Twitch>> fieldsOf() {
  static constexpr Field<Twitch> f[] = {field<&Twitch::ingest>("ingest")};
  return f;
}

template <>
std::span<const Field<Route>> fieldsOf() {
  static constexpr Field<Route> f[] = {
      field<&Route::id>("id"),
      field<&Route::name>("name"),
      field<&Route::platform>("platform"),
      field<&Route::enabled>("enabled"),
      field<&Route::server>("server"),
      field<&Route::followDelay>("followDelay"),
  };
  return f;
}

template <>
std::span<const Field<Overlay>> fieldsOf() {
  static constexpr Field<Overlay> f[] = {
      field<&Overlay::look>("look"),
      field<&Overlay::position>("position"),
      field<&Overlay::badgeSize>("badgeSize"),
      field<&Overlay::popupSize>("popupSize"),
      field<&Overlay::accent>("accent"),
      field<&Overlay::corners>("corners"),
      field<&Overlay::showBadge>("showBadge"),
      field<&Overlay::showPopup>("showPopup"),
      field<&Overlay::dot>("dot"),
      field<&Overlay::dotMinimal>("dotMinimal"),
      field<&Overlay::dotTextColor>("dotTextColor"),
      field<&Overlay::hideWhileLive>("hideWhileLive"),
      field<&Overlay::instantLive>("instantLive"),
      field<&Overlay::liveGreen>("liveGreen"),
      field<&Overlay::softMotion>("softMotion"),
      field<&Overlay::subtext>("subtext"),
      field<&Overlay::visible>("visible"),
  };
  return f;
}

template <>
std::span<const Field<HotkeyPreset>> fieldsOf() {
  static constexpr Field<HotkeyPreset> f[] = {
      field<&HotkeyPreset::key>("key"),
      field<&HotkeyPreset::seconds>("seconds"),
  };
  return f;
}

template <>
std::span<const Field<Hotkeys>> fieldsOf() {
  static constexpr Field<Hotkeys> f[] = {
      field<&Hotkeys::toggle>("toggle"),
      field<&Hotkeys::enable>("enable"),
      field<&Hotkeys::live>("live"),
      field<&Hotkeys::overlay>("overlay"),
      field<&Hotkeys::clip>("clip"),
      field<&Hotkeys::cycle>("cycle"),
      field<&Hotkeys::presets>("presets"),
  };
  return f;
}

template <>
std::span<const Field<App>> fieldsOf() {
  static constexpr Field<App> f[] = {
      field<&App::language>("language"),
      field<&App::closeToTray>("closeToTray"),
      field<&App::autostart>("autostart"),
      field<&App::startMinimized>("startMinimized"),
      field<&App::confirmQuitLive>("confirmQuitLive"),
      field<&App::updateMode>("updateMode"),
      field<&App::setupDone>("setupDone"),
      field<&App::workflow>("workflow"),
      field<&App::streamerMode>("streamerMode"),
      field<&App::seenVersion>("seenVersion"),
  };
  return f;
}

template <>
std::span<const Field<GameRules>> fieldsOf() {
  static constexpr Field<GameRules> f[] = {
      field<&GameRules::mode>("mode"),
      field<&GameRules::seconds>("seconds"),
      field<&GameRules::onLive>("onLive"),
      field<&GameRules::onWarmup>("onWarmup"),
      field<&GameRules::onHalftime>("onHalftime"),
      field<&GameRules::onGameOver>("onGameOver"),
      field<&GameRules::onMenu>("onMenu"),
      field<&GameRules::offGraceSeconds>("offGraceSeconds"),
      field<&GameRules::onlyOwnMatches>("onlyOwnMatches"),
      field<&GameRules::streamStart>("streamStart"),
      field<&GameRules::streamStop>("streamStop"),
      field<&GameRules::token>("token"),
  };
  return f;
}

template <>
std::span<const Field<OBS>> fieldsOf() {
  static constexpr Field<OBS> f[] = {
      field<&OBS::host>("host"),
      field<&OBS::port>("port"),
      field<&OBS::password>("password"),
      field<&OBS::autoDetect>("autoDetect"),
      field<&OBS::backup>("backup"),
  };
  return f;
}

template <>
std::span<const Field<Recover>> fieldsOf() {
  static constexpr Field<Recover> f[] = {field<&Recover::mode>("mode")};
  return f;
}

template <>
std::span<const Field<Automation>> fieldsOf() {
  static constexpr Field<Automation> f[] = {
      field<&Automation::cs2>("cs2"),
      field<&Automation::dota2>("dota2"),
      field<&Automation::lol>("lol"),
      field<&Automation::game>("game"),
      field<&Automation::obs>("obs"),
      field<&Automation::recover>("recover"),
  };
  return f;
}

template <>
std::span<const Field<Clip>> fieldsOf() {
  static constexpr Field<Clip> f[] = {
      field<&Clip::enabled>("enabled"),
      field<&Clip::seconds>("seconds"),
      field<&Clip::folder>("folder"),
  };
  return f;
}

template <>
std::span<const Field<API>> fieldsOf() {
  static constexpr Field<API> f[] = {field<&API::token>("token")};
  return f;
}

template <>
std::span<const Field<Config>> fieldsOf() {
  static constexpr Field<Config> f[] = {
      field<&Config::version>("version"),
      field<&Config::network>("network"),
      field<&Config::delay>("delay"),
      field<&Config::twitch>("twitch"),
      field<&Config::routes>("routes"),
      field<&Config::overlay>("overlay"),
      field<&Config::hotkeys>("hotkeys"),
      field<&Config::app>("app"),
      field<&Config::automation>("automation"),
      field<&Config::clip>("clip"),
      field<&Config::api>("api"),
  };
  return f;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Config& cfg) { return encodeValue(cfg); }

std::string Encode(const Config& cfg) { return common::WriteJSON(ToJSON(cfg), 2); }

std::optional<JSONError> FromJSON(const nlohmann::ordered_json& doc, Config& cfg, DecodeMode mode) {
  Config next = cfg;
  Ctx c{mode, ""};
  if (auto err = decodeValue(doc, next, c)) return err;
  cfg = std::move(next);
  return std::nullopt;
}

std::optional<JSONError> Decode(std::string_view text, Config& cfg, DecodeMode mode) {
  json doc;
  if (auto err = common::ParseJSON(text, doc)) return err;
  return FromJSON(doc, cfg, mode);
}

}  // namespace config
