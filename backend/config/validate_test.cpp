/*
 * Table tests for the document rules and the server URL rules. Each document case starts from a
 * fresh valid configuration, breaks or stretches one part of it and compares the exact message,
 * fault and cause that Validate returns. Cases come in pairs around the limits, such as a name of
 * 40 and of 41 characters, and a few break two rules at once to pin the order of the checks. The
 * URL table calls ValidateServerURL directly and compares the fault alone.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>

namespace config {
namespace {

// The cases rely on this document passing Validate unchanged, which the "default document" case
// confirms; otherwise an unrelated fault could hide the one under test.
Config valid() {
  Config c = Default();
  Normalize(c);
  return c;
}

// Neither the optional nor the index is checked, so the document must have routes and i must be
// within them. The cases below use 0 to 3.
Route& route(Config& c, std::size_t i) { return (*c.routes)[i]; }

// Each "é" is two bytes in UTF-8, so twoByte(40) is 80 bytes but 40 code points. It passes as a
// name, which shows that the limit counts characters and not bytes.
std::string twoByte(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "é";
  return s;
}

// One edit and its expected outcome. With a null message the fault and cause are not looked at, so
// accepted cases leave them out.
struct Check {
  const char* name;
  std::function<void(Config&)> edit;  // applied to a valid document
  const char* message;                // nullptr: still valid
  // The rule that was broken; for a wrapped URL error this names the place, such as RouteServer.
  Fault fault = Fault::None;
  // The inner URL rule of a wrapped error. None also states that no cause is expected, since it is
  // compared in every failing case.
  Fault cause = Fault::None;
};

// The expected texts quote ids from the default document, such as "twitch" for route 0, "youtube"
// for route 1 and "kick" for route 2, so changing those defaults means changing this table.
TEST(Validate, FirstFaultWins) {
  const Check cases[] = {
      {"default document", [](Config&) {}, nullptr},
      {"equal ports before bad routes",
       [](Config& c) {
         // Both the ports and the route id are wrong here; the port message must win because ports
         // are checked before routes.
         c.network.rtmpPort = c.network.httpPort = 3333;
         route(c, 0).id = "Live";
       },
       "rtmpPort and httpPort must differ", Fault::PortsEqual},
      {"preset 0", [](Config& c) { c.delay.presets = std::vector<std::int64_t>{25, 0}; }, "preset 0s out of range",
       Fault::PresetRange},
      {"preset 601", [](Config& c) { c.delay.presets = std::vector<std::int64_t>{601}; }, "preset 601s out of range",
       Fault::PresetRange},
      {"id Live", [](Config& c) { route(c, 1).id = "Live"; },
       R"(route id "Live" must be 1-32 lowercase letters, digits or dashes)", Fault::RouteID},
      {"id -x", [](Config& c) { route(c, 1).id = "-x"; },
       R"(route id "-x" must be 1-32 lowercase letters, digits or dashes)", Fault::RouteID},
      {"id of 33", [](Config& c) { route(c, 1).id = std::string(33, 'a'); },
       R"(route id "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" must be 1-32 lowercase letters, digits or dashes)", Fault::RouteID},
      {"id of 32", [](Config& c) { route(c, 1).id = "0" + std::string(30, 'a') + "-"; }, nullptr},
      {"id live", [](Config& c) { route(c, 1).id = "live"; },
       R"(route id "live" must be 1-32 lowercase letters, digits or dashes)", Fault::RouteID},
      {"id app", [](Config& c) { route(c, 1).id = "app"; },
       R"(route id "app" must be 1-32 lowercase letters, digits or dashes)", Fault::RouteID},
      {"id empty", [](Config& c) { route(c, 1).id = ""; },
       R"(route id "" must be 1-32 lowercase letters, digits or dashes)", Fault::RouteID},
      {"id with a line break", [](Config& c) { route(c, 1).id = "abc\n"; },
       R"(route id "abc\n" must be 1-32 lowercase letters, digits or dashes)", Fault::RouteID},
      {"duplicate id", [](Config& c) { route(c, 3).id = "youtube"; }, R"(duplicate route id "youtube")",
       Fault::DuplicateRouteID},
      {"platform myspace", [](Config& c) { route(c, 2).platform = "myspace"; },
       R"(route "kick": unknown platform "myspace")", Fault::UnknownPlatform},
      {"platform Kick", [](Config& c) { route(c, 2).platform = "Kick"; }, R"(route "kick": unknown platform "Kick")",
       Fault::UnknownPlatform},
      {"blank name", [](Config& c) { route(c, 0).name = " \t "; }, R"(route "twitch": name must be 1-40 characters)",
       Fault::RouteName},
      {"empty name", [](Config& c) { route(c, 0).name = ""; }, R"(route "twitch": name must be 1-40 characters)",
       Fault::RouteName},
      {"name of 41", [](Config& c) { route(c, 0).name = std::string(41, 'n'); },
       R"(route "twitch": name must be 1-40 characters)", Fault::RouteName},
      {"name of 41 counted untrimmed", [](Config& c) { route(c, 0).name = " " + std::string(40, 'n'); },
       R"(route "twitch": name must be 1-40 characters)", Fault::RouteName},
      {"name of 40 two-byte characters", [](Config& c) { route(c, 0).name = twoByte(40); }, nullptr},
      {"name of 41 two-byte characters", [](Config& c) { route(c, 0).name = twoByte(41); },
       R"(route "twitch": name must be 1-40 characters)", Fault::RouteName},
      {"https server", [](Config& c) { route(c, 1).server = "https://h/app"; },
       R"(route "youtube": server URL must start with rtmp:// or rtmps://)", Fault::RouteServer, Fault::URLScheme},
      {"server without host", [](Config& c) { route(c, 1).server = "rtmp:///app"; },
       R"(route "youtube": server URL has no host)", Fault::RouteServer, Fault::URLNoHost},
      {"server with credentials", [](Config& c) { route(c, 1).server = "rtmp://u:p@h/app"; },
       R"(route "youtube": server URL must not contain credentials)", Fault::RouteServer, Fault::URLCredentials},
      {"server with a bad port", [](Config& c) { route(c, 1).server = "rtmp://h:99x/app"; },
       R"(route "youtube": server URL is not a valid URL)", Fault::RouteServer, Fault::URLInvalid},
      {"blank server is checked, not missing", [](Config& c) { route(c, 2).server = "  "; },
       R"(route "kick": server URL must start with rtmp:// or rtmps://)", Fault::RouteServer, Fault::URLScheme},
      {"enabled kick without server", [](Config& c) { route(c, 2).enabled = true; },
       R"(route "kick": server URL required)", Fault::ServerRequired},
      {"enabled twitch without server", [](Config& c) { route(c, 0).server = ""; }, nullptr},
      {"disabled tiktok without server", [](Config& c) { route(c, 3).enabled = false; }, nullptr},
      {"twitch ingest https", [](Config& c) { c.twitch.ingest = "https://ingest/app"; },
       "twitch ingest: server URL must start with rtmp:// or rtmps://", Fault::TwitchIngest, Fault::URLScheme},
      {"twitch ingest empty", [](Config& c) { c.twitch.ingest = ""; },
       "twitch ingest: server URL must start with rtmp:// or rtmps://", Fault::TwitchIngest, Fault::URLScheme},
      {"twitch ingest URL", [](Config& c) { c.twitch.ingest = "rtmps://ingest.example:443/app"; }, nullptr},
      {"hotkey Ctrl+Shift+F8", [](Config& c) { c.hotkeys.toggle = "Ctrl+Shift+F8"; }, nullptr},
      {"hotkey with a blank", [](Config& c) { c.hotkeys.toggle = "Ctrl+Shift F8"; },
       R"(invalid hotkey "Ctrl+Shift F8")", Fault::Hotkey},
      {"hotkey of 49 in clip", [](Config& c) { c.hotkeys.clip = std::string(49, 'K'); },
       R"(invalid hotkey "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK")", Fault::Hotkey},
      {"hotkey of 48 in cycle", [](Config& c) { c.hotkeys.cycle = std::string(48, 'K'); }, nullptr},
      {"hotkey fields in order",
       [](Config& c) {
         // Set in the reverse of the checking order, so the expected "enable bad" shows that the
         // order of the checks counts, not that of the edits.
         c.hotkeys.cycle = "cycle bad";
         c.hotkeys.enable = "enable bad";
       },
       R"(invalid hotkey "enable bad")", Fault::Hotkey},
      {"hotkey preset key",
       [](Config& c) { c.hotkeys.presets = std::vector<HotkeyPreset>{{"F9", 45}, {"Alt F9", 0}}; },
       R"(invalid hotkey "Alt F9")", Fault::Hotkey},
      {"hotkey preset of 0 s", [](Config& c) { c.hotkeys.presets = std::vector<HotkeyPreset>{{"F9", 45}, {"F10", 0}}; },
       "hotkey preset 0s out of range", Fault::HotkeyPresetRange},
      {"hotkey preset of 601 s", [](Config& c) { c.hotkeys.presets = std::vector<HotkeyPreset>{{"F9", 601}}; },
       "hotkey preset 601s out of range", Fault::HotkeyPresetRange},
      {"routes may be empty", [](Config& c) { c.routes->clear(); }, nullptr},
  };
  for (const Check& k : cases) {
    // Built anew for each case, so no edit leaks into the next.
    Config c = valid();
    k.edit(c);
    auto err = Validate(c);
    if (!k.message) {
      // The message is streamed only when the expectation fails, and then err holds a value, so
      // the dereference is sound.
      EXPECT_FALSE(err) << k.name << ": " << err->message;
      continue;
    }
    // Must be an ASSERT, as the lines below dereference err. It ends the whole test, so cases
    // after a missing error do not run.
    ASSERT_TRUE(err) << k.name;
    EXPECT_EQ(err->message, k.message) << k.name;
    EXPECT_EQ(err->fault, k.fault) << k.name;
    EXPECT_EQ(err->cause, k.cause) << k.name;
    // The outer error must also answer to its inner rule, so that a caller can ask for URLScheme
    // without knowing which field held the URL.
    if (k.cause != Fault::None) {
      EXPECT_TRUE(err->Is(k.cause)) << k.name;
    }
  }
}

// Puts bad keys in each of the six named fields and in a preset, so a field left out of the list
// in Validate would be noticed.
TEST(Validate, EveryHotkeyFieldIsChecked) {
  using Field = std::function<std::string&(Config&)>;
  // Each entry returns a reference, through which the loop writes first a bad key and then a good
  // one.
  const Field fields[] = {
      [](Config& c) -> std::string& { return c.hotkeys.toggle; },
      [](Config& c) -> std::string& { return c.hotkeys.enable; },
      [](Config& c) -> std::string& { return c.hotkeys.live; },
      [](Config& c) -> std::string& { return c.hotkeys.overlay; },
      [](Config& c) -> std::string& { return c.hotkeys.clip; },
      [](Config& c) -> std::string& { return c.hotkeys.cycle; },
      [](Config& c) -> std::string& {
        // The list is rebuilt on every call, so a reference from an earlier call no longer holds.
        // The first key and both durations are valid, which leaves the last key as the sole
        // possible fault.
        c.hotkeys.presets = std::vector<HotkeyPreset>{{"F9", 45}, {"", 60}};
        return c.hotkeys.presets->back().key;
      },
  };
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    // A blank inside, one character over the limit of 48, and a line break at the end, which a
    // pattern ending in $ may let through in some regex engines.
    for (std::string bad : {std::string("Ctrl+Shift F8"), std::string(49, 'a'), std::string("F8\n")}) {
      Config c = valid();
      fields[i](c) = bad;
      auto err = Validate(c);
      ASSERT_TRUE(err) << "field " << i << ": " << bad;
      EXPECT_EQ(err->message, "invalid hotkey " + common::Quote(bad)) << "field " << i;
      // Replacing the bad key must make the document valid again, which proves that the key was
      // the single cause of the error.
      fields[i](c) = "Ctrl+Shift+F8";
      EXPECT_FALSE(Validate(c)) << "field " << i;
    }
  }
}

// Covers the URL rules without a document around them, so the fault is the rule itself and not a
// wrapping RouteServer or TwitchIngest.
TEST(ValidateServerURL, Table) {
  struct Case {
    const char* url;
    Fault fault;  // None: accepted
  } cases[] = {
      {"rtmp://live.example/app", Fault::None},
      {"RTMP://live.example/app", Fault::None},
      {"rtmps://live.example:443/app/x?k=v", Fault::None},
      {" \trtmp://127.0.0.1:1935/live\n", Fault::None},
      {"rtmp://[::1]:1935/live", Fault::None},
      {"rtmp://live.example", Fault::None},
      {"https://h/app", Fault::URLScheme},
      {"h/app", Fault::URLScheme},
      {"", Fault::URLScheme},
      {"rtmpx://h/app", Fault::URLScheme},
      {"rtmp:///app", Fault::URLNoHost},
      {"rtmp:/app", Fault::URLNoHost},
      {"rtmp://:1935/app", Fault::URLNoHost},
      {"rtmp://u:p@h/app", Fault::URLCredentials},
      {"rtmp://@h/app", Fault::URLCredentials},
      {"rtmp://h:99x/app", Fault::URLInvalid},
      {"rtmp://[::1/app", Fault::URLInvalid},
      {"rtmp://h/a%zz", Fault::URLInvalid},
      {"rtmp://h/a b", Fault::URLInvalid},
      {"://h/app", Fault::URLInvalid},
  };
  for (const auto& k : cases) {
    auto err = ValidateServerURL(k.url);
    if (k.fault == Fault::None) {
      EXPECT_FALSE(err) << k.url << ": " << err->message;
    } else {
      // Stops here when no error came back, because the next line reads err->fault.
      ASSERT_TRUE(err) << k.url;
      EXPECT_EQ(err->fault, k.fault) << k.url << ": " << err->message;
    }
  }
}

}  // namespace
}  // namespace config
