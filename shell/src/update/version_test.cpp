#include "update/update.h"

#include <gtest/gtest.h>

namespace update {
namespace {

using json = nlohmann::ordered_json;
using Triple = std::array<std::uint64_t, 3>;

TEST(CompareVersions, Table) {
  const struct {
    const char* text;
    std::optional<Triple> want;
  } cases[] = {
      {" v1.2.3 ", Triple{1, 2, 3}},
      {"vv1.2.3", Triple{1, 2, 3}},
      {"1.2.3.4", Triple{1, 2, 3}},
      {"1.2.3+build", Triple{1, 2, 3}},
      {"1.2.3-beta.1", Triple{1, 2, 3}},
      {"\t18446744073709551615.0.0\n", Triple{18446744073709551615ull, 0, 0}},
      {"V1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},  // one past 64 bits
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"+1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.text), c.want) << '"' << c.text << '"';
}

TEST(SemVer, Precedence) {
  // Each row: a, b, and the sign of Precedence(a, b).
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.3.1-beta", "0.3.1", -1},
      {"0.3.1+b2", "0.3.1", 0},
      {"0.3.2-rc.1", "0.3.1", 1},
      {"v0.3.2", "0.3.1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"2.0.0", "10.0.0", -1},
      {"1.10.0", "1.9.9", 1},
  };
  for (const auto& c : cases) {
    const auto a = ParseSemVer(c.a), b = ParseSemVer(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int got = Precedence(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Precedence(*b, *a), -got) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"abc", "vv1.2.3", "V1.2.3", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3-a_b", " 1.2.3", "18446744073709551616.0.0"})
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
}

TEST(Required, FromRunning031) {
  const struct {
    json min;
    bool want;
  } cases[] = {
      {"0.3.2", true},         {"0.3.1", false},  {"v0.4.0-beta.1", true}, {"0.3.0", false},
      {4, false},              {"0.3", false},    {"V1.2.3", false},       {nullptr, false},
      {json::array(), false},  {"1.0.0", true},
  };
  for (const auto& c : cases) {
    const json manifest = {{"version", "0.3.2"}, {"minVersion", c.min}};
    EXPECT_EQ(Required(manifest, "0.3.1"), c.want) << c.min.dump();
  }
  EXPECT_FALSE(Required(json{{"version", "0.3.2"}}, "0.3.1"));
  EXPECT_FALSE(Required(json{{"minVersion", "0.3.2"}}, "not a version"));
}

TEST(IsRFC3339, Table) {
  for (const char* ok : {"2026-01-31T12:00:00Z", "2026-01-31t12:00:00.123z", "2026-01-31T12:00:00+02:00",
                         "2024-02-29T23:59:60-11:30", "2026-12-16 21:00:00Z"})
    EXPECT_TRUE(IsRFC3339(ok)) << ok;
  for (const char* bad : {"", "2026-01-31", "2026-01-31T12:00:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-01-31T24:00:00Z", "2026-01-31T12:00:00.Z", "2026-01-31T12:00:00+0200",
                          "2026-01-31T12:00:00Z ", "yesterday"})
    EXPECT_FALSE(IsRFC3339(bad)) << bad;
}

TEST(ContentLength, Table) {
  using V = std::vector<std::string>;
  const struct {
    V values;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {{" 12"}, 12},
      {{"0"}, 0},
      {{"12", "12"}, 12},  // the same length twice is still the length
      {{}, std::nullopt},
      {{"12abc"}, std::nullopt},
      {{"+5"}, std::nullopt},
      {{"-5"}, std::nullopt},
      {{"12", "13"}, std::nullopt},
      {{""}, std::nullopt},
      {{"0x10"}, std::nullopt},
      {{"99999999999999999999"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentLength(c.values), c.want) << ::testing::PrintToString(c.values);
}

const char* goodManifest = R"({"version":"v0.3.2","notes":"fixes","pub_date":"2026-12-01T10:00:00Z",
  "platforms":{"linux-x86_64":{"url":"https://127.0.0.1/p","signature":"c2ln"}},"minVersion":"0.3.0"})";

TEST(Manifest, UpdateInfoKeysInOrder) {
  std::string err;
  const auto r = ParseManifest(goodManifest, err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->url, "https://127.0.0.1/p");
  EXPECT_EQ(r->signature, "c2ln");
  EXPECT_EQ(UpdateInfo(*r, "0.3.1").dump(),
            R"({"version":"v0.3.2","currentVersion":"0.3.1","notes":"fixes","date":"2026-12-01T10:00:00Z","required":false})");
  // No notes, a date that is no RFC 3339 date, a required release.
  const auto bare = ParseManifest(R"({"version":"1.0.0","notes":7,"pub_date":"December 1st","minVersion":"1.0.0",
    "platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", err);
  ASSERT_TRUE(bare) << err;
  EXPECT_EQ(UpdateInfo(*bare, "0.3.1").dump(),
            R"({"version":"1.0.0","currentVersion":"0.3.1","notes":null,"date":null,"required":true})");
}

TEST(Manifest, BadInput) {
  const std::string big = R"({"version":"0.3.2","notes":")" + std::string(MaxManifestBytes, 'x') + R"("})";
  const struct {
    std::string text;
    const char* want;  // part of the error text
  } cases[] = {
      {"<html><body>Not Found</body></html>", "valid release JSON"},
      {"[]", "valid release JSON"},
      {"", "valid release JSON"},
      {R"({"version":"abc","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "valid release JSON"},
      {R"({"version":3,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "valid release JSON"},
      {big, "valid release JSON"},
      {R"({"version":"0.3.2","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "no package for linux-x86_64"},
      {R"({"version":"0.3.2","platforms":{"linux-x86_64":{"url":"u"}}})", "no package for linux-x86_64"},
      {R"({"version":"0.3.2","platforms":{"linux-x86_64":{"url":"u","signature":null}}})", "no package for linux-x86_64"},
      {R"({"version":"0.3.2"})", "valid release JSON"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(ParseManifest(c.text, err)) << c.text.substr(0, 80);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
}

TEST(Manifest, LastRepeatedKeyWins) {
  std::string err;
  const auto r = ParseManifest(R"({"version":"0.1.0","version":"0.4.0",
    "platforms":{"linux-x86_64":{"url":"a","signature":"s","url":"b"}}})", err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->version, "0.4.0");
  EXPECT_EQ(r->url, "b");
}

TEST(StatusText, StandardReason) {
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(503), "503 Service Unavailable");
  EXPECT_EQ(StatusText(299), "299");
}

}  // namespace
}  // namespace update
