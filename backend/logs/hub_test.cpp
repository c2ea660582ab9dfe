#include "logs/logs.h"
#include "logs/names.h"
#include "logs/testing/capture.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace logs {
namespace {

using namespace logs::testing;
namespace fs = std::filesystem;

using LogsHub = TempDirTest;

// modeOf is the type and permission bits of p, or 0 when it does not exist.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(LogsHub, OpenCreatesFolderAndAppLog) {
  const mode_t saved = umask(022);
  auto h = open();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Dir(), dir_);
  // Only the owner reads what the logs reveal.
  EXPECT_EQ(modeOf(root_ / "data"), S_IFDIR | 0700);
  EXPECT_EQ(modeOf(dir_), S_IFDIR | 0700);
  EXPECT_EQ(modeOf(dir_ / "app.log"), S_IFREG | 0600);
  std::error_code ec;
  auto s = h->StartSession("r", "", At(March2), ec);
  ASSERT_TRUE(s);
  EXPECT_EQ(modeOf(dir_ / s->Name), S_IFREG | 0600);
  s.reset();
  h.reset();
  // Files an older version left readable to all are closed to others.
  ::chmod((dir_ / "app.log").c_str(), 0644);
  h = open();
  ASSERT_TRUE(h);
  EXPECT_EQ(modeOf(dir_ / "app.log"), S_IFREG | 0600);
  umask(saved);
  EXPECT_EQ(h->Write("one\n"), 4u);
  EXPECT_EQ(logText("app.log"), "one\n");
  EXPECT_EQ(stderrText(), "one\n");
}

// Things in the way of the folder or of "app.log" make Open fail with the
// file system's own error.
TEST_F(LogsHub, OpenReturnsFileSystemErrors) {
  fs::create_directories(root_ / "data");
  WriteFile(root_ / "data" / "logs", "a file where the folder belongs");
  std::error_code ec;
  EXPECT_FALSE(Hub::Open(dir_, ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_FALSE(Hub::Open(dir_ / "deeper", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);

  fs::remove(root_ / "data" / "logs");
  fs::create_directories(dir_ / "app.log");
  EXPECT_FALSE(Hub::Open(dir_, ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_EQ(ec.category(), std::system_category());
}

TEST_F(LogsHub, SecretsAreReplaced) {
  struct Case {
    std::vector<std::string> secrets;  // in registration order
    std::string line, want;
  };
  const Case cases[] = {
      {{"abcd"}, "key=abcd end abcd\n", "key=*** end ***\n"},
      {{"abc"}, "key=abc\n", "key=abc\n"},  // under 4 bytes: ignored
      {{"abcd", "abcd"}, "abcdabcd\n", "******\n"},
      {{}, "nothing secret\n", "nothing secret\n"},
      // A short key inside a longer one registered first must not leave
      // the rest of the longer key visible.
      {{"live_1", "live_123456"}, "a=live_123456 b=live_1\n", "a=*** b=***\n"},
      {{"live_123456", "live_1"}, "a=live_123456 b=live_1\n", "a=*** b=***\n"},
      {{"keyA", "keyB", "keyC"}, "keyCkeyBkeyA\n", "*********\n"},
      // Keys that overlap without one holding the other are hidden together.
      {{"abcdef", "defghi"}, "x=abcdefghi\n", "x=***\n"},
      {{"aaaa"}, "aaaaa\n", "***\n"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(dir_);
    auto h = Hub::Open(dir_, ec);
    ASSERT_TRUE(h);
    for (const auto& s : c.secrets) h->AddSecret(s);
    EXPECT_EQ(h->Write(c.line), c.line.size());
    EXPECT_EQ(logText("app.log"), c.want) << c.line;
  }
  EXPECT_EQ(stderrText().find("live_1"), std::string::npos);
}

// Publishes with ever new keys cannot grow the secrets without bound: the
// keys added longest ago are forgotten, a key added again is kept.
TEST_F(LogsHub, SecretsAreBounded) {
  auto h = open();
  ASSERT_TRUE(h);
  h->AddSecret("fallback_key_1");
  for (int i = 0; i < 100000; ++i) {
    h->AddSecret("live_" + std::to_string(i) + "_attempt");
    if (i % 500 == 0) h->AddSecret("fallback_key_1");
  }
  h->Write("a=live_0_attempt b=live_99999_attempt c=fallback_key_1 d=live_98980_attempt\n");
  EXPECT_EQ(logText("app.log"), "a=live_0_attempt b=*** c=*** d=***\n");
}

// The session log's header lines pass through the same redaction as every
// line.
TEST_F(LogsHub, SessionHeaderIsRedacted) {
  auto h = open();
  ASSERT_TRUE(h);
  h->AddSecret("live_123/abc");
  std::error_code ec;
  auto s = h->StartSession("r", "# route r key=live_123/abc", At(March2), ec);
  ASSERT_TRUE(s) << ec.message();
  const std::string text = logText(s->Name);
  EXPECT_EQ(text.find("live_123"), std::string::npos) << text;
  EXPECT_NE(text.find("# route r key=***\n"), std::string::npos) << text;
}

TEST_F(LogsHub, AppLogMovesAboveFiveMiB) {
  struct Case {
    const char* name;
    std::int64_t initial;  // bytes of "app.log" before Open
    std::size_t line;      // bytes of the line written then
    bool movedAtOpen, movedByWrite;
  };
  const Case cases[] = {
      {"exactly 5 MiB stays and is appended to", MoveThreshold, 10, false, true},
      {"one byte more moves at open", MoveThreshold + 1, 10, true, false},
      {"a write across the threshold moves after it", 5242000, 1000, false, true},
      {"a write up to the threshold does not", 5242000, 880, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string initial(static_cast<std::size_t>(c.initial), 'o');
    WriteFile(dir_ / "app.log", initial);
    auto h = open();
    ASSERT_TRUE(h);
    EXPECT_EQ(fs::exists(dir_ / "app.previous.log"), c.movedAtOpen);
    EXPECT_EQ(fs::file_size(dir_ / "app.log"), c.movedAtOpen ? 0 : initial.size());

    std::string line(c.line - 1, 'x');
    line += '\n';
    h->Write(line);
    if (c.movedByWrite) {
      EXPECT_TRUE(logText("app.previous.log") == initial + line);
      EXPECT_EQ(fs::file_size(dir_ / "app.log"), 0u);
      h->Write("next\n");
      EXPECT_EQ(logText("app.log"), "next\n");
    } else {
      EXPECT_TRUE(logText("app.log") == (c.movedAtOpen ? "" : initial) + line);
      EXPECT_EQ(fs::exists(dir_ / "app.previous.log"), c.movedAtOpen);
    }
  }
}

// When the new "app.log" cannot be opened after a move, the hub goes on
// without it and the other outputs still get every line.
TEST_F(LogsHub, FailedMoveLeavesAppLogClosed) {
  fs::create_directories(dir_);
  WriteFile(dir_ / "app.log", std::string(MoveThreshold - 4, 'o'));
  auto h = open();
  ASSERT_TRUE(h);
  std::error_code ec;
  auto s = h->StartSession("r", "", At(March2), ec);
  ASSERT_TRUE(s);
  // Swap the open file for a folder: the move's rename then cannot replace
  // anything and the reopen meets the folder.
  fs::remove(dir_ / "app.log");
  fs::create_directories(dir_ / "app.log");
  EXPECT_EQ(h->Write("crosses\n"), 8u);
  EXPECT_EQ(h->Write("after\n"), 6u);
  EXPECT_TRUE(fs::is_directory(dir_ / "app.log"));
  EXPECT_NE(logText(s->Name).find("crosses\nafter\n"), std::string::npos);
  EXPECT_TRUE(stderrText().ends_with("crosses\nafter\n"));
}

TEST_F(LogsHub, SessionLogLines) {
  struct Case {
    const char* zone;
    std::string name, started, ended;
  };
  const Case cases[] = {
      {"UTC", "session-20260302-210709-myroute1.log", "# started 2026-03-02T21:07:09Z", "# ended 2026-03-02T21:08:14Z"},
      {"CET-1", "session-20260302-220709-myroute1.log", "# started 2026-03-02T22:07:09+01:00",
       "# ended 2026-03-02T22:08:14+01:00"},
      {"EST+5", "session-20260302-160709-myroute1.log", "# started 2026-03-02T16:07:09-05:00",
       "# ended 2026-03-02T16:08:14-05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    TZ tz(c.zone);
    auto h = open();
    ASSERT_TRUE(h);
    std::error_code ec;
    auto s = h->StartSession("My Route_1", "# route My Route_1 -> twitch", At(March2, 900'000'000), ec);
    ASSERT_TRUE(s) << ec.message();
    EXPECT_EQ(s->Name, c.name);
    h->Write("during\n");
    s->Close(At(March2 + 65));
    h->Write("after\n");
    s->Close(At(March2 + 99));  // does nothing
    EXPECT_EQ(logText(c.name), "# ZentuDelay stream session\n" + c.started +
                                   "\n# route My Route_1 -> twitch\nduring\n" + c.ended + "\n");
  }
}

TEST_F(LogsHub, SessionNames) {
  TZ tz("UTC");
  const std::pair<const char*, const char*> cases[] = {
      {"My Route_1", "session-20260302-210709-myroute1.log"},
      {"twitch", "session-20260302-210709-twitch.log"},
      {"../Ü-x/..", "session-20260302-210709--x.log"},
      {"", "session-20260302-210709-.log"},
  };
  for (auto [route, want] : cases) {
    EXPECT_EQ(sessionName(route, At(March2, 999'999'999)), want);
    EXPECT_TRUE(validName(want)) << want;
  }
}

// Two sessions of one route in the same second share a file name; the
// second empties the file and both then append, so nothing is written
// over and no hole appears where the first one's offset pointed.
TEST_F(LogsHub, SameSecondSessionsAppend) {
  auto h = open();
  std::error_code ec;
  auto a = h->StartSession("r", "# first", At(March2), ec);
  h->Write("line one of first only\n");
  auto b = h->StartSession("r", "# second", At(March2), ec);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Name, b->Name);
  h->Write("shared\n");
  b->Close(At(March2 + 1));
  a->Close(At(March2 + 2));
  std::string text = logText(a->Name);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text, "# ZentuDelay stream session\n# started " + RFC3339(At(March2), false) +
                      "\n# second\nshared\nshared\n" + "# ended " + RFC3339(At(March2 + 1), false) + "\n# ended " +
                      RFC3339(At(March2 + 2), false) + "\n");
}

TEST_F(LogsHub, StartSessionFailureRegistersNothing) {
  TZ tz("UTC");
  auto h = open();
  fs::create_directories(dir_ / "session-20260302-210709-r.log");
  std::error_code ec;
  auto s = h->StartSession("r", "", At(March2), ec);
  EXPECT_FALSE(s);
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_TRUE(h->List().empty());
  EXPECT_EQ(h->Write("x\n"), 2u);
}

TEST_F(LogsHub, CloseLeavesStandardErrorOnly) {
  auto h = open();
  std::error_code ec;
  auto s = h->StartSession("r", "", At(March2), ec);
  ASSERT_TRUE(s);
  h->Write("before\n");
  h->Close();
  h->Write("after\n");
  s->Close(At(March2 + 1));  // already closed by the hub: no end line
  EXPECT_TRUE(logText("app.log").ends_with("before\n"));
  std::string session = logText(s->Name);
  EXPECT_TRUE(session.ends_with("before\n")) << session;
  EXPECT_TRUE(stderrText().ends_with("before\nafter\n"));
  EXPECT_FALSE(h->StartSession("r2", "", At(March2), ec));
  EXPECT_EQ(ec, Errc::Closed);
  EXPECT_EQ(ec.message(), "log hub closed");
  EXPECT_FALSE(fs::exists(dir_ / sessionName("r2", At(March2))));
}

TEST_F(LogsHub, PruneKeepsThirtyAndOpenOnes) {
  TZ tz("UTC");
  for (bool oldestOpen : {false, true}) {
    SCOPED_TRACE(oldestOpen ? "oldest open" : "all closed");
    fs::remove_all(dir_);
    auto h = open();
    std::error_code ec;
    std::unique_ptr<Session> oldest;
    // 31 logs on disk, one a minute; the 32nd is started below.
    for (int i = 0; i < 31; ++i) {
      std::string route = "r" + std::to_string(i);
      if (i == 0 && oldestOpen) {
        oldest = h->StartSession(route, "", At(March2), ec);
        ASSERT_TRUE(oldest);
      } else {
        WriteFile(dir_ / sessionName(route, At(March2 + 60 * i)), "old\n");
      }
    }
    auto newest = h->StartSession("new", "", At(March2 + 3600), ec);
    ASSERT_TRUE(newest);
    std::vector<FileInfo> list = h->List();
    EXPECT_EQ(list.size(), oldestOpen ? 31u : 30u);
    EXPECT_EQ(fs::exists(dir_ / sessionName("r0", At(March2))), oldestOpen);
    EXPECT_FALSE(fs::exists(dir_ / sessionName("r1", At(March2 + 60))));
    EXPECT_TRUE(fs::exists(dir_ / sessionName("r2", At(March2 + 120))));
    EXPECT_EQ(list.front().Name, newest->Name);
  }
}

TEST_F(LogsHub, ListOrderAndActive) {
  TZ tz("UTC");
  auto h = open();
  std::error_code ec;
  auto live = h->StartSession("b", "", At(March2), ec);
  ASSERT_TRUE(live);
  WriteFile(dir_ / "session-20260302-210709-a.log", "12345");
  WriteFile(dir_ / "session-20260302-210709-c.log", "");
  WriteFile(dir_ / "session-20260101-000000-z.log", "");
  WriteFile(dir_ / "session-notes.txt", "");
  WriteFile(dir_ / "other.log", "");
  fs::create_directories(dir_ / "session-20270101-000000-dir.log");
  const timespec times[2] = {{1767225600, 500'000'000}, {1767225600, 500'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "session-20260302-210709-a.log").c_str(), times, 0), 0);

  std::vector<FileInfo> list = h->List();
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f.Name + (f.Active ? " active" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"session-20260302-210709-c.log", "session-20260302-210709-b.log active",
                                             "session-20260302-210709-a.log", "session-20260101-000000-z.log"}));
  EXPECT_EQ(ToJSON(list[2]).dump(),
            R"({"name":"session-20260302-210709-a.log","bytes":5,"modified":"2026-01-01T00:00:00.5Z","active":false})");
  live->Close(At(March2 + 1));
  EXPECT_FALSE(h->List()[1].Active);
}

// Outside text cannot stretch, split or scramble a line: control
// characters, separators, direction overrides and bytes that are not UTF-8
// show as \xNN, and what is too long is cut at a character boundary with the
// count of the bytes left out.
TEST(LogsClean, OneBoundedLineOfUTF8) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", 200, "plain text"},
      {"two\nlines\r\tand a tab", 200, "two\\x0alines\\x0d\\x09and a tab"},
      {"esc \x1b[31mred\x7f", 200, "esc \\x1b[31mred\\x7f"},
      {"Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xae", 200,
       "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xae"},
      {"\xc2\x9b" "1m C1 \xc2\xa0", 200, "\\xc2\\x9b1m C1 \xc2\xa0"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xae" "c\xe2\x81\xa6" "d\xe2\x80\x94", 200,
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xaec\\xe2\\x81\\xa6d\xe2\x80\x94"},
      // A stray continuation byte, an overlong "/", a surrogate, a code
      // point past U+10FFFF and a sequence cut short.
      {"\x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe6\x9d", 200,
       "\\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xe6\\x9d"},
      {"abcdefghij", 4, "abcd...[+6 bytes]"},
      {"ab\xe6\x9d\xb1\xe4\xba\xac", 4, "ab...[+6 bytes]"},
      {"a\nb", 4, "a...[+2 bytes]"},
      {std::string(65536, 'k'), FieldLimit, std::string(FieldLimit, 'k') + "...[+65336 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string got = Clean(c.text, c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Clean(got, got.size()), got) << "clean text stays as it is";
  }
  // Every byte value, many times over.
  std::string all;
  for (int i = 0; i < 65536; ++i) all += static_cast<char>(i * 7 % 256);
  const std::string got = Clean(all, FieldLimit);
  EXPECT_LE(got.size(), FieldLimit + 20);
  EXPECT_EQ(Clean(got, got.size()), got);
}

// The hub writes every line as one line of at most LineLimit bytes and the
// mark of the cut, to every output.
TEST_F(LogsHub, WriteBoundsEveryLine) {
  auto h = open();
  ASSERT_TRUE(h);
  std::error_code ec;
  auto s = h->StartSession("r", "# header", At(March2), ec);
  ASSERT_TRUE(s);
  std::string huge = "2026/03/02 21:07:09.000000 [Ingest] /";
  for (int i = 0; i < 4096; ++i) huge += "app\n\xff\x1b[2J name ";
  huge += '\n';
  EXPECT_EQ(h->Write(huge), huge.size());
  h->Write("next\n");
  for (const std::string& text : {logText("app.log"), stderrText()}) {
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text.substr(0, 200);
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_LE(first.size(), LineLimit + 20);
    EXPECT_TRUE(first.starts_with("2026/03/02 21:07:09.000000 [Ingest] /app\\x0a\\xff\\x1b[2J name "))
        << first.substr(0, 80);
    EXPECT_NE(first.find("...[+"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\nnext\n"));
  }
  EXPECT_NE(logText(s->Name).find("\\x0a\\xff"), std::string::npos);
}

// A session log stops taking lines at SessionLimit and says so; its end
// line still follows, and "app.log" keeps every line.
TEST_F(LogsHub, SessionLogStopsAtItsLimit) {
  TZ tz("UTC");
  auto h = open();
  ASSERT_TRUE(h);
  std::error_code ec;
  auto s = h->StartSession("r", "# header", At(March2), ec);
  ASSERT_TRUE(s);
  const std::string head = logText(s->Name);
  const std::string line = std::string(1023, 'x') + '\n';
  const int lines = static_cast<int>(SessionLimit / 1024) + 10;
  for (int i = 0; i < lines; ++i) h->Write(line);
  s->Close(At(March2 + 60));

  const std::string text = logText(s->Name);
  const std::size_t kept = (static_cast<std::size_t>(SessionLimit) - head.size()) / line.size();
  ASSERT_TRUE(text.starts_with(head));
  const std::size_t tail = head.size() + kept * line.size();
  EXPECT_EQ(text.find_first_not_of("x\n", head.size()), tail);
  const std::string last = text.substr(tail);
  EXPECT_TRUE(last.starts_with("# cut 20")) << last;
  EXPECT_TRUE(last.ends_with(": the log reached 5 MiB, later lines are left out\n# ended 2026-03-02T21:08:09Z\n"))
      << last;
  EXPECT_LE(text.size(), static_cast<std::size_t>(SessionLimit) + 200);
  const std::size_t inApp = fs::file_size(dir_ / "app.log") + fs::file_size(dir_ / "app.previous.log");
  EXPECT_EQ(inApp, lines * line.size());
}

// Log names may lead to anything in the folder: only a regular file opens,
// and nothing waits for a FIFO's writer or follows a link out.
TEST_F(LogsHub, OpenRegularOpensOnlyFiles) {
  fs::create_directories(dir_);
  WriteFile(dir_ / "app.log", "lines\n");
  WriteFile(root_ / "config.json", "{\"token\":\"secret\"}");
  fs::create_symlink(root_ / "config.json", dir_ / "app.previous.log");
  fs::create_symlink("app.log", dir_ / "session-20260302-210709-link.log");
  ASSERT_EQ(::mkfifo((dir_ / "session-20260302-210709-fifo.log").c_str(), 0600), 0);
  fs::create_directories(dir_ / "session-20260302-210709-dir.log");
  struct Case {
    const char* name;
    std::error_code want;
  };
  const Case cases[] = {
      {"app.log", {}},
      {"app.previous.log", make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"session-20260302-210709-link.log", make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"session-20260302-210709-fifo.log", Errc::NotRegular},
      {"session-20260302-210709-dir.log", Errc::NotRegular},
      {"session-20260302-210709-none.log", make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec = make_error_code(std::errc::io_error);
    const int fd = OpenRegular(dir_ / c.name, ec);
    EXPECT_EQ(ec.default_error_condition(), c.want.default_error_condition()) << ec.message();
    EXPECT_EQ(fd >= 0, !c.want);
    if (fd >= 0) ::close(fd);
  }
}

// A client that retries the same refused request gets one line per
// interval, the next one with the count of those held back; other kinds
// are not held back by it, and the kind seen longest ago is forgotten
// first.
TEST(LogsRepeats, OneLinePerIntervalWithTheCount) {
  using namespace std::chrono_literals;
  Repeats r(10s);
  const Repeats::Time t0{1h};
  struct Step {
    const char* key;
    std::chrono::seconds at;
    bool pass;
    std::uint64_t held;
  };
  const Step steps[] = {
      {"a", 0s, true, 0},  {"a", 1s, false, 0}, {"b", 1s, true, 0},  {"a", 9s, false, 0},
      {"a", 10s, true, 2}, {"a", 11s, false, 0}, {"a", 30s, true, 1}, {"b", 30s, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at.count()));
    std::uint64_t held = 99;
    EXPECT_EQ(r.Pass(s.key, t0 + s.at, held), s.pass);
    if (s.pass) {
      EXPECT_EQ(held, s.held);
    }
  }
  for (std::size_t i = 0; i < Repeats::MaxKinds; ++i) {
    std::uint64_t held = 0;
    EXPECT_TRUE(r.Pass("k" + std::to_string(i), t0 + 31s, held));
  }
  std::uint64_t held = 99;
  EXPECT_TRUE(r.Pass("a", t0 + 32s, held)) << "forgotten";
  EXPECT_EQ(held, 0u);
}

TEST_F(LogsHub, PathOf) {
  auto h = open();
  const char* good[] = {"app.log", "app.previous.log", "session-20260302-210709-myroute1.log",
                        "session-20260302-210709-.log", "session-20260302-210709-a-b-9.log"};
  for (const char* name : good) {
    std::error_code ec;
    EXPECT_EQ(h->PathOf(name, ec), dir_ / name);
    EXPECT_FALSE(ec) << name;
  }
  const std::string bad[] = {"../config.json",
                             "app.log.1",
                             "session-2026030-210709-x.log",
                             "APP.LOG",
                             "",
                             "app",
                             ".log",
                             "logs/app.log",
                             "/app.log",
                             "app.log/",
                             "session-20260302-21070-x.log",
                             "session-20260302-2107099-x.log",
                             "session-20260302_210709-x.log",
                             "session-20260302-210709x.log",
                             "session-20260302-210709-X.log",
                             "session-20260302-210709-../../x.log",
                             "session-20260302-210709-x.log.gz",
                             std::string("app.log\0", 8),
                             "app.log\n"};
  for (const std::string& name : bad) {
    std::error_code ec = make_error_code(std::errc::io_error);
    EXPECT_TRUE(h->PathOf(name, ec).empty()) << name;
    EXPECT_EQ(ec, ErrInvalidName) << name;
    EXPECT_EQ(ec.message(), "invalid log name");
  }
}

}  // namespace
}  // namespace logs
