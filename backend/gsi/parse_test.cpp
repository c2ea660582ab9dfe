// Game-state posts: the fixtures follow the layout Valve documents for
// each game, with the "previously" and "added" objects a real client sends.
#include "common/testing/files.h"
#include "gsi/gsi.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace gsi {
namespace {

using json = nlohmann::ordered_json;
using ParseFn = std::function<Error(std::string_view, std::string_view, Update&)>;

// Fixtures and EdgeCases pass this as the configured token, so each fixture they read has to carry
// the same text under auth.token, or decode refuses it with ErrUnauthorized.
constexpr const char* Token = "fixture-token-7Hq2";

// ZD_GSI_TESTDATA must be defined as a string naming the fixture folder. Callers give the name
// without ".json".
std::string fixture(const std::string& name) {
  return common::testing::ReadFile(std::string(ZD_GSI_TESTDATA) + "/" + name + ".json");
}

// patched returns body with one member (a JSON pointer) set to value.
std::string patched(const std::string& body, const std::string& pointer, const json& value) {
  json doc = json::parse(body);
  // The pointer creates an object member that is missing, while nullptr stores a JSON null and
  // does not remove the member. The "without player" and "without map" rows therefore test null,
  // which the decoders read as absent.
  doc[json::json_pointer(pointer)] = value;
  return doc.dump();
}
std::string with(const std::string& name, const std::string& pointer, const json& value) {
  return patched(fixture(name), pointer, value);
}

// The initializer is positional, so this order has to follow the members of Update. ct and t have
// the same type, and swapping them would still compile.
Update update(Phase phase, std::string map, std::string mode, std::int64_t round, std::string roundPhase, bool own,
              std::string player, std::int64_t ct, std::int64_t t) {
  return Update{std::move(phase), std::move(map), std::move(mode), round, std::move(roundPhase), own,
                std::move(player),  ct,           t};
}

TEST(Parse, Fixtures) {
  // Both parsers share one signature, so a single table can name the parser for each row.
  const ParseFn cs2 = Parse, dota = ParseDota;
  struct Row {
    const char* name;
    ParseFn parse;
    Update want;
  };
  // Dota rows expect no map, mode, round or score even during a match, because ParseDota fills
  // only the phase, the player and own. The CS2 intermission row expects "halftime", the name
  // cs2Phase gives that state.
  const Row rows[] = {
      {"cs2-live-own", cs2, update("live", "de_dust2", "competitive", 7, "live", true, "ZentuTester", 4, 3)},
      {"cs2-menu", cs2, update("menu", "", "", 0, "", true, "ZentuTester", 0, 0)},  // "previously.map" is not read
      {"cs2-warmup", cs2, update("warmup", "de_mirage", "competitive", 0, "", true, "ZentuTester", 0, 0)},
      {"cs2-intermission", cs2, update("halftime", "de_inferno", "competitive", 12, "over", true, "ZentuTester", 7, 5)},
      {"cs2-gameover", cs2, update("gameover", "de_nuke", "competitive", 24, "over", true, "ZentuTester", 13, 11)},
      {"cs2-spectating", cs2, update("live", "de_ancient", "casual", 3, "freezetime", false, "SomeoneElse", 2, 0)},
      {"dota-hero-selection", dota, update("warmup", "", "", 0, "", true, "ZentuTester", 0, 0)},
      {"dota-in-progress", dota, update("live", "", "", 0, "", true, "ZentuTester", 0, 0)},
      {"dota-in-progress-bare", dota, update("live", "", "", 0, "", true, "ZentuTester", 0, 0)},
      {"dota-post-game", dota, update("gameover", "", "", 0, "", true, "ZentuTester", 0, 0)},
      {"dota-disconnect", dota, update("menu", "", "", 0, "", true, "ZentuTester", 0, 0)},
      {"dota-spectating", dota, update("live", "", "", 0, "", false, "ZentuTester", 0, 0)},
  };
  for (const auto& row : rows) {
    Update u;
    Error err = row.parse(fixture(row.name), Token, u);
    EXPECT_FALSE(err) << row.name << ": " << err.Message();
    // Both sides go through ToJson, which leaves out empty texts. A text that should have stayed
    // empty still fails the row, since it adds a key on one side only.
    EXPECT_EQ(ToJson(u), ToJson(row.want)) << row.name;
  }
}

// Variations of one fixture: each row changes one member.
TEST(Parse, EdgeCases) {
  const ParseFn cs2 = Parse, dota = ParseDota;
  struct Row {
    const char* what;
    ParseFn parse;
    std::string body;
    Phase phase;
    bool own;
  };
  // A phase outside the tables is no error: "paused" and "LIVE" both parse and give the phase "".
  // The row with both steamids empty guards the non-empty check in Parse, since two empty ids
  // compare equal and would otherwise count as the user's own play.
  const Row rows[] = {
      {"cs2 unknown map phase", cs2, with("cs2-live-own", "/map/phase", "paused"), "", true},
      {"cs2 map phase in capitals", cs2, with("cs2-live-own", "/map/phase", "LIVE"), "", true},
      {"cs2 map null is no map", cs2, with("cs2-live-own", "/map", nullptr), "menu", true},
      {"cs2 empty player steamid", cs2,
       patched(with("cs2-live-own", "/player/steamid", ""), "/provider/steamid", ""), "live", false},
      {"cs2 provider without steamid", cs2, with("cs2-live-own", "/provider/steamid", ""), "live", false},
      {"cs2 without player", cs2, with("cs2-live-own", "/player", nullptr), "live", false},
      {"dota prefixed unknown state", dota,
       with("dota-in-progress", "/map/game_state", "DOTA_GAMERULES_STATE_LAST"), "", true},
      {"dota state in lower case", dota, with("dota-in-progress", "/map/game_state", "game_in_progress"), "", true},
      {"dota bare PRE_GAME", dota, with("dota-in-progress", "/map/game_state", "PRE_GAME"), "live", true},
      {"dota team neither side", dota, with("dota-in-progress", "/player/team_name", "spectator"), "live", false},
      {"dota team in capitals", dota, with("dota-in-progress", "/player/team_name", "Radiant"), "live", false},
      {"dota empty steamid", dota, with("dota-in-progress", "/player/steamid", ""), "live", false},
      {"dota without map", dota, with("dota-in-progress", "/map", nullptr), "menu", true},
  };
  for (const auto& row : rows) {
    Update u;
    Error err = row.parse(row.body, Token, u);
    EXPECT_FALSE(err) << row.what << ": " << err.Message();
    // Only phase and own are compared here, the two results that these changes are meant to move.
    EXPECT_EQ(u.Phase, row.phase) << row.what;
    EXPECT_EQ(u.Own, row.own) << row.what;
  }
}

TEST(Parse, KeysMatchWithoutCaseAndTheLaterWins) {
  Update u;
  // "MAP" first sets phase "warmup" and name "a"; "map" then changes the phase to "live" and has
  // no name, so "a" stays. "Auth" likewise replaces the token "x" with the configured one, without
  // which the post would be refused.
  const std::string body =
      R"({"Provider":{"SteamID":"1"},"MAP":{"phase":"warmup","Name":"a"},"map":{"phase":"live"},)"
      R"("player":{"steamid":"1","name":"p"},"auth":{"token":"x"},"Auth":{"Token":")" +
      std::string(Token) + R"("}})";
  ASSERT_FALSE(Parse(body, Token, u));
  EXPECT_EQ(u.Phase, "live");
  EXPECT_EQ(u.Map, "a");  // a repeated object reads into the same record
  EXPECT_TRUE(u.Own);
}

// Decoding comes first: a bad body is refused whatever its token; then a
// missing or wrong token is, also when none is configured. Dota 2 reads
// neither provider nor the CS2 map's numbers.
TEST(Parse, Errors) {
  // token is the configured token, not the one in the post. The expected codes are kept per game
  // because each decoder checks the types of only those members it reads.
  struct Row {
    const char* what;
    std::string body;
    std::string token;
    std::error_code cs2;
    std::string message;  // CS2's; "" for any
    std::error_code dota;
  };
  const std::string live = fixture("cs2-live-own");
  const std::error_code bad = ErrBadPayload, denied = ErrUnauthorized;
  // In "text round" CS2 stops at map.round with a bad payload, while Dota skips that member, finds
  // no auth and denies the post. The appid row pairs a wrong type with a wrong token to show that
  // decoding is checked first. "null body" decodes as an empty object, so it fails only at the
  // token.
  const Row rows[] = {
      {"empty", "", Token, bad, "", bad},
      {"cut short", "{", Token, bad, "", bad},
      {"array", "[1]", Token, bad, "gsi: json: cannot unmarshal array into value of type object", bad},
      {"text round", R"({"map":{"round":"5"}})", Token, bad,
       "gsi: json: cannot unmarshal string into map.round of type int64", denied},
      {"text appid, wrong token", R"({"provider":{"appid":"730"}})", "wrong", bad,
       "gsi: json: cannot unmarshal string into provider.appid of type int64", denied},
      {"fraction round", R"({"map":{"round":5.5}})", Token, bad, "", denied},
      {"text score", R"({"map":{"team_ct":{"score":"1"}}})", Token, bad,
       "gsi: json: cannot unmarshal string into map.team_ct.score of type int64", denied},
      {"player a list", R"({"player":[]})", Token, bad, "gsi: json: cannot unmarshal array into player of type object",
       bad},
      {"token a number", R"({"auth":{"token":5}})", Token, bad,
       "gsi: json: cannot unmarshal number 5 into auth.token of type string", bad},
      {"trailing data", live + "{}", Token, bad, "", bad},
      {"no auth", R"({"map":{"phase":"live"}})", Token, denied, "gsi: bad or missing auth token", denied},
      {"wrong token", live, "other-token", denied, "gsi: bad or missing auth token", denied},
      {"token differs in case", live, "FIXTURE-TOKEN-7HQ2", denied, "", denied},
      {"empty token in the post", with("cs2-live-own", "/auth/token", ""), Token, denied, "", denied},
      {"nothing configured", live, "", denied, "", denied},
      {"nothing configured, empty post token", with("cs2-live-own", "/auth/token", ""), "", denied, "", denied},
      {"null body", "null", Token, denied, "", denied},
  };
  for (const auto& row : rows) {
    // The record starts with values that differ from the defaults, so the comparison with Update{}
    // shows that the parser cleared it and did not merely leave it alone.
    Update u = update("live", "m", "", 9, "", true, "", 1, 1);
    Error err = Parse(row.body, row.token, u);
    EXPECT_TRUE(err.Is(row.cs2)) << row.what << ": " << err.Message();
    // Rows with an empty message still have their code and the "gsi: " prefix checked.
    if (!row.message.empty()) {
      EXPECT_EQ(err.Message(), row.message) << row.what;
    }
    EXPECT_TRUE(err.Message().starts_with("gsi: ")) << row.what;
    EXPECT_EQ(u, Update{}) << row.what;  // an error leaves the zero update

    // Parse has just cleared u, so it is filled again before the Dota parser gets its turn.
    u = update("live", "m", "", 9, "", true, "", 1, 1);
    err = ParseDota(row.body, row.token, u);
    EXPECT_TRUE(err.Is(row.dota)) << "dota " << row.what << ": " << err.Message();
    EXPECT_TRUE(err.Message().starts_with("gsi: ")) << row.what;
    EXPECT_EQ(u, Update{}) << "dota " << row.what;
  }
}

// The dumped text is compared, not the JSON value, so that a change in key order fails too. The
// zero update shows which keys are written regardless: phase, round, own and both scores.
TEST(Update, JsonKeysInOrderEmptyTextsLeftOut) {
  EXPECT_EQ(ToJson(Update{}).dump(), R"({"phase":"","round":0,"own":false,"scoreCT":0,"scoreT":0})");
  const Update full = update("live", "de_dust2", "competitive", 7, "live", true, "p", 4, 3);
  EXPECT_EQ(ToJson(full).dump(),
            R"({"phase":"live","map":"de_dust2","mode":"competitive","round":7,"roundPhase":"live","own":true,)"
            R"("player":"p","scoreCT":4,"scoreT":3})");
}

}  // namespace
}  // namespace gsi
