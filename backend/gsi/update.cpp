// Game-state posts: decoding and the phase tables of both games.
#include "common/json.h"
#include "common/secret.h"
#include "gsi/gsi.h"

#include <array>
#include <optional>
#include <utility>

namespace gsi {
namespace {

using json = nlohmann::ordered_json;
using Result = std::optional<common::JSONError>;

// Gives the texts for the Errc values. Error codes match only when their categories are the same
// object, so code that needs this category has to take it from Category() and not make another.
class category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gsi"; }
  std::string message(int ev) const override {
    // An error code can hold an integer outside Errc; such a value matches no case and gets the
    // text after the switch.
    switch (static_cast<Errc>(ev)) {
      case Errc::Unauthorized: return "gsi: bad or missing auth token";
      case Errc::BadPayload: return "gsi: bad payload";
      case Errc::SteamNotFound: return "Steam not found";
      case Errc::CS2NotFound: return "Counter-Strike 2 not found in any Steam library";
      case Errc::DotaNotFound: return "Dota 2 not found in any Steam library";
      case Errc::CfgDirNotFound: return "game cfg folder not found";
    }
    return "gsi: unknown error";
  }
};

// members hands every member of an object to read in document order, so a
// later member wins and a wrong type in either is seen; null reads as an
// empty object.
template <typename F>
Result members(const json& v, std::string_view path, F read) {
  if (v.is_null()) return std::nullopt;
  // The path goes into the error text, and an empty one stands for the whole document: the body
  // [1] gives "cannot unmarshal array into value of type object".
  if (!v.is_object()) return common::TypeError(v, path, "object");
  for (const auto& [key, m] : v.get_ref<const json::object_t&>()) {
    // The first error ends the walk, and what earlier members stored stays in the record. Parse
    // and ParseDota drop that partial payload.
    if (auto err = read(std::string_view(key), m)) return err;
  }
  return std::nullopt;
}

// optionalObject reads an object that may be absent: null makes it
// absent, a repeated one reads into the same record.
template <typename T, typename F>
Result optionalObject(const json& v, std::optional<T>& out, std::string_view path, F read) {
  // A null also discards what an earlier spelling of the key had stored:
  // {"map":{"name":"a"},"MAP":null} ends with no map. An object after that starts from a new
  // record.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_object()) return common::TypeError(v, path, "object");
  // Only an absent record is created. Emplacing again for a repeated key would wipe the fields
  // read from the first one.
  if (!out) out.emplace();
  return members(v, path, [&](std::string_view key, const json& m) { return read(*out, key, m); });
}

// field is one text member of a record: its key, its dotted name for
// errors and where it goes.
template <typename T>
struct field {
  std::string_view key;
  std::string_view path;
  std::string T::*text;
};

// textsOf reads the records whose members are all texts.
template <typename T, std::size_t N>
auto textsOf(const std::array<field<T>, N>& fields) {
  // The lambda holds a reference to the table, so the table must outlive it. The tables passed
  // here are constants at namespace scope.
  return [&fields](T& out, std::string_view key, const json& m) -> Result {
    for (const auto& f : fields)
      if (common::KeyMatches(key, f.key)) return common::ReadString(m, out.*f.text, f.path);
    // Unknown keys are skipped without looking at their values, so extra members of any type do
    // not refuse a post.
    return std::nullopt;
  };
}

struct authPart {
  std::string token;
};
constexpr std::array<field<authPart>, 1> authFields = {{{"token", "auth.token", &authPart::token}}};

// Unlike optionalObject, a null here keeps a token that was read earlier, because members returns
// at once and resets nothing.
Result readAuth(const json& v, authPart& out) {
  return members(v, "auth", [&](std::string_view key, const json& m) { return textsOf(authFields)(out, key, m); });
}

// Shared by both games: the CS2 table fills activity and the Dota table teamName, and the other
// one stays empty.
struct playerPart {
  std::string steamid, name, activity, teamName;
};
constexpr std::array<field<playerPart>, 3> cs2PlayerFields = {{
    {"steamid", "player.steamid", &playerPart::steamid},
    {"name", "player.name", &playerPart::name},
    {"activity", "player.activity", &playerPart::activity},
}};
constexpr std::array<field<playerPart>, 3> dotaPlayerFields = {{
    {"steamid", "player.steamid", &playerPart::steamid},
    {"name", "player.name", &playerPart::name},
    {"team_name", "player.team_name", &playerPart::teamName},
}};

struct cs2Map {
  std::string mode, name, phase;
  std::int64_t round = 0;
  std::int64_t scoreCT = 0, scoreT = 0;
};

// The optional parts keep "absent" apart from "empty": no map means the menu, while a map with an
// unknown phase gives an empty phase.
struct cs2Payload {
  std::int64_t appid = 0;
  std::string steamid;
  std::optional<cs2Map> map;
  std::optional<std::string> roundPhase;  // present with the "round" object
  std::optional<playerPart> player;
  authPart auth;
};

// Two paths are needed because either level can have the wrong type: path names the team object
// and scorePath the number in it. A team that is missing or null leaves the score unchanged, 0 by
// default.
Result readScore(const json& v, std::int64_t& score, std::string_view path, std::string_view scorePath) {
  return members(v, path, [&](std::string_view key, const json& m) -> Result {
    return common::KeyMatches(key, "score") ? common::ReadInt(m, score, scorePath) : std::nullopt;
  });
}

Result readMap(cs2Map& out, std::string_view key, const json& m) {
  if (common::KeyMatches(key, "mode")) return common::ReadString(m, out.mode, "map.mode");
  if (common::KeyMatches(key, "name")) return common::ReadString(m, out.name, "map.name");
  if (common::KeyMatches(key, "phase")) return common::ReadString(m, out.phase, "map.phase");
  if (common::KeyMatches(key, "round")) return common::ReadInt(m, out.round, "map.round");
  if (common::KeyMatches(key, "team_ct")) return readScore(m, out.scoreCT, "map.team_ct", "map.team_ct.score");
  if (common::KeyMatches(key, "team_t")) return readScore(m, out.scoreT, "map.team_t", "map.team_t.score");
  return std::nullopt;
}

// Only top-level keys are matched, so a map nested in "previously" is never taken for the current
// one.
Result decodeCS2(const json& v, cs2Payload& p) {
  return members(v, "", [&](std::string_view key, const json& m) -> Result {
    if (common::KeyMatches(key, "provider")) {
      // The provider is not optional: when it is missing or null its steamid stays empty, and
      // Parse then reports own as false.
      return members(m, "provider", [&](std::string_view k, const json& pm) -> Result {
        if (common::KeyMatches(k, "appid")) return common::ReadInt(pm, p.appid, "provider.appid");
        if (common::KeyMatches(k, "steamid")) return common::ReadString(pm, p.steamid, "provider.steamid");
        return std::nullopt;
      });
    }
    if (common::KeyMatches(key, "map")) return optionalObject(m, p.map, "map", readMap);
    if (common::KeyMatches(key, "round")) {
      return optionalObject(m, p.roundPhase, "round", [](std::string& phase, std::string_view k, const json& rm) {
        return common::KeyMatches(k, "phase") ? common::ReadString(rm, phase, "round.phase") : Result();
      });
    }
    if (common::KeyMatches(key, "player")) return optionalObject(m, p.player, "player", textsOf(cs2PlayerFields));
    if (common::KeyMatches(key, "auth")) return readAuth(m, p.auth);
    return std::nullopt;
  });
}

struct dotaMap {
  std::string matchid, gameState;
};
constexpr std::array<field<dotaMap>, 2> dotaMapFields = {{
    {"matchid", "map.matchid", &dotaMap::matchid},
    {"game_state", "map.game_state", &dotaMap::gameState},
}};

struct dotaPayload {
  std::optional<dotaMap> map;
  std::optional<playerPart> player;
  authPart auth;
};

// The provider is not read, so a wrong type in it cannot refuse a Dota post, and there is no
// provider steamid to compare with the player's.
Result decodeDota(const json& v, dotaPayload& p) {
  return members(v, "", [&](std::string_view key, const json& m) -> Result {
    if (common::KeyMatches(key, "map")) return optionalObject(m, p.map, "map", textsOf(dotaMapFields));
    if (common::KeyMatches(key, "player")) return optionalObject(m, p.player, "player", textsOf(dotaPlayerFields));
    if (common::KeyMatches(key, "auth")) return readAuth(m, p.auth);
    return std::nullopt;
  });
}

// decode reads body into the payload p, then checks its token.
template <typename P, typename D>
Error decode(std::string_view body, std::string_view token, P& p, D dec) {
  json doc;
  std::optional<common::JSONError> err = common::ParseJSON(body, doc);
  // dec runs only on a document that parsed, and the token check below needs the auth part that
  // dec fills.
  if (!err) err = dec(doc, p);
  if (err) return Error(ErrBadPayload, "gsi: " + err->message);
  // An empty configured token refuses every post; the compare does not
  // show where a wrong token differs.
  if (token.empty() || !common::TokenEqual(p.auth.token, token)) return Error(ErrUnauthorized);
  return {};
}

// The match is exact, unlike that of the keys: "LIVE" or "paused" gives an empty phase, which
// Parse returns without an error.
Phase cs2Phase(std::string_view mapPhase) {
  if (mapPhase == "live") return Phase(PhaseLive);
  if (mapPhase == "warmup") return Phase(PhaseWarmup);
  if (mapPhase == "gameover") return Phase(PhaseGameOver);
  if (mapPhase == "intermission") return Phase(PhaseHalftime);
  return {};
}

Phase dotaPhase(std::string_view state) {
  static constexpr std::string_view prefix = "DOTA_GAMERULES_STATE_";
  // The prefix is optional, so "DOTA_GAMERULES_STATE_PRE_GAME" and "PRE_GAME" both give live.
  // "DOTA_GAMERULES_STATE_LAST" is cut to "LAST", which is not in the table, and gives an empty
  // phase.
  if (state.starts_with(prefix)) state.remove_prefix(prefix.size());
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> table = {{
      {"INIT", PhaseWarmup},
      {"WAIT_FOR_PLAYERS_TO_LOAD", PhaseWarmup},
      {"WAIT_FOR_MAP_TO_LOAD", PhaseWarmup},
      {"HERO_SELECTION", PhaseWarmup},
      {"STRATEGY_TIME", PhaseWarmup},
      {"TEAM_SHOWCASE", PhaseWarmup},
      {"SCENARIO_SETUP", PhaseWarmup},
      {"PRE_GAME", PhaseLive},
      {"GAME_IN_PROGRESS", PhaseLive},
      {"POST_GAME", PhaseGameOver},
      {"DISCONNECT", PhaseMenu},
  }};
  for (const auto& [s, phase] : table)
    if (state == s) return Phase(phase);
  return {};
}

}  // namespace

const std::error_category& Category() {
  // Built on the first call, which C++ makes safe across threads, and the same object is returned
  // from then on.
  static const category c;
  return c;
}

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// keys in the output.
json ToJson(const Update& u) {
  json j;
  j["phase"] = u.Phase;
  if (!u.Map.empty()) j["map"] = u.Map;
  if (!u.Mode.empty()) j["mode"] = u.Mode;
  j["round"] = u.Round;
  if (!u.RoundPhase.empty()) j["roundPhase"] = u.RoundPhase;
  j["own"] = u.Own;
  if (!u.Player.empty()) j["player"] = u.Player;
  j["scoreCT"] = u.ScoreCT;
  j["scoreT"] = u.ScoreT;
  return j;
}

Error Parse(std::string_view body, std::string_view token, Update& out) {
  // Cleared before decoding, so a refused post leaves the zero update and not values from an
  // earlier one.
  out = Update{};
  cs2Payload p;
  if (Error err = decode(body, token, p, decodeCS2)) return err;
  // The player is handled before the early return for a missing map, so a post from the menu still
  // carries the name and own.
  if (p.player) {
    out.Player = p.player->name;
    // While spectating, the player's steamid is that of the watched player and differs from the
    // provider's. The empty check matters because two missing ids would compare equal.
    out.Own = !p.player->steamid.empty() && p.player->steamid == p.steamid;
  }
  if (!p.map) {
    out.Phase = PhaseMenu;
    return {};
  }
  out.Map = p.map->name;
  out.Mode = p.map->mode;
  out.Round = p.map->round;
  out.ScoreCT = p.map->scoreCT;
  out.ScoreT = p.map->scoreT;
  if (p.roundPhase) out.RoundPhase = *p.roundPhase;
  out.Phase = cs2Phase(p.map->phase);
  return {};
}

Error ParseDota(std::string_view body, std::string_view token, Update& out) {
  out = Update{};
  dotaPayload p;
  if (Error err = decode(body, token, p, decodeDota)) return err;
  if (p.player) {
    out.Player = p.player->name;
    // Own follows from the team: the steamid only has to be present, and the side must match
    // exactly, so "spectator" and "Radiant" both give false.
    out.Own = !p.player->steamid.empty() && (p.player->teamName == "radiant" || p.player->teamName == "dire");
  }
  // A missing map means the menu, whereas a map without a known game_state gives an empty phase.
  out.Phase = p.map ? dotaPhase(p.map->gameState) : Phase(PhaseMenu);
  return {};
}

}  // namespace gsi
