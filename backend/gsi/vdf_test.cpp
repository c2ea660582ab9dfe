// Steam's key-value files: tokens, the library list and the registry walk.
#include "gsi/gsi.h"
#include "gsi/vdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gsi {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokenizeVDF, Table) {
  struct Row {
    const char* what;
    std::string text;
    Tokens want;
  };
  const Row rows[] = {
      {"quoted and bare", "\"a b\" bare {x}", {"a b", "bare", "{", "x", "}"}},
      {"escapes kept", R"("C:\\Games\\Steam" "say \"hi\"")", {R"(C:\\Games\\Steam)", R"(say \"hi\")"}},
      {"braces and line breaks in quotes", "\"{\n}\"", {"{\n}"}},
      {"unclosed quote runs to the end", "\"abc {", {"abc {"}},
      {"backslash as the last byte", "\"abc\\", {"abc\\"}},
      {"comment to the end of the line", "a // b \"c\"\nd", {"a", "d"}},
      {"comment without a line break", "a //", {"a"}},
      {"single slash is a character", "a/b /", {"a/b", "/"}},
      {"comment inside a bare word stays", "a//b", {"a//b"}},
      {"0x85 and 0xA0 separate", "a\x85" "b\xA0" "c", {"a", "b", "c"}},
      {"every white space byte", "a\tb\nc\vd\fe\rf g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"bare word ends at a quote", "ab\"cd\"", {"ab", "cd"}},
      {"close before open", "} {", {"}", "{"}},
      {"empty quoted", "\"\"", {""}},
      {"nothing", "", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(tokenizeVDF(row.text), row.want) << row.what;
}

constexpr const char* twoLibraries = R"("libraryfolders"
{
	"0"
	{
		"path"		"C:\\Program Files (x86)\\Steam"
		"label"		""
		"contentid"		"1234"
		"apps"
		{
			"228980"		"412562993"
		}
	}
	"1"
	{
		"path"		"D:\\SteamLibrary"
		"apps"
		{
			"570"		"38002351"
			"730"		"36152811"
		}
	}
}
)";

TEST(LibraryFoldersWithApp, Table) {
  struct Row {
    const char* what;
    std::string text;
    std::string app;
    Tokens want;
  };
  const Row rows[] = {
      {"listing library first, doubled backslashes halved", twoLibraries, "730",
       {R"(D:\SteamLibrary)", R"(C:\Program Files (x86)\Steam)"}},
      {"app nowhere: file order", twoLibraries, "440", {R"(C:\Program Files (x86)\Steam)", R"(D:\SteamLibrary)"}},
      // The walk reads an app's size as a key too.
      {"a size equal to the app id", R"("l" { "0" { "path" "/a" "apps" { } } )"
                                     R"("1" { "path" "/b" "apps" { "228980" "730" "440" "1" } } })",
       "730", {"/b", "/a"}},
      {"old layout without apps", R"("LibraryFolders" { "TimeNextStatsReport" "1" "1" "/mnt/games" })", "730", {}},
      {"entry without path", R"("libraryfolders" { "0" { "apps" { "730" "1" } } })", "730", {}},
      {"path as a block is skipped", R"("l" { "0" { "path" { } "apps" { "730" "1" } } })", "730", {}},
      {"unclosed entry records nothing", R"("l" { "0" { "path" "/a" "apps" { "730" "1" })", "730", {}},
      {"path key must be exact", R"("l" { "0" { "Path" "/a" } })", "730", {}},
      {"four backslashes become two", R"("l" { "0" { "path" "a\\\\b" } })", "730", {R"(a\\b)"}},
  };
  for (const auto& row : rows) EXPECT_EQ(LibraryFoldersWithApp(row.text, row.app), row.want) << row.what;
}

TEST(SteamPathIn, Table) {
  struct Row {
    const char* what;
    std::string text;
    std::string want;
  };
  const std::string steam = R"("SteamPath" "/home/u/.local/share/Steam")";
  const Row rows[] = {
      {"stored as written", R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "a" "b" )" + steam +
                                R"( } } } } })",
       "/home/u/.local/share/Steam"},
      {"keys without case", R"("registry" { "hkcu" { "SOFTWARE" { "valve" { "steam" { "steampath" "/s" } } } } })",
       "/s"},
      {"after a nested block", R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "Apps" { "SteamPath" "/no" } )"
                               R"("SteamPath" "/yes" } } } } })",
       "/yes"},
      {"in a sibling block", R"("Registry" { "HKCU" { "Software" { "Valve" { "Other" { )" + steam + R"( } } } } })",
       ""},
      {"one level too high", R"("Registry" { "HKCU" { "Software" { "Valve" { )" + steam + R"( } } } })", ""},
      {"backslashes kept", R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "SteamPath" "c:\\steam" } } } } })",
       R"(c:\\steam)"},
      {"stray close first", R"(} } "Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "SteamPath" "/s" } } } } })",
       "/s"},
      {"key without value", R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "SteamPath" } } } } })", ""},
      {"value is the last token", R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "SteamPath")", ""},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(steamPathIn(row.text), row.want) << row.what;
}

// Broken files end the walks without a crash (the fuzzer tries many more).
TEST(VDF, BrokenInputEndsTheWalk) {
  const std::string inputs[] = {
      "\"unclosed",
      "} } } {",
      std::string(10000, '{') + "\"path\" \"/a\"" + std::string(10000, '}'),
      std::string(10000, '}'),
      "\x85\xA0\x85",
      "\"apps\" { \"730\" //",
      R"("path" "C:\\\\Games\\\\")",
  };
  for (const auto& in : inputs) {
    (void)tokenizeVDF(in);
    EXPECT_EQ(LibraryFoldersWithApp(in, "730"), Tokens{});
    EXPECT_EQ(steamPathIn(in), "");
  }
}

}  // namespace
}  // namespace gsi
