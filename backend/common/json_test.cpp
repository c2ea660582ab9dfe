/*
 * Pins the exact text that WriteJSON and Quote produce and the exact messages of failed reads, so
 * a change of wording, escaping or number format shows up here. The reading tests send text
 * through ParseJSON and inspect the resulting tree with Member, ReadInt or WriteJSON. Targets of
 * reads that may fail or meet null start with a marker value, which shows whether they were left
 * alone.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace common {
namespace {

using json = nlohmann::ordered_json;

// The float rows sit on both sides of writeFloat's limits: 1e20 is whole and below 1e21, so it
// prints as digits, while 1e21 gets an exponent. 0.000001 is not below 1e-6 and stays fixed, but
// 1e-7 does not.
TEST(WriteJSON, Scalars) {
  struct Case {
    json value;
    std::string want;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {3.0, "3"},
      {-25.0, "-25"},
      {-0.0, "0"},
      {61.5, "61.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {0.000001, "0.000001"},
      {std::nan(""), "null"},
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"é✓😀", "\"é✓😀\""},
      // Ill-formed UTF-8 (a lone continuation byte, a cut sequence, an
      // overlong slash, an encoded surrogate) is written, not thrown on.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJSON(c.value, 2), c.want) << c.want;
  }
}

// "zeta" goes in before "alpha", so sorted output would fail.
TEST(WriteJSON, LayoutKeepsMemberOrder) {
  json v = json::object();
  v["zeta"] = 1;
  v["alpha"] = json::array({1, json::object({{"k", "v"}})});
  v["empty"] = json::object();
  v["none"] = json::array();
  v["<key>"] = nullptr;
  // Indentation is indent times depth: "k" lies at depth 3, hence six spaces.
  EXPECT_EQ(WriteJSON(v, 2),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"\\u003ckey\\u003e\": null\n"
            "}");
  EXPECT_EQ(WriteJSON(v, -1), R"({"zeta":1,"alpha":[1,{"k":"v"}],"empty":{},"none":[],"\u003ckey\u003e":null})");
}

TEST(ParseJSON, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "json: unexpected end of input"},
      {"  \n", "json: unexpected end of input"},
      {"{\"a\":1", "json: unexpected end of input"},
      {"{\"a\":1,}", "json: syntax error at offset 7"},
      {"[1,]", "json: syntax error at offset 3"},
      {"// note\n{}", "json: syntax error at offset 0"},
      {"{} /* note */", "json: syntax error at offset 3"},
      {"\xEF\xBB\xBF{}", "json: byte order mark not allowed"},
      {"{} x", "json: syntax error at offset 3"},
      {"{}{}", "json: syntax error at offset 2"},
      {"{'a':1}", "json: syntax error at offset 1"},
      {"nul", "json: unexpected end of input"},
      {"\"\\ud800\"", "json: syntax error at offset 7"},
      {std::string(MaxJSONDepth + 1, '['), "json: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // ParseJSON builds in a separate root and moves it to out only on success, so the marker must
    // survive.
    json out = "kept";
    auto err = ParseJSON(c.text, out);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->kind, JSONError::Syntax);
    EXPECT_EQ(err->message, c.message) << c.text;
    EXPECT_EQ(out, "kept");
  }
}

// The depth check runs before a container is pushed, so the 512th bracket passes and a 513th is
// refused.
TEST(ParseJSON, DeepestAllowedNesting) {
  std::string text = std::string(MaxJSONDepth, '[') + std::string(MaxJSONDepth, ']');
  json out;
  ASSERT_FALSE(ParseJSON(text, out));
  EXPECT_EQ(WriteJSON(out, -1), text);
}

TEST(ParseJSON, KeepsRepeatedKeysInDocumentOrder) {
  json out;
  ASSERT_FALSE(ParseJSON(R"({"a":1,"B":{"x":1},"A":2,"b":null,"a":3})", out));
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "B", "A", "b", "a"}));
  ASSERT_NE(Member(out, "a"), nullptr);
  // The last match wins even among different spellings: 1, then 2 under "A", then 3.
  EXPECT_EQ(*Member(out, "a"), 3);
  // A member holding null is found and gives a pointer to a null value; only a missing key gives a
  // null pointer.
  EXPECT_EQ(*Member(out, "b"), nullptr);
  EXPECT_EQ(Member(out, "c"), nullptr);
  EXPECT_EQ(Member(json::array(), "a"), nullptr);
}

// Bad bytes are replaced before the parser runs, since it would reject them itself.
TEST(ParseJSON, IllFormedUTF8ReadsAsReplacement) {
  json out;
  ASSERT_FALSE(ParseJSON("[\"a\xFFz\", \"\xE2\x82\"]", out));
  EXPECT_EQ(out[0], "a\uFFFDz");
  EXPECT_EQ(out[1], "\uFFFD\uFFFD");
  // Escapes of any kind read back, including the ones the writer makes.
  ASSERT_FALSE(ParseJSON(R"(["\u003cb\u003e\u0026\u2028", "\ud83d\ude00"])", out));
  EXPECT_EQ(out[0], "<b>&\u2028");
  EXPECT_EQ(out[1], "😀");
}

TEST(ValidUTF8, RefusesWhatParseRepairs) {
  // The last text is U+10FFFF, the highest code point; the last bad one encodes 0x110000, just
  // above it.
  for (std::string_view ok : {"", "abc", "\u00e9\u20ac\U0001F600", "\xF4\x8F\xBF\xBF"}) EXPECT_TRUE(ValidUTF8(ok)) << ok;
  // A stray byte, a cut sequence, an overlong "/", a surrogate, above U+10FFFF.
  for (std::string_view bad : {"a\xFFz", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
}

TEST(KeyMatches, ExactOrASCIIFold) {
  EXPECT_TRUE(KeyMatches("httpPort", "httpPort"));
  EXPECT_TRUE(KeyMatches("HTTPPORT", "httpPort"));
  EXPECT_FALSE(KeyMatches("httpPort2", "httpPort"));
  EXPECT_FALSE(KeyMatches("\u212Aey", "key"));  // the Kelvin sign is not ASCII
  // These two characters differ by 0x20, as letter cases do, so folding by that bit alone would
  // match them.
  EXPECT_FALSE(KeyMatches("h@", "h`"));         // only letters fold
}

// The parser's number kind decides, not the value: 25.0 and 4e1 are floats and refused.
// 9223372036854775808 still fits uint64, so the message can show it; -9223372036854775809 fits no
// integer type, becomes a float and loses its digits.
TEST(ReadInt, OnlyIntegersInRange) {
  struct Case {
    std::string text;
    std::int64_t want;  // when message is empty
    std::string message;
  } cases[] = {
      {"25", 25, ""},
      {"-5", -5, ""},
      {"null", 7, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", 0, "json: cannot unmarshal number 9223372036854775808 into delay.seconds of type int64"},
      {"-9223372036854775809", 0, "json: cannot unmarshal number into delay.seconds of type int64"},
      {"25.0", 0, "json: cannot unmarshal number into delay.seconds of type int64"},
      {"4e1", 0, "json: cannot unmarshal number into delay.seconds of type int64"},
      {"\"25\"", 0, "json: cannot unmarshal string into delay.seconds of type int64"},
      {"true", 0, "json: cannot unmarshal bool into delay.seconds of type int64"},
      {"[25]", 0, "json: cannot unmarshal array into delay.seconds of type int64"},
      {"{}", 0, "json: cannot unmarshal object into delay.seconds of type int64"},
  };
  for (const auto& c : cases) {
    json v;
    ASSERT_FALSE(ParseJSON(c.text, v)) << c.text;
    std::int64_t got = 7;
    auto err = ReadInt(v, got, "delay.seconds");
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err->kind, JSONError::Type);
      EXPECT_EQ(err->message, c.message);
      EXPECT_EQ(got, 7) << "a refused value must not be stored";
    }
  }
}

TEST(ReadBoolAndString, NullKeepsWrongTypeRefused) {
  bool b = true;
  std::string s = "kept";
  EXPECT_FALSE(ReadBool(nullptr, b, "x"));
  EXPECT_FALSE(ReadString(nullptr, s, "x"));
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "kept");
  // The message shows a value for integers only.
  EXPECT_EQ(ReadBool(1, b, "lan")->message, "json: cannot unmarshal number 1 into lan of type bool");
  EXPECT_EQ(ReadString(false, s, "name")->message, "json: cannot unmarshal bool into name of type string");
  EXPECT_FALSE(ReadString("new", s, "x"));
  EXPECT_EQ(s, "new");
  auto unknown = UnknownFieldError("col\"our");
  EXPECT_EQ(unknown.kind, JSONError::UnknownField);
  EXPECT_EQ(unknown.message, R"(json: unknown field "col\"our")");
}

TEST(Quote, LikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Live", R"("Live")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"Ctrl+Shift F8", R"("Ctrl+Shift F8")"},
      {"éß日本😀", "\"éß日本😀\""},
      {"\u00A0\u00AD\u0085\u200B\u2028\u3000\uFEFF\uE000", R"("\u00a0\u00ad\u0085\u200b\u2028\u3000\ufeff\ue000")"},
      {"\U000F0000\U0001FFFF", R"("\U000f0000\U0001ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace common
