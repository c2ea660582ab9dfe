/*
 * Opens real stores in temporary folders and checks the document in memory, the file on disk, the
 * revision and the subscriber calls against each other. File errors are produced by putting
 * folders or files in the way. Tokens are random, so a document is compared with the defaults only
 * after withTokensOf has copied its tokens over. The crash test forks a child that updates without
 * pause, kills it and reads what is left; it carries on with the same file from round to round, so
 * the lower bound for the stored value keeps rising.
 */
#include "config/store.h"

#include "common/lock.h"
#include "config/testing/store.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace config {
namespace {

namespace fs = std::filesystem;
using testing::isToken;
using testing::modeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// withTokensOf is the normalised defaults carrying cfg's generated tokens,
// so that a document can be compared with the defaults as a whole.
Config withTokensOf(const Config& cfg) {
  Config d = Default();
  // Normalize is run for its other effects, such as turning absent names into an empty map; the
  // tokens it generates are replaced right after.
  Normalize(d);
  d.api.token = cfg.api.token;
  for (std::string_view g : Games) d.automation.Rules(g)->token = cfg.automation.Rules(g)->token;
  return d;
}

std::unique_ptr<Store> mustOpen(const fs::path& path) {
  std::optional<StoreError> err;
  auto s = Store::Open(path, err);
  // EXPECT does not stop the test, so a null store can be returned and the callers assert it
  // before use.
  EXPECT_TRUE(s) << (err ? err->message : "");
  EXPECT_FALSE(err);
  return s;
}

// Changes nothing but succeeds, so Update still writes the file and raises the revision.
std::optional<StoreError> ok(Config&) { return std::nullopt; }

// Each case leaves an older .broken (other bytes, mode 0644) and a stale
// .tmp (mode 0644) behind: a .broken is replaced only when the file does
// not decode, and the stale .tmp must not pass its mode on.
TEST(StoreOpen, Files) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no config.json
    bool broken;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"missing", std::nullopt, false,
       [](const Config& c) {
         EXPECT_EQ(Encode(c), Encode(withTokensOf(c)));
         ASSERT_EQ(c.routes->size(), 4u);
         EXPECT_TRUE(isToken(c.api.token));
         for (std::string_view g : Games) EXPECT_TRUE(isToken(c.automation.Rules(g)->token)) << g;
         EXPECT_NE(c.api.token, c.automation.cs2.token);
       }},
      {"one port", R"({"network": {"httpPort": 4000}})", false,
       [](const Config& c) {
         Config want = withTokensOf(c);
         // The port is the only difference from the defaults: a key that the file leaves out keeps
         // its default value.
         want.network.httpPort = 4000;
         EXPECT_EQ(Encode(c), Encode(want));
       }},
      {"route without followDelay", R"({"routes": [{"id": "main", "name": "Main", "platform": "twitch", "enabled": true}]})",
       false,
       [](const Config& c) {
         // The file's list replaces the four default routes instead of merging with them, and a
         // missing followDelay reads as false although the default routes have true.
         ASSERT_EQ(c.routes->size(), 1u);
         EXPECT_EQ((*c.routes)[0].id, "main");
         EXPECT_TRUE((*c.routes)[0].enabled);
         EXPECT_FALSE((*c.routes)[0].followDelay);
       }},
      {"routes null", R"({"routes": null, "clip": {"seconds": 0}})", false,
       [](const Config& c) { EXPECT_EQ(Encode(c), Encode(withTokensOf(c))); }},
      {"trailing comma", "{\"version\": 1,}", true, {}},
      {"empty", "", true, {}},
      {"text for a number", R"({"delay": {"seconds": "x"}})", true, {}},
      {"not an object", "[1]", true, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path path = dir / "config.json";
    const fs::path broken = dir / "config.json.broken";
    if (k.file) WriteFile(path, *k.file);
    WriteFile(broken, "older");
    fs::permissions(broken, fs::perms(0644));
    WriteFile(dir / "config.json.tmp", "stale");
    fs::permissions(dir / "config.json.tmp", fs::perms(0644));

    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    const Config c = store->Get();
    // Open writes the file, but that is no update and does not count.
    EXPECT_EQ(store->Rev(), 0u);
    EXPECT_EQ(store->Path(), path);
    EXPECT_EQ(ReadFile(path), Encode(c)) << "the file is written back in full";
    EXPECT_EQ(modeOf(path), 0600);
    if (k.broken) {
      EXPECT_EQ(ReadFile(broken), *k.file);
      EXPECT_EQ(modeOf(broken), 0600);
      EXPECT_EQ(Encode(c), Encode(withTokensOf(c))) << "the defaults are used";
    } else {
      EXPECT_EQ(ReadFile(broken), "older");
    }
    if (k.check) k.check(c);
  }
}

TEST(StoreOpen, CreatesMissingFolders) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "config.json";
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(ReadFile(path), Encode(store->Get()));
  EXPECT_EQ(modeOf(dir.path() / "a"), 0755);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0755);
}

// Tests run as root, so files are made unusable by putting something in
// the way, not by permission bits.
TEST(StoreOpen, Errors) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> setup;  // returns the path to open
    StoreError::Kind kind;
    std::errc code;
    const char* op;
  } cases[] = {
      {"config.json is a folder",
       [](const TempDir& d) {
         // Opening a folder for reading succeeds; the read call is what fails, hence the "read "
         // prefix.
         fs::create_directory(d / "config.json");
         return d / "config.json";
       },
       StoreError::Kind::Read, std::errc::is_a_directory, "read "},
      {"the data folder is a file",
       [](const TempDir& d) {
         // The system reports ENOTDIR here rather than ENOENT, so Open does not take it for a
         // missing file and start from the defaults.
         WriteFile(d / "data", "x");
         return d.path() / "data" / "config.json";
       },
       StoreError::Kind::Read, std::errc::not_a_directory, "open "},
      {"a folder where the temporary file goes",
       [](const TempDir& d) {
         // With no config.json the defaults are used, so the first failure comes from writing: a
         // folder cannot be opened for writing.
         fs::create_directory(d / "config.json.tmp");
         return d / "config.json";
       },
       StoreError::Kind::Write, std::errc::is_a_directory, "open "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path path = k.setup(dir);
    std::optional<StoreError> err;
    auto store = Store::Open(path, err);
    EXPECT_FALSE(store);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, k.kind);
    EXPECT_EQ(err->code, k.code);
    EXPECT_EQ(err->message.rfind(k.op, 0), 0u) << err->message;
    EXPECT_FALSE(fs::exists(dir / "config.json.broken"));
  }
}

// A failed update leaves the document, the file, the revision and the
// subscribers alone.
TEST(StoreUpdate, FailuresChangeNothing) {
  const std::error_code refusal(EINVAL, std::system_category());
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    Store::UpdateFn fn;
    StoreError::Kind kind;
    std::error_code code;
    const char* message;  // nullptr: not checked
  } cases[] = {
      {"fn fails", {},
       [&](Config& c) -> std::optional<StoreError> {
         // The edit comes before the refusal, so the test would notice if fn worked on the current
         // document instead of a copy.
         c.delay.seconds = 40;
         return StoreError::Refused("unknown section \"x\"", refusal);
       },
       StoreError::Kind::Refused, refusal, "unknown section \"x\""},
      {"validation fails", {},
       [](Config& c) -> std::optional<StoreError> {
         // 3333 is a legal port for both fields, so Normalize lets it through and only Validate
         // objects.
         c.network.rtmpPort = c.network.httpPort = 3333;
         return std::nullopt;
       },
       StoreError::Kind::Invalid, {}, "rtmpPort and httpPort must differ"},
      {"write fails", [](const TempDir& d) { fs::create_directory(d / "config.json.tmp"); },
       [](Config& c) -> std::optional<StoreError> {
         c.delay.seconds = 40;
         return std::nullopt;
       },
       StoreError::Kind::Write, std::error_code(EISDIR, std::system_category()), nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path path = dir / "config.json";
    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    int calls = 0;
    store->Subscribe([&](Config, Config) { ++calls; });
    const std::string file = ReadFile(path);
    const std::string doc = Encode(store->Get());
    // setup must wait until Open is done: a folder at config.json.tmp would already make Open
    // fail. Open renamed its own temporary file away, so the name is free.
    if (k.setup) k.setup(dir);

    // Default() has empty tokens, so its text is the same on each call and shows below whether
    // Update wrote to out.
    Config out = Default();
    auto err = store->Update(k.fn, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, k.kind);
    EXPECT_EQ(err->code, k.code);
    if (k.message) {
      EXPECT_EQ(err->message, k.message);
    }
    if (k.kind == StoreError::Kind::Invalid) {
      EXPECT_TRUE(err->invalid.Is(Fault::PortsEqual));
    }
    EXPECT_EQ(Encode(store->Get()), doc);
    EXPECT_EQ(ReadFile(path), file);
    EXPECT_EQ(store->Rev(), 0u);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Encode(out), Encode(Default())) << "the result is left alone";
  }
}

TEST(StoreUpdate, AppliesNormalisesWritesAndTells) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  auto store = mustOpen(path);
  ASSERT_TRUE(store);

  std::vector<std::string> seen;
  std::uint64_t updates = 0;
  store->Subscribe([&](Config old, Config now) {
    ++updates;
    seen.push_back("first " + std::to_string(old.delay.seconds) + "->" + std::to_string(now.delay.seconds));
    // A subscriber reads the store after the lock is released and finds the
    // new document; its copies are its own.
    EXPECT_EQ(store->Get().delay.seconds, now.delay.seconds);
    EXPECT_EQ(store->Rev(), updates);
    // This changes the first subscriber's copy only; the second one still records 40.
    now.delay.seconds = 1;
  });
  store->Subscribe([&](Config old, Config now) {
    seen.push_back("second " + std::to_string(old.delay.seconds) + "->" + std::to_string(now.delay.seconds));
  });

  Config out;
  ASSERT_FALSE(store->Update(
      [](Config& c) -> std::optional<StoreError> {
        c.delay.seconds = 40;
        c.clip.seconds = 0;  // normalised to 60
        return std::nullopt;
      },
      &out));
  EXPECT_EQ(out.delay.seconds, 40);
  EXPECT_EQ(out.clip.seconds, 60);
  EXPECT_EQ(Encode(store->Get()), Encode(out));
  EXPECT_EQ(ReadFile(path), Encode(out));
  EXPECT_EQ(store->Rev(), 1u);

  // The next update starts from the one before.
  ASSERT_FALSE(store->Update([](Config& c) -> std::optional<StoreError> {
    EXPECT_EQ(c.delay.seconds, 40);
    c.delay.seconds = 50;
    return std::nullopt;
  }));
  EXPECT_EQ(store->Rev(), 2u);
  // Within one update the calls follow the order of Subscribe.
  EXPECT_EQ(seen, (std::vector<std::string>{"first 25->40", "second 25->40", "first 40->50", "second 40->50"}));

  // What Get hands out is the caller's own.
  Config mine = store->Get();
  mine.routes->clear();
  mine.delay.presets->push_back(30);
  EXPECT_EQ(store->Get().routes->size(), 4u);
  EXPECT_EQ(store->Get().delay.presets->size(), 3u);
  EXPECT_EQ(ReadFile(path), Encode(store->Get()));
}

#ifdef ZD_LOCK_CHECKS
TEST(StoreDeathTest, UpdateUnderAnOuterLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto store = mustOpen(dir / "config.json");
  ASSERT_TRUE(store);
  common::OrderedMutex app{common::LockLevel::Application};
  EXPECT_DEATH(
      {
        std::lock_guard lk(app);
        store->Update(ok);
      },
      "outer lock");
  common::OrderedMutex inner{common::LockLevel::Innermost};
  std::lock_guard lk(inner);
  EXPECT_FALSE(store->Update(ok)) << "an innermost lock is no outer lock";
}
#endif

// crashChild opens the store and adds 1 to delay.memoryMB until it is
// killed, writing one byte to ready after each update that returned.
[[noreturn]] void crashChild(const fs::path& path, int ready) {
  // Each way out uses _exit, which skips the exit handlers and test teardown that the fork copied
  // from the parent. The codes 2, 3 and 4 tell a failed open, update and pipe write apart in the
  // status the parent prints.
  std::optional<StoreError> err;
  auto store = Store::Open(path, err);
  if (!store) ::_exit(2);
  // The time and count limits end a child whose parent died before killing it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
    if (store->Update([](Config& c) -> std::optional<StoreError> {
          c.delay.memoryMB += 1;
          return std::nullopt;
        })) {
      ::_exit(3);
    }
    const char b = 'u';
    // A full pipe gives EAGAIN and the byte is lost, which only makes the parent's count lower
    // than the true one.
    if (::write(ready, &b, 1) < 0 && errno != EAGAIN) ::_exit(4);
  }
  ::_exit(0);
}

// A process killed at any point of its updates leaves a whole file that
// holds at least every update that returned.
TEST(StoreCrash, KilledWhileUpdatingLeavesAWholeFile) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // No file exists before the first round, so the child starts counting from the default.
  std::int64_t last = Default().delay.memoryMB;

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Without O_NONBLOCK a full pipe would block the child in write, and the kill would no longer
    // land in an update.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      crashChild(path, fds[1]);
    }
    ::close(fds[1]);

    // Let a few updates through, then kill at a random moment.
    const int want = std::uniform_int_distribution<int>(1, 4)(rng);
    int got = 0;
    char buf[64];
    while (got < want) {
      pollfd p{fds[0], POLLIN, 0};
      // A timeout after ten seconds or a closed pipe leaves got below want, which the assertions
      // further down report.
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    // Up to 3 ms more lets the kill fall anywhere between opening the temporary file and the
    // rename, or between two updates.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure the child is gone and no longer writes before the file is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
    ASSERT_GE(got, want);

    // The raw file is decoded before a store is opened on it, because Open would replace a damaged
    // file with the defaults and hide the damage.
    const std::string text = ReadFile(path);
    Config c = Default();
    c.routes.reset();
    ASSERT_FALSE(Decode(text, c, DecodeMode::Lenient)) << text;
    // A lower bound, since the last rename may have happened without its byte being counted. With
    // last 1536 and got 3 the file must hold at least 1539; 1540 is fine too.
    EXPECT_GE(c.delay.memoryMB, last + got) << "an update that returned is on disk";

    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(fs::exists(dir / "config.json.broken"));
    EXPECT_EQ(store->Get().delay.memoryMB, c.delay.memoryMB);
    last = c.delay.memoryMB;
  }
}

}  // namespace
}  // namespace config
