/*
 * Checks Default(), the normalised default text, randomToken() and the two memory limits computed
 * from a Delay. The Default tests work on fresh documents: they compare fields, change one
 * document to see whether another follows, and look up rules by game name. The golden-file test
 * runs Normalize first, because that step fills the tokens, and then swaps the random values for
 * fixed text before encoding.
 */
#include "config/config.h"
#include "config/testing/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace config {
namespace {

using testing::isToken;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Default, RoutesAndAbsentParts) {
  Config c = Default();
  ASSERT_TRUE(c.routes);
  ASSERT_EQ(c.routes->size(), 4u);
  const char* ids[] = {"twitch", "youtube", "kick", "tiktok"};
  for (std::size_t i = 0; i < 4; ++i) {
    const Route& r = (*c.routes)[i];
    EXPECT_EQ(r.id, ids[i]);
    EXPECT_EQ(r.platform, ids[i]);
    EXPECT_EQ(r.enabled, i == 0) << r.id;
    EXPECT_TRUE(r.followDelay);
    EXPECT_EQ(r.server, i == 1 ? std::string(YouTubeDefaultServer) : "") << r.id;
  }
  EXPECT_FALSE(ValidateServerURL(YouTubeDefaultServer));
  EXPECT_FALSE(c.delay.names);
  EXPECT_FALSE(c.hotkeys.presets);
  EXPECT_TRUE(c.automation.obs.backup.is_null());
  for (std::string_view g : Games) EXPECT_EQ(c.automation.Rules(g)->token, "");
  EXPECT_EQ(c.api.token, "");
}

TEST(Default, ResultsShareNoList) {
  // b is built before a is changed, so a list shared between the two results would show up in b as
  // a renamed route or a fourth preset.
  Config a = Default(), b = Default();
  (*a.routes)[0].name = "changed";
  a.routes->pop_back();
  a.delay.presets->push_back(45);
  EXPECT_EQ(b.routes->size(), 4u);
  EXPECT_EQ((*b.routes)[0].name, "Twitch");
  EXPECT_EQ(*b.delay.presets, (std::vector<std::int64_t>{25, 120, 240}));
}

TEST(Default, RulesByGameName) {
  Config c = Default();
  EXPECT_EQ(c.automation.Rules("csgo"), nullptr);
  EXPECT_EQ(c.automation.Rules("LOL"), nullptr);
  ASSERT_EQ(c.automation.Rules("lol"), &c.automation.lol);
  // Rules returns a pointer into the document itself, so a write through it changes the field.
  c.automation.Rules("dota2")->mode = "auto";
  EXPECT_EQ(c.automation.dota2.mode, "auto");
  const Config& k = c;
  EXPECT_EQ(k.automation.Rules("cs2"), &k.automation.cs2);
}

// The normalised default document is the first file a fresh install writes;
// its layout (key order, indentation, no final line break) is pinned here.
TEST(Default, NormalisedEncodingMatchesGoldenFile) {
  Config c = Default();
  Normalize(c);
  std::vector<std::string*> tokens = {&c.automation.cs2.token, &c.automation.dota2.token, &c.automation.lol.token,
                                      &c.api.token};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_TRUE(isToken(*tokens[i])) << *tokens[i];
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(*tokens[i], *tokens[j]);
  }
  for (std::string* t : tokens) *t = "TOKEN";
  std::string want = readFile(std::string(ZD_CONFIG_TESTDATA) + "/default.json");
  // readFile gives an empty string for a file that cannot be opened; this stops that from looking
  // like a mere difference in text.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Encode(c), want);
}

TEST(RandomToken, HexAndFresh) {
  std::string a = randomToken(), b = randomToken();
  EXPECT_TRUE(isToken(a)) << a;
  EXPECT_NE(a, b);
}

TEST(Memory, BytesSaturate) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t mb, budget, ceiling;
  } cases[] = {
      {1536, 1536LL << 20, 1792LL << 20},
      {256, 256LL << 20, 512LL << 20},
      {(1LL << 43) - 1, ((1LL << 43) - 1) << 20, max},  // the ceiling's + 256 MiB passes 2^63
      {1LL << 43, max, max},
      {max, max, max},
  };
  // The ceiling lies 256 MiB above the budget: 1536 gives 1792 << 20. At 2^43 MB the shift by 20
  // would reach 2^63, one more than max, so both results stay at max.
  for (const auto& c : cases) {
    Delay d;
    d.memoryMB = c.mb;
    EXPECT_EQ(MemoryBudgetBytes(d), c.budget) << c.mb;
    EXPECT_EQ(MemoryCeilingBytes(d), c.ceiling) << c.mb;
  }
}

}  // namespace
}  // namespace config
