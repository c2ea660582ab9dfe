#include "api/settings.h"

#include <algorithm>
#include <initializer_list>

namespace api {
namespace {

using json = nlohmann::ordered_json;

// eraseMembers removes every member of obj whose key names one of names
// (the decoder's comparison), and when only is given just those whose
// value equals it.
void eraseMembers(json& obj, std::initializer_list<std::string_view> names, const json* only = nullptr) {
  auto& members = obj.get_ref<json::object_t&>();
  for (auto it = members.begin(); it != members.end();) {
    const bool named =
        std::any_of(names.begin(), names.end(), [&](std::string_view n) { return common::KeyMatches(it->first, n); });
    it = named && (!only || it->second == *only) ? members.erase(it) : std::next(it);
  }
}

// eachObject calls fn on every member of obj named name whose value is an
// object; a patch may repeat a key in any letter case.
template <typename F>
void eachObject(json& obj, std::string_view name, F fn) {
  for (auto& [key, value] : obj.get_ref<json::object_t&>()) {
    if (value.is_object() && common::KeyMatches(key, name)) fn(value);
  }
}

}  // namespace

json maskedConfig(config::Config cfg) {
  cfg.automation.obs.backup = nullptr;  // the encoder leaves an absent backup out
  if (!cfg.automation.obs.password.empty()) cfg.automation.obs.password = MaskedPassword;
  return config::ToJSON(cfg);
}

std::optional<common::JSONError> parsePatch(std::string_view body, json& patch) {
  json v;
  if (auto err = common::ParseJSON(body, v)) return err;
  if (v.is_null()) v = json::object();
  if (!v.is_object()) return common::TypeError(v, "", "object");
  patch = std::move(v);
  return std::nullopt;
}

void cleanPatch(json& patch) {
  if (!patch.is_object()) return;
  eraseMembers(patch, {"api", "version"});
  eachObject(patch, "automation", [](json& automation) {
    for (std::string_view game : config::Games) {
      eachObject(automation, game, [](json& rules) { eraseMembers(rules, {"token"}); });
    }
    eachObject(automation, "obs", [](json& obs) {
      eraseMembers(obs, {"backup"});
      const json mask = MaskedPassword;
      eraseMembers(obs, {"password"}, &mask);
    });
  });
}

void mergePatch(json& target, const json& patch) {
  auto& members = target.get_ref<json::object_t&>();
  for (const auto& member : patch.get_ref<const json::object_t&>()) {
    const std::string& key = member.first;
    const json& value = member.second;
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (value.is_null()) {
      if (it != members.end()) members.erase(it);
    } else if (value.is_object() && it != members.end() && it->second.is_object()) {
      mergePatch(it->second, value);
    } else if (it != members.end()) {
      it->second = value;
    } else {
      members.emplace_back(key, value);
    }
  }
}

std::optional<config::StoreError> patchConfig(config::Config& cur, const json& patch) {
  json doc = config::ToJSON(cur);
  mergePatch(doc, patch);
  config::Config next;
  if (auto err = config::FromJSON(doc, next, config::DecodeMode::Strict))
    return config::StoreError::Refused(err->message);
  // A null for a whole section empties its tokens and backup, which the
  // cleaning cannot see; the API never changes them.
  for (std::string_view game : config::Games) next.automation.Rules(game)->token = cur.automation.Rules(game)->token;
  next.automation.obs.backup = std::move(cur.automation.obs.backup);
  cur = std::move(next);
  return std::nullopt;
}

std::optional<config::StoreError> resetSection(config::Config& cur, std::string_view section) {
  config::Config def = config::Default();
  if (section == "delay") {
    cur.delay = std::move(def.delay);
  } else if (section == "hotkeys") {
    cur.hotkeys = std::move(def.hotkeys);
  } else if (section == "overlay") {
    cur.overlay = std::move(def.overlay);
  } else if (section == "automation") {
    for (std::string_view game : config::Games) def.automation.Rules(game)->token = cur.automation.Rules(game)->token;
    cur.automation = std::move(def.automation);
  } else {
    return config::StoreError::Refused("unknown section " + common::Quote(section));
  }
  return std::nullopt;
}

bool restartRequired(const config::Config& before, const config::Config& after) {
  const config::Network &a = before.network, &b = after.network;
  return a.rtmpPort != b.rtmpPort || a.lan != b.lan || a.bindAddress != b.bindAddress || a.httpPort != b.httpPort;
}

}  // namespace api
