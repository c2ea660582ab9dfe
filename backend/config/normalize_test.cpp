/*
 * Runs Normalize over small edits of one known document and compares whole documents by their
 * encoded text. Each table case damages a base() copy with input and builds the expected document
 * from a second copy; the loop then normalises the first, compares the two and normalises again to
 * show that nothing moves any more. Comparing the full text also catches a repair that touches a
 * field the case does not mention. The two tests after the table cover what fixed text cannot:
 * tokens made at random, and a document that starts out value-initialised.
 */
#include "config/config.h"
#include "config/testing/store.h"

#include <gtest/gtest.h>

#include <functional>

namespace config {
namespace {

using testing::isToken;

// base is a normalised default document with fixed tokens, so that a case
// can compare whole documents.
Config base() {
  Config c = Default();
  // The tokens must be set before Normalize, which fills empty ones at random; two base() results
  // would then differ and no case could compare equal.
  for (std::string_view g : Games) c.automation.Rules(g)->token = "game-" + std::string(g);
  c.api.token = "api";
  Normalize(c);
  return c;
}

using Edit = std::function<void(Config&)>;

struct Repair {
  const char* name;
  Edit input;  // applied to base() before Normalize
  Edit want;   // applied to base() to build the expected document
};

const Edit same = [](Config&) {};  // normalisation restores the base document
// An empty function tests as false, and the loop then uses input to build the expected document
// too.
const Edit kept;                   // normalisation keeps the input as it is

// ints({}) is a list that is present but empty, which is a different input from the absent list
// made by reset().
std::vector<std::int64_t> ints(std::initializer_list<std::int64_t> v) { return v; }

TEST(Normalize, Repairs) {
  // In the five-own case 601 and 0 are out of range and the second 25 is a duplicate; 30, 40, 50
  // and 60 join 600 as own presets, so 70 and 80 find no place. In the case after it 6 is the
  // sixth own value and falls out, while 120 behind it is built in and stays.
  const Repair cases[] = {
      {"version 0 becomes 1", [](Config& c) { c.version = 0; }, same},
      {"other versions stay", [](Config& c) { c.version = 7; }, kept},
      {"ports outside 1-65535 reset",
       [](Config& c) {
         // 0 and 65536 are the first values past either end.
         c.network.rtmpPort = 0;
         c.network.httpPort = 65536;
         c.automation.obs.port = -1;
         c.automation.obs.host = "";
       },
       same},
      {"ports inside stay",
       [](Config& c) {
         c.network.rtmpPort = 1;
         c.network.httpPort = 65535;
       },
       kept},
      {"delay seconds 0", [](Config& c) { c.delay.seconds = 0; }, same},
      {"delay seconds -5", [](Config& c) { c.delay.seconds = -5; }, [](Config& c) { c.delay.seconds = 1; }},
      {"delay seconds 900", [](Config& c) { c.delay.seconds = 900; }, [](Config& c) { c.delay.seconds = 600; }},
      {"presets: range, duplicates, five own at most",
       [](Config& c) { c.delay.presets = ints({600, 601, 0, 25, 25, 30, 40, 50, 60, 70, 80}); },
       [](Config& c) { c.delay.presets = ints({600, 25, 30, 40, 50, 60}); }},
      {"presets: built-ins do not count as own",
       [](Config& c) { c.delay.presets = ints({1, 2, 3, 4, 5, 240, 6, 120, 25}); },
       [](Config& c) { c.delay.presets = ints({1, 2, 3, 4, 5, 240, 120, 25}); }},
      {"presets [240] stay", [](Config& c) { c.delay.presets = ints({240}); }, kept},
      {"presets []", [](Config& c) { c.delay.presets = ints({}); }, same},
      {"presets [0, 700]", [](Config& c) { c.delay.presets = ints({0, 700}); }, same},
      {"presets absent", [](Config& c) { c.delay.presets.reset(); }, same},
      {"names: built-in, trimmed, gone",
       [](Config& c) {
         // 25 is built in and cannot carry a name, 45 is an own preset and keeps its trimmed one,
         // and 90 is not in the list.
         c.delay.presets = ints({25, 45});
         c.delay.names = {{{"25", "Short"}, {"45", "  Warm-up  "}, {"90", "Old"}}};
       },
       [](Config& c) {
         c.delay.presets = ints({25, 45});
         c.delay.names = {{{"45", "Warm-up"}}};
       }},
      {"names: cut to 20 code points, blank dropped, keys are exact decimals",
       [](Config& c) {
         c.delay.presets = ints({45, 90, 100});
         // The first name has 21 letters before "-tail", so the cut at 20 takes the last ß as
         // well. These letters take two bytes each in UTF-8; a cut by bytes would keep only ten.
         // U+3000 is the ideographic space and counts as white space, so the second name is blank.
         c.delay.names = {{{"45", "ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüß-tail"}, {"90", " \u3000\t "}, {"045", "Zero"}, {"100", "x"}}};
       },
       [](Config& c) {
         c.delay.presets = ints({45, 90, 100});
         c.delay.names = {{{"45", "ÄÖÜäöüßÄÖÜäöüßÄÖÜäöü"}, {"100", "x"}}};
       }},
      // The cut may end in a blank; it is trimmed as well, so that a second
      // normalisation changes nothing.
      {"names: blank left by the cut is trimmed",
       [](Config& c) {
         c.delay.presets = ints({45});
         // "nineteen characters" is 19 long, which makes the blank before "tail" the twentieth
         // code point and the end of the cut text.
         c.delay.names = {{{"45", "nineteen characters tail"}}};
       },
       [](Config& c) {
         c.delay.presets = ints({45});
         c.delay.names = {{{"45", "nineteen characters"}}};
       }},
      {"names absent become empty", [](Config& c) { c.delay.names.reset(); }, same},
      {"strategy ECO", [](Config& c) { c.delay.strategy = "ECO"; }, same},
      {"strategy eco stays", [](Config& c) { c.delay.strategy = "eco"; }, kept},
      {"standby 0", [](Config& c) { c.delay.standbySeconds = 0; }, same},
      {"standby 10", [](Config& c) { c.delay.standbySeconds = 10; }, [](Config& c) { c.delay.standbySeconds = 30; }},
      {"standby 601", [](Config& c) { c.delay.standbySeconds = 601; },
       [](Config& c) { c.delay.standbySeconds = 600; }},
      {"memoryMB 100", [](Config& c) { c.delay.memoryMB = 100; }, same},
      {"memoryMB 255", [](Config& c) { c.delay.memoryMB = 255; }, same},
      {"memoryMB 256 stays", [](Config& c) { c.delay.memoryMB = 256; }, kept},
      {"memoryMB has no upper bound", [](Config& c) { c.delay.memoryMB = INT64_MAX; }, kept},
      {"empty twitch ingest", [](Config& c) { c.twitch.ingest = ""; }, same},
      {"clip seconds 0", [](Config& c) { c.clip.seconds = 0; }, same},
      {"clip seconds 3", [](Config& c) { c.clip.seconds = 3; }, [](Config& c) { c.clip.seconds = 5; }},
      {"clip seconds 900", [](Config& c) { c.clip.seconds = 900; }, [](Config& c) { c.clip.seconds = 600; }},
      {"routes absent", [](Config& c) { c.routes.reset(); }, same},
      {"routes empty stay empty", [](Config& c) { c.routes->clear(); }, kept},
      {"overlay value sets",
       [](Config& c) {
         // The sets are compared exactly, so "Stone" with a capital is as foreign as "middle".
         c.overlay.look = "Stone";
         c.overlay.position = "middle";
         c.overlay.badgeSize = "xl";
         c.overlay.popupSize = "";
       },
       same},
      {"overlay values inside their sets stay",
       [](Config& c) {
         c.overlay.look = "frost";
         c.overlay.position = "bottom-center";
         c.overlay.badgeSize = "s";
         c.overlay.popupSize = "l";
       },
       kept},
      {"accent upper-cased", [](Config& c) { c.overlay.accent = "#12ab34"; },
       [](Config& c) { c.overlay.accent = "#12AB34"; }},
      {"accent red", [](Config& c) { c.overlay.accent = "red"; }, same},
      {"accent five digits", [](Config& c) { c.overlay.accent = "#12ab3"; }, same},
      {"accent with a line break", [](Config& c) { c.overlay.accent = "#12ab34\n"; }, same},
      {"corners -3", [](Config& c) { c.overlay.corners = -3; }, [](Config& c) { c.overlay.corners = 0; }},
      {"corners 250", [](Config& c) { c.overlay.corners = 250; }, [](Config& c) { c.overlay.corners = 100; }},
      {"subtext trimmed and cut to 32",
       [](Config& c) { c.overlay.subtext = "  " + std::string(31, 'x') + "✓✓ "; },
       [](Config& c) { c.overlay.subtext = std::string(31, 'x') + "✓"; }},
      {"app value sets",
       [](Config& c) {
         c.app.updateMode = "daily";
         c.app.workflow = "OBS";
         // The empty language is allowed, and is also what an unknown one such as "fr" falls back
         // to.
         c.app.language = "fr";
       },
       same},
      {"language EN", [](Config& c) { c.app.language = "EN"; }, same},
      {"app values inside their sets stay",
       [](Config& c) {
         c.app.updateMode = "off";
         c.app.workflow = "multistream";
         c.app.language = "pl";
       },
       kept},
      {"game rules",
       [](Config& c) {
         GameRules& r = c.automation.lol;
         // mode is missing from the expected edit because "AUTO" falls back to "off", the value
         // base() already has.
         r.mode = "AUTO";
         r.onLive = "x";
         r.onMenu = "";
         r.seconds = 700;
         r.offGraceSeconds = -1;
         c.automation.cs2.seconds = -4;
         c.automation.dota2.offGraceSeconds = 601;
       },
       [](Config& c) {
         // A bad action becomes "keep" for each game, whatever default that game has for it.
         c.automation.lol.onLive = "keep";
         c.automation.lol.onMenu = "keep";
         c.automation.lol.seconds = 600;
         c.automation.lol.offGraceSeconds = 0;
         c.automation.cs2.seconds = 1;
         c.automation.dota2.offGraceSeconds = 600;
       }},
      {"game rule seconds 0 stays", [](Config& c) { c.automation.cs2.seconds = 0; }, same},
      {"game and recover mode",
       [](Config& c) {
         c.automation.game = "csgo";
         c.automation.recover.mode = "on";
       },
       same},
      {"untouched: hotkeys, routes, texts, booleans, backup",
       [](Config& c) {
         c.hotkeys.toggle = "not a hotkey";
         c.hotkeys.presets = std::vector<HotkeyPreset>{{"F1", 0}};
         (*c.routes)[1] = {"Bad Id", "  ", "myspace", true, "https://x", false};
         // Blanks around these texts survive: trimming is done for preset names and the overlay
         // subtext, not for addresses, folders or passwords.
         c.network.bindAddress = " 0.0.0.0 ";
         c.clip.folder = " /clips ";
         c.app.seenVersion = "v?";
         c.automation.obs.password = " pw ";
         c.automation.obs.backup = {{"k", 1}};
         c.overlay.visible = false;
       },
       kept},
  };
  for (const Repair& k : cases) {
    Config got = base(), want = base();
    k.input(got);
    (k.want ? k.want : k.input)(want);
    Normalize(got);
    EXPECT_EQ(Encode(got), Encode(want)) << k.name;
    // A copy is needed because Normalize works in place, and got is still the text to compare
    // with.
    Config again = got;
    Normalize(again);
    EXPECT_EQ(Encode(again), Encode(got)) << k.name << ": a second pass changed it";
  }
}

TEST(Normalize, FillsOnlyEmptyTokens) {
  Config c = base();
  c.automation.dota2.token = "";
  c.api.token = "";
  Normalize(c);
  EXPECT_EQ(c.automation.cs2.token, "game-cs2");
  EXPECT_EQ(c.automation.lol.token, "game-lol");
  EXPECT_TRUE(isToken(c.automation.dota2.token));
  EXPECT_TRUE(isToken(c.api.token));
  EXPECT_NE(c.automation.dota2.token, c.api.token);
}

TEST(Normalize, ZeroDocumentBecomesTheDefaults) {
  Config zero{};
  Normalize(zero);
  Config def = Default();
  // def is normalised as well, so both sides went through the same repairs.
  Normalize(def);
  // Booleans are not defaulted: only the values normalisation repairs.
  EXPECT_EQ(zero.version, 1);
  EXPECT_EQ(zero.network.rtmpPort, def.network.rtmpPort);
  EXPECT_EQ(zero.delay.presets, def.delay.presets);
  EXPECT_EQ(zero.routes->size(), 4u);
  EXPECT_EQ(zero.overlay.accent, "#FBBF24");
  EXPECT_EQ(zero.automation.obs.host, "127.0.0.1");
  // Tokens are random per document, so only their presence can be checked here, not equality with
  // def.
  EXPECT_FALSE(zero.automation.cs2.token.empty());
}

}  // namespace
}  // namespace config
