#include "logs/logs.h"
#include "logs/testing/capture.h"

#include <gtest/gtest.h>

namespace logs {
namespace {

using namespace logs::testing;

TEST(LogsFormatLine, LocalTimeWithMicroseconds) {
  struct Case {
    const char* zone;
    Clock::time_point t;
    std::string message, want;
  };
  const Case cases[] = {
      {"UTC", At(March2, 123'456'789), "[Test] hi", "2026/03/02 21:07:09.123456 [Test] hi\n"},
      {"CET-1", At(March2, 123'456'789), "[Test] hi", "2026/03/02 22:07:09.123456 [Test] hi\n"},
      {"UTC", At(March2, 999'999'999), "[Test] ends\n", "2026/03/02 21:07:09.999999 [Test] ends\n"},
      {"UTC", At(March2), "", "2026/03/02 21:07:09.000000 \n"},
      {"CET-1", At(1767225599, 5'000), "[Test] new year", "2026/01/01 00:59:59.000005 [Test] new year\n"},
  };
  for (const Case& c : cases) {
    TZ tz(c.zone);
    EXPECT_EQ(FormatLine(c.t, c.message), c.want) << c.zone;
  }
}

TEST(LogsRFC3339, ZoneAndFraction) {
  struct Case {
    const char* zone;
    Clock::time_point t;
    bool fraction;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", At(March2), true, "2026-03-02T21:07:09Z"},
      {"UTC", At(March2, 500'000'000), true, "2026-03-02T21:07:09.5Z"},
      {"UTC", At(March2, 500'000'000), false, "2026-03-02T21:07:09Z"},
      {"UTC", At(March2, 1), true, "2026-03-02T21:07:09.000000001Z"},
      {"UTC", At(March2, 123'456'780), true, "2026-03-02T21:07:09.12345678Z"},
      {"CET-1", At(March2, 250'000'000), true, "2026-03-02T22:07:09.25+01:00"},
      {"<+0530>-5:30", At(March2), false, "2026-03-03T02:37:09+05:30"},
      {"EST+5", At(March2), false, "2026-03-02T16:07:09-05:00"},
  };
  for (const Case& c : cases) {
    TZ tz(c.zone);
    EXPECT_EQ(RFC3339(c.t, c.fraction), c.want) << c.zone;
  }
}

using LogsLogger = TempDirTest;

// Lines go to standard error until the hub is the output, through the hub
// (and so into "app.log") afterwards, and to standard error only once the
// hub has closed.
TEST_F(LogsLogger, OutputFollowsTheHub) {
  Log("[Test] before the hub");
  auto h = open();
  ASSERT_TRUE(h);
  SetOutput(h);
  h->AddSecret("sk_live_42");
  Log("[Test] through the hub key=sk_live_42");
  std::string long_(1000, 'y');
  Printf("[Test] %d %s", 7, long_.c_str());
  h->Close();
  Log("[Test] after close");

  std::string err = stderrText(), app = logText("app.log");
  const char* order[] = {"[Test] before the hub\n", "[Test] through the hub key=***\n", "[Test] 7 yyy",
                         "[Test] after close\n"};
  std::size_t at = 0;
  for (const char* want : order) {
    at = err.find(want, at);
    EXPECT_NE(at, std::string::npos) << want;
  }
  EXPECT_EQ(err.find("sk_live_42"), std::string::npos);
  EXPECT_EQ(app.find("before the hub"), std::string::npos);
  EXPECT_NE(app.find(" [Test] through the hub key=***\n"), std::string::npos);
  EXPECT_NE(app.find(" [Test] 7 " + long_ + "\n"), std::string::npos);
  EXPECT_EQ(app.find("after close"), std::string::npos);
  // Every line carries the stamp "YYYY/MM/DD HH:MM:SS.uuuuuu ".
  for (std::size_t pos = 0; pos < err.size(); pos = err.find('\n', pos) + 1) {
    std::string stamp = err.substr(pos, 27);
    EXPECT_EQ(stamp.size(), 27u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789/:. "), std::string::npos) << stamp;
    EXPECT_EQ(stamp[4], '/');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp[26], ' ');
  }
}

// A field is cut after the hub's secrets are hidden: a cut through a stream
// key must not leave its start readable.
TEST_F(LogsLogger, FieldHidesSecretsBeforeTheCut) {
  const std::string text = std::string(195, 'a') + "live_0123456789";
  EXPECT_EQ(Field(text), std::string(195, 'a') + "live_...[+10 bytes]") << "no hub, no secrets";
  auto h = open();
  ASSERT_TRUE(h);
  SetOutput(h);
  h->AddSecret("live_0123456789");
  EXPECT_EQ(Field(text), std::string(195, 'a') + "***");
  Printf("[Test] /%s", Field(text + "\n" + text, 400).c_str());
  const std::string app = logText("app.log");
  EXPECT_EQ(app.find("live_"), std::string::npos) << app;
  const std::string shown = std::string(195, 'a') + "***";
  EXPECT_NE(app.find(" [Test] /" + shown + "\\x0a" + shown + "\n"), std::string::npos) << app;
}

}  // namespace
}  // namespace logs
