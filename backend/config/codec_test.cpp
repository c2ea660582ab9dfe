/*
 * Pins down the JSON form of the settings document from both sides: text decoded onto an existing
 * Config, and a Config encoded back to text. Most decode cases start from Default(), so a value
 * that differs from its default shows what the text wrote, and one that matches shows what it left
 * alone. Encode() also serves as the equality check, because comparing two encoded texts covers
 * every written field at once. The tests share no state; within one test, several decodes may
 * build on the same Config, so their order matters.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace config {
namespace {

using common::JSONError;

// fileStart is what the store decodes a file into: the defaults without
// their routes, so a file's route list is taken exactly.
Config fileStart() {
  Config c = Default();
  c.routes.reset();
  return c;
}

TEST(Decode, KeysMatchWithoutCaseAndNullKeeps) {
  Config c = fileStart();
  ASSERT_FALSE(Decode(R"({"NETWORK":{"HTTPPORT":4000}})", c, DecodeMode::Strict));
  EXPECT_EQ(c.network.httpPort, 4000);
  EXPECT_EQ(c.network.rtmpPort, 1935);

  // Starts from Default() instead of fileStart() so that routes are present and the null has a
  // list to remove.
  c = Default();
  ASSERT_FALSE(Decode(R"({"network":null,"delay":{"seconds":null,"presets":null},"routes":null})", c,
                      DecodeMode::Lenient));
  EXPECT_EQ(c.network.httpPort, 3333);
  EXPECT_EQ(c.delay.seconds, 25);
  EXPECT_FALSE(c.delay.presets) << "null makes a list absent";
  EXPECT_FALSE(c.routes);

  // A null for the whole document is accepted even in strict mode and, like null for a nested
  // record, changes nothing.
  c = Default();
  ASSERT_FALSE(Decode("null", c, DecodeMode::Strict));
  EXPECT_EQ(Encode(c), Encode(Default()));
}

// Members apply in document order onto what is there: a later member wins,
// a repeated record adds to the earlier one, a list is replaced whole.
TEST(Decode, MembersApplyInDocumentOrder) {
  // Each row holds the full expected outcome; 1935, 3333 and {25, 120, 240} are the defaults, so
  // they mean "untouched". In the fourth row the two network records differ only in case and
  // merge: rtmpPort 5 from the first survives when the second sets httpPort 6.
  struct Case {
    const char* text;
    std::int64_t rtmp, http;
    std::vector<std::int64_t> presets;
  } cases[] = {
      {R"({"network":{"httpPort":1,"HTTPPORT":2}})", 1935, 2, {25, 120, 240}},
      {R"({"network":{"HTTPPORT":2,"httpPort":1}})", 1935, 1, {25, 120, 240}},
      {R"({"network":{"httpPort":1,"HttpPort":2,"httpPort":3}})", 1935, 3, {25, 120, 240}},
      {R"({"network":{"rtmpPort":5},"Network":{"httpPort":6}})", 5, 6, {25, 120, 240}},
      {R"({"network":{"httpPort":7},"network":null})", 1935, 7, {25, 120, 240}},
      {R"({"delay":{"presets":[30,40]},"delay":{"presets":[50]}})", 1935, 3333, {50}},
  };
  for (const auto& k : cases) {
    Config c = Default();
    ASSERT_FALSE(Decode(k.text, c, DecodeMode::Strict)) << k.text;
    EXPECT_EQ(c.network.rtmpPort, k.rtmp) << k.text;
    EXPECT_EQ(c.network.httpPort, k.http) << k.text;
    // The dereference relies on presets being present, which holds because each row starts from
    // Default() and none sets the list to null.
    EXPECT_EQ(*c.delay.presets, k.presets) << k.text;
  }
}

// The first default route is enabled and follows the delay, so reading false for both shows that a
// new element is not merged onto the old one at the same index.
TEST(Decode, ListElementsStartZeroed) {
  Config c = Default();
  ASSERT_FALSE(Decode(R"({"routes":[{"id":"main","platform":"kick"}],"hotkeys":{"presets":[{"key":"F9"}]}})", c,
                      DecodeMode::Lenient));
  // One route left of the four defaults shows the replacement. ASSERT stops the test here because
  // front() on an empty list would be undefined.
  ASSERT_EQ(c.routes->size(), 1u);
  const Route& r = c.routes->front();
  EXPECT_EQ(r.id, "main");
  EXPECT_EQ(r.name, "");
  EXPECT_FALSE(r.enabled);
  EXPECT_FALSE(r.followDelay);
  ASSERT_EQ(c.hotkeys.presets->size(), 1u);
  EXPECT_EQ(c.hotkeys.presets->front().seconds, 0);

  ASSERT_FALSE(Decode(R"({"routes":[]})", c, DecodeMode::Lenient));
  ASSERT_TRUE(c.routes);
  EXPECT_TRUE(c.routes->empty()) << "an empty list stays empty, not absent";
}

TEST(Decode, NamesAddToTheMap) {
  Config c = Default();
  // Default() leaves names absent, so an entry is seeded first; otherwise adding to the map could
  // not be told from replacing it.
  c.delay.names = {{{"45", "Warm-up"}}};
  ASSERT_FALSE(Decode(R"({"delay":{"names":{"90":"Long","45":"Short"}}})", c, DecodeMode::Strict));
  EXPECT_EQ(*c.delay.names, (std::map<std::string, std::string>{{"45", "Short"}, {"90", "Long"}}));
  // Null for one entry does not remove it: "90" stays in the map and its text goes from "Long" to
  // empty. Only null for the whole map, as in the next decode, makes names absent.
  ASSERT_FALSE(Decode(R"({"delay":{"names":{"90":null}}})", c, DecodeMode::Strict));
  EXPECT_EQ(c.delay.names->at("90"), "") << "normalisation drops the empty name";
  ASSERT_FALSE(Decode(R"({"delay":{"names":null}})", c, DecodeMode::Strict));
  EXPECT_FALSE(c.delay.names);
}

TEST(Decode, StrictRefusesUnknownKeysAtAnyDepth) {
  // The last three rows pass because names and backup hold free keys. The final one reaches backup
  // through keys in another case, so the exemption follows the matched field, not its spelling.
  struct Case {
    const char* text;
    const char* message;  // in strict mode; nullptr when accepted
  } cases[] = {
      {R"({"colour":1})", R"(json: unknown field "colour")"},
      {R"({"delay":{"bogus":1}})", R"(json: unknown field "bogus")"},
      {R"({"routes":[{"id":"a","extra":true}]})", R"(json: unknown field "extra")"},
      {R"({"automation":{"cs2":{"tokn":"x"}}})", R"(json: unknown field "tokn")"},
      {R"({"delay":{"names":{"45":"x"}}})", nullptr},
      {R"({"automation":{"obs":{"backup":{"any":{"keys":[1]}}}}})", nullptr},
      {R"({"AUTOMATION":{"OBS":{"Backup":{"x":1}}}})", nullptr},
  };
  for (const auto& k : cases) {
    // Each text is decoded in both modes onto separate documents, since lenient mode must accept
    // even the rows that strict mode refuses.
    Config strict{}, lenient{};
    auto err = Decode(k.text, strict, DecodeMode::Strict);
    if (k.message) {
      ASSERT_TRUE(err) << k.text;
      EXPECT_EQ(err->kind, JSONError::UnknownField);
      EXPECT_EQ(err->message, k.message);
    } else {
      // The streamed operands are evaluated only when the check fails, so err holds a value
      // whenever its message is read.
      EXPECT_FALSE(err) << k.text << ": " << err->message;
    }
    EXPECT_FALSE(Decode(k.text, lenient, DecodeMode::Lenient)) << k.text;
  }
}

// Integers must be written as plain digits: 25.0 and 4e1 are refused although their values are
// whole. 9223372036854775808 is one above INT64_MAX and is refused as well, with its digits in the
// message. List positions in a path count from 0, so routes[1] is the second route.
TEST(Decode, RefusalsLeaveTheDocumentUnchanged) {
  struct Case {
    std::string text;
    JSONError::Kind kind;
    // Syntax offsets count bytes from 0 and point at the offending one: in {"version":2,} the
    // comma is byte 12 and the closing brace, reported as 13, is the fault.
    std::string message;
  } cases[] = {
      {R"({"delay":{"seconds":25.0}})", JSONError::Type, "json: cannot unmarshal number into delay.seconds of type int64"},
      {R"({"delay":{"seconds":4e1}})", JSONError::Type, "json: cannot unmarshal number into delay.seconds of type int64"},
      {R"({"delay":{"seconds":"25"}})", JSONError::Type, "json: cannot unmarshal string into delay.seconds of type int64"},
      {R"({"delay":{"seconds":true}})", JSONError::Type, "json: cannot unmarshal bool into delay.seconds of type int64"},
      // Members before the fault were applied to a copy only.
      {R"({"version":5,"network":{"httpPort":1},"delay":{"seconds":"x"}})", JSONError::Type,
       "json: cannot unmarshal string into delay.seconds of type int64"},
      {R"({"delay":{"memoryMB":9223372036854775808}})", JSONError::Type,
       "json: cannot unmarshal number 9223372036854775808 into delay.memoryMB of type int64"},
      {R"({"delay":{"presets":{"0":25}}})", JSONError::Type, "json: cannot unmarshal object into delay.presets of type array"},
      {R"({"routes":{"id":"x"}})", JSONError::Type, "json: cannot unmarshal object into routes of type array"},
      {R"({"routes":[{"id":"a"},{"enabled":"yes"}]})", JSONError::Type,
       "json: cannot unmarshal string into routes[1].enabled of type bool"},
      {R"({"delay":{"presets":[25,"x"]}})", JSONError::Type, "json: cannot unmarshal string into delay.presets[1] of type int64"},
      {R"({"network":[]})", JSONError::Type, "json: cannot unmarshal array into network of type object"},
      {R"({"delay":{"names":{"45":3}}})", JSONError::Type, "json: cannot unmarshal number 3 into delay.names.45 of type string"},
      {"[]", JSONError::Type, "json: cannot unmarshal array into value of type object"},
      {R"({"version":2,})", JSONError::Syntax, "json: syntax error at offset 13"},
      {"{\"version\":2 // two\n}", JSONError::Syntax, "json: syntax error at offset 13"},
      {"\xEF\xBB\xBF{}", JSONError::Syntax, "json: byte order mark not allowed"},
      {"", JSONError::Syntax, "json: unexpected end of input"},
      {R"({"version":2} {})", JSONError::Syntax, "json: syntax error at offset 14"},
  };
  for (const auto& k : cases) {
    Config c = Default();
    std::string before = Encode(c);
    auto err = Decode(k.text, c, DecodeMode::Lenient);
    ASSERT_TRUE(err) << k.text;
    EXPECT_EQ(err->kind, k.kind) << k.text;
    EXPECT_EQ(err->message, k.message) << k.text;
    EXPECT_EQ(Encode(c), before) << k.text;
  }
}

TEST(Encode, RoundTripKeepsEverything) {
  Config c = Default();
  // Normalize fills the empty tokens with random text, so the whole output cannot be compared with
  // a fixed string; the test compares it with its own re-encoding instead.
  Normalize(c);
  // The list is deliberately unsorted and must keep its order, while the names below are sorted as
  // text, which puts "100" before "45".
  c.delay.presets = std::vector<std::int64_t>{25, 100, 45};
  c.delay.names = {{{"45", "Warm-up"}, {"100", "Long"}}};
  c.hotkeys.presets = std::vector<HotkeyPreset>{{"Ctrl+F1", 45}};
  c.routes->push_back({"main-2", "Ünïcode ✓", "custom", true, "rtmp://127.0.0.1/live", false});
  nlohmann::ordered_json backup;
  ASSERT_FALSE(common::ParseJSON(R"({"type":"rtmp_custom","settings":{"server":"rtmp://x/app","n":1.0,"a":[]}})",
                                 backup));
  c.automation.obs.backup = backup;

  std::string text = Encode(c);
  EXPECT_NE(text.find("\"names\": {\n      \"100\": \"Long\",\n      \"45\": \"Warm-up\"\n    }"), std::string::npos)
      << "names in text order";
  EXPECT_NE(text.find("\"n\": 1,\n"), std::string::npos) << "a whole float prints without .0";
  // Decoding onto a zeroed Config keeps a default from hiding a value that the decoder failed to
  // read. Strict mode also requires that the decoder knows the keys the encoder writes.
  Config back{};
  ASSERT_FALSE(Decode(text, back, DecodeMode::Strict));
  EXPECT_EQ(Encode(back), text);
}

TEST(Encode, AbsentAndEmptyDiffer) {
  Config c = Default();
  nlohmann::ordered_json j = ToJSON(c);
  EXPECT_TRUE(j["hotkeys"]["presets"].is_null());
  EXPECT_TRUE(j["delay"]["names"].is_null());
  EXPECT_FALSE(j["automation"]["obs"].contains("backup"));
  // Normalize turns the absent names into an empty map, which is then written as {} instead of
  // null.
  Normalize(c);
  c.hotkeys.presets = std::vector<HotkeyPreset>{};
  j = ToJSON(c);
  EXPECT_EQ(j["hotkeys"]["presets"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["delay"]["names"], nlohmann::ordered_json::object());
}

// A repeated key keeps its first position but takes the later value: "a" stays ahead of "b" and
// ends as 3. The same holds inside nested objects, where x becomes 2.
TEST(Encode, BackupRepeatedKeysKeepTheLaterValue) {
  Config c = Default();
  ASSERT_FALSE(Decode(R"({"automation":{"obs":{"backup":{"a":1,"b":[{"x":1,"x":2}],"a":3}}}})", c, DecodeMode::Strict));
  EXPECT_EQ(common::WriteJSON(c.automation.obs.backup, -1), R"({"a":3,"b":[{"x":2}]})");
  ASSERT_FALSE(Decode(R"({"automation":{"obs":{"backup":null}}})", c, DecodeMode::Strict));
  EXPECT_TRUE(c.automation.obs.backup.is_null());
}

// A route name with markup and a line separator must reach the file in a
// form no HTML or script context can misread, and still read back whole.
TEST(Encode, EscapedNameReadsBackInPython) {
  const std::string name = "<b>&\u2028";
  Config c = Default();
  (*c.routes)[0].name = name;
  std::string text = Encode(c);
  // The raw string makes these literal backslash escapes, as they must appear in the file.
  EXPECT_NE(text.find(R"("name": "\u003cb\u003e\u0026\u2028")"), std::string::npos);

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char dirTemplate[] = "/tmp/config_test.XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::filesystem::path dir = dirTemplate;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(dir / "config.json", std::ios::binary) << text;
  // Writing encoded bytes to stdout.buffer gives UTF-8 whatever the locale, so the output can be
  // compared with name byte for byte.
  std::string cmd = "python3 -c 'import json,sys; sys.stdout.buffer.write(json.load(open(sys.argv[1], \"rb\"))"
                    "[\"routes\"][0][\"name\"].encode())' " +
                    (dir / "config.json").string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  // Reads until fread returns 0, so the output is drained before pclose waits for the process.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got, name);
}

}  // namespace
}  // namespace config
