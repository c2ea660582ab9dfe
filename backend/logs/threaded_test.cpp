// Eight threads log through the process logger from before the hub is its
// output until after the hub has closed, while sessions open and close and
// two keys are registered. Every file must then hold whole, well-formed
// lines in each thread's order, and no key.
#include "logs/logs.h"
#include "logs/testing/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>

namespace logs {
namespace {

using namespace logs::testing;
namespace fs = std::filesystem;

constexpr int threads = 8;
constexpr int linesEach = 20'000;
constexpr int total = threads * linesEach;
// keyA contains keyB, and keyB is registered first: only longest-first
// replacement hides all of keyA.
const std::string keyA = "live_123456789_abcdef", keyB = "123456789";

// parse checks one logged line, "<stamp> [T<t>] n=<n> a=<x> b=<y>" with x
// and y "-" or "***", and gives its thread and number.
bool parse(std::string_view line, int& t, int& n) {
  if (line.size() < 27 || line[4] != '/' || line[19] != '.' || line[26] != ' ') return false;
  if (line.substr(0, 26).find_first_not_of("0123456789/:. ") != std::string_view::npos) return false;
  line.remove_prefix(27);
  if (!line.starts_with("[T")) return false;
  line.remove_prefix(2);
  auto r = std::from_chars(line.data(), line.data() + line.size(), t);
  if (r.ec != std::errc{} || t < 0 || t >= threads) return false;
  line = {r.ptr, static_cast<std::size_t>(line.data() + line.size() - r.ptr)};
  if (!line.starts_with("] n=")) return false;
  line.remove_prefix(4);
  r = std::from_chars(line.data(), line.data() + line.size(), n);
  if (r.ec != std::errc{} || n < 0 || n >= linesEach) return false;
  line = {r.ptr, static_cast<std::size_t>(line.data() + line.size() - r.ptr)};
  for (std::string_view tail : {" a=- b=-", " a=- b=***", " a=*** b=-", " a=*** b=***"}) {
    if (line == tail) return true;
  }
  return false;
}

struct Check {
  int lines = 0;
  int perThread[threads] = {};
};

// checkFile walks every line of text: session-log header and end lines are
// allowed where a session log has them; every other line must parse and
// follow its thread's previous one.
Check checkFile(const std::string& name, const std::string& text) {
  Check c;
  int last[threads];
  std::fill(std::begin(last), std::end(last), -1);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
  EXPECT_EQ(text.find(keyA), std::string::npos) << name;
  EXPECT_EQ(text.find(keyB), std::string::npos) << name;
  std::size_t start = 0;
  for (int i = 0; start < text.size(); ++i) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (name.starts_with("session-") && ((i < 3 && line.starts_with("# ")) || line.starts_with("# ended "))) continue;
    int t = 0, n = 0;
    if (!parse(line, t, n)) {
      ADD_FAILURE() << name << ": malformed line " << i << ": " << line;
      return c;
    }
    EXPECT_GT(n, last[t]) << name << ": thread " << t << " out of order";
    last[t] = n;
    ++c.lines;
    ++c.perThread[t];
  }
  return c;
}

using LogsThreaded = TempDirTest;

TEST_F(LogsThreaded, LinesStayWholeAndKeysHidden) {
  auto h = open();
  ASSERT_TRUE(h);
  std::atomic<int> progress{0};
  std::atomic<bool> useA{false}, useB{false};

  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < linesEach; ++n) {
        // A key appears in lines only once it is registered.
        const char* a = useA.load() ? keyA.c_str() : "-";
        const char* b = useB.load() ? keyB.c_str() : "-";
        Printf("[T%d] n=%d a=%s b=%s", t, n, a, b);
        progress.fetch_add(1);
      }
    });
  }

  // waitFor returns once the writers have logged `lines` lines; bounded in
  // time so that a stuck writer fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto waitFor = [&](int lines) {
    while (progress.load() < lines && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };

  waitFor(total / 16);
  SetOutput(h);
  int sessions = 0;
  std::unique_ptr<Session> prev;
  for (int step = 1; step <= 40; ++step) {
    std::error_code ec;
    auto s = h->StartSession("route-" + std::to_string(step % 3), "# threaded", At(March2 + step), ec);
    ASSERT_TRUE(s) << ec.message();
    ++sessions;
    if (step == 8) {
      h->AddSecret(keyB);
      useB = true;
    }
    if (step == 16) {
      h->AddSecret(keyA);
      useA = true;
    }
    waitFor(total / 16 + step * (total / 50));
    if (prev) prev->Close(At(March2 + step));
    prev = std::move(s);  // two sessions overlap at each step
  }
  h->Close();
  for (auto& w : writers) w.join();
  SetOutput(nullptr);
  prev.reset();
  ASSERT_EQ(progress.load(), total);

  Check err = checkFile("stderr", stderrText());
  EXPECT_EQ(err.lines, total);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(err.perThread[t], linesEach) << t;

  int sessionFiles = 0, sessionLines = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    Check c = checkFile(name, ReadFile(entry.path()));
    if (name.starts_with("session-")) {
      ++sessionFiles;
      sessionLines += c.lines;
    }
  }
  EXPECT_EQ(sessionFiles, std::min(sessions, static_cast<int>(KeptSessions)));
  EXPECT_GT(sessionLines, 0);
  EXPECT_TRUE(fs::exists(dir_ / "app.previous.log"));
}

}  // namespace
}  // namespace logs
