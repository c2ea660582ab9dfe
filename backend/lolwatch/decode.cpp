// The three replies of the game client, read as the backend reads JSON.
#include "common/json.h"
#include "lolwatch/lolwatch.h"

namespace lolwatch {

namespace {

bool parse(std::string_view body, nlohmann::ordered_json& doc) { return !common::ParseJSON(body, doc); }

// text stores a member's value when it is text; other types are no answer.
bool text(const nlohmann::ordered_json& obj, std::string_view name, std::string& out) {
  const nlohmann::ordered_json* v = common::Member(obj, name);
  return !v || !common::ReadString(*v, out, name);
}

}  // namespace

bool DecodeGameStats(std::string_view body, GameStats& out) {
  nlohmann::ordered_json doc;
  if (!parse(body, doc) || !doc.is_object()) return false;
  GameStats g;
  if (!text(doc, "mapName", g.MapName) || !text(doc, "gameMode", g.GameMode)) return false;
  const nlohmann::ordered_json* t = common::Member(doc, "gameTime");
  if (t && !t->is_null() && !t->is_number()) return false;
  out = std::move(g);
  return true;
}

bool DecodeEvents(std::string_view body, bool& gameEnd) {
  nlohmann::ordered_json doc;
  if (!parse(body, doc) || !doc.is_object()) return false;
  const nlohmann::ordered_json* events = common::Member(doc, "Events");
  if (events && !events->is_null() && !events->is_array()) return false;
  bool end = false;
  if (events && events->is_array()) {
    for (const auto& e : *events) {
      if (e.is_null()) continue;
      if (!e.is_object()) return false;
      std::string name;
      if (!text(e, "EventName", name)) return false;
      end = end || name == "GameEnd";
    }
  }
  gameEnd = end;
  return true;
}

bool DecodePlayerName(std::string_view body, std::string& out) {
  nlohmann::ordered_json doc;
  if (!parse(body, doc) || !doc.is_string()) return false;
  out = doc.get<std::string>();
  return true;
}

}  // namespace lolwatch
