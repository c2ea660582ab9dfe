#include "entry/entry.h"

#include <gtest/gtest.h>

namespace entry {
namespace {

TEST(Flags, Parse) {
  struct {
    std::vector<std::string> args;
    Parsed::Outcome outcome;
    std::string problem;
    Flags want;  // Run only
  } cases[] = {
      {{}, Parsed::Run, "", {"def", "", 0, 0, 0, "", false}},
      {{"-version", "-app-version", "1.2.3"}, Parsed::Run, "", {"def", "", 0, 0, 0, "1.2.3", true}},
      {{"--data=/d", "-web", "w", "--parent-pid", "42"}, Parsed::Run, "", {"/d", "w", 42, 0, 0, "", false}},
      {{"-http-port=70000", "-rtmp-port", "-5"}, Parsed::Run, "", {"def", "", 0, 70000, -5, "", false}},
      {{"-http-port=+7"}, Parsed::Run, "", {"def", "", 0, 7, 0, "", false}},
      {{"-data="}, Parsed::Run, "", {"", "", 0, 0, 0, "", false}},
      {{"-web", "-version"}, Parsed::Run, "", {"def", "-version", 0, 0, 0, "", false}},
      {{"-version=false", "-version=T"}, Parsed::Run, "", {"def", "", 0, 0, 0, "", true}},
      {{"-http-port", "1", "-http-port", "2"}, Parsed::Run, "", {"def", "", 0, 2, 0, "", false}},
      // Parsing stops at the first argument that is not a flag, and after "--".
      {{"-version", "true", "-nope"}, Parsed::Run, "", {"def", "", 0, 0, 0, "", true}},
      {{"-parent-pid=3", "--", "-nope"}, Parsed::Run, "", {"def", "", 3, 0, 0, "", false}},
      {{"-", "-nope"}, Parsed::Run, "", {"def", "", 0, 0, 0, "", false}},
      {{"-h"}, Parsed::Help, "", {}},
      {{"--help"}, Parsed::Help, "", {}},
      {{"-nope"}, Parsed::Bad, "flag provided but not defined: -nope", {}},
      {{"--nope=1"}, Parsed::Bad, "flag provided but not defined: -nope", {}},
      {{"-Version"}, Parsed::Bad, "flag provided but not defined: -Version", {}},
      {{"-http-port=x"}, Parsed::Bad, "invalid value \"x\" for flag -http-port: parse error", {}},
      {{"-http-port", "0x10"}, Parsed::Bad, "invalid value \"0x10\" for flag -http-port: parse error", {}},
      {{"-parent-pid=99999999999999999999"},
       Parsed::Bad,
       "invalid value \"99999999999999999999\" for flag -parent-pid: parse error",
       {}},
      {{"-version=maybe"}, Parsed::Bad, "invalid boolean value \"maybe\" for -version: parse error", {}},
      {{"-version="}, Parsed::Bad, "invalid boolean value \"\" for -version: parse error", {}},
      {{"-data"}, Parsed::Bad, "flag needs an argument: -data", {}},
      {{"---data=x"}, Parsed::Bad, "bad flag syntax: ---data=x", {}},
      {{"-=x"}, Parsed::Bad, "bad flag syntax: -=x", {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Parsed p = Parse(c.args, "def");
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.problem, c.problem);
    if (c.outcome != Parsed::Run) continue;
    EXPECT_EQ(p.flags.Data, c.want.Data);
    EXPECT_EQ(p.flags.Web, c.want.Web);
    EXPECT_EQ(p.flags.ParentPID, c.want.ParentPID);
    EXPECT_EQ(p.flags.HTTPPort, c.want.HTTPPort);
    EXPECT_EQ(p.flags.RTMPPort, c.want.RTMPPort);
    EXPECT_EQ(p.flags.AppVersion, c.want.AppVersion);
    EXPECT_EQ(p.flags.Version, c.want.Version);
  }
}

TEST(Flags, UsageNamesEveryFlag) {
  const std::string u = Usage("/home/x/.config/ZentuDelay");
  for (const char* text : {"-data string", "settings and log directory (default \"/home/x/.config/ZentuDelay\")",
                           "-web string", "-parent-pid int", "-http-port int", "-rtmp-port int", "-app-version string",
                           "-version\n", "print the version and exit"})
    EXPECT_NE(u.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace entry
