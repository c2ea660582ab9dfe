// The supervisor against a made-up world: processes that end when the test
// says, a clock the test sets, pauses that are recorded (and held when the
// test asks), and restart threads the test joins.
#include "backend/supervisor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace backend {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

class fakeProcess final : public Process {
 public:
  void Terminate() override {
    std::lock_guard lk(mu_);
    terminated_ = true;
  }
  bool WaitEnd(ms) override {
    std::lock_guard lk(mu_);
    return terminated_ || ended_;
  }
  void Watch(std::function<void(std::optional<int>)> onEnd) override {
    std::lock_guard lk(mu_);
    onEnd_ = std::move(onEnd);
  }
  // End is the process's end as its watcher sees it.
  void End(std::optional<int> code) {
    std::function<void(std::optional<int>)> f;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      f = std::move(onEnd_);
    }
    ASSERT_TRUE(f) << "no watcher";
    f(code);
  }
  bool Terminated() {
    std::lock_guard lk(mu_);
    return terminated_;
  }
  // Ended marks a process that is not ours as ended (it has no watcher).
  void Ended() {
    std::lock_guard lk(mu_);
    ended_ = true;
  }

 private:
  std::mutex mu_;
  bool terminated_ = false, ended_ = false;
  std::function<void(std::optional<int>)> onEnd_;
};

// world is everything the supervisor sees, as the test makes it.
class world {
 public:
  Supervisor::Hooks Hooks() {
    return {
        [this](const std::vector<std::string>& args) -> Started {
          std::lock_guard lk(mu_);
          this->args = args;
          if (!failWith.empty()) return {nullptr, failWith};
          procs_.push_back(std::make_shared<fakeProcess>());
          changed_.notify_all();
          return {procs_.back(), {}};
        },
        [this] {
          std::lock_guard lk(mu_);
          return now;
        },
        [this](ms d) {
          std::unique_lock lk(mu_);
          sleeps.push_back(d.count());
          // The page's restart pause is never held.
          changed_.wait(lk, [&] { return !hold || d == Supervisor::RestartPause; });
          if (d == Supervisor::RestartPause && duringPause) {
            auto f = std::move(duringPause);
            lk.unlock();
            f();
          }
        },
        [this](std::function<void()> fn) {
          std::lock_guard lk(mu_);
          threads_.emplace_back(std::move(fn));
        },
        [this](const std::string& name, const nlohmann::ordered_json& payload) {
          std::lock_guard lk(mu_);
          events.push_back(name + " " + payload.dump());
        },
        [this](const std::string& line) {
          std::lock_guard lk(mu_);
          logs.push_back(line);
        },
        [this]() -> std::shared_ptr<Process> {
          std::lock_guard lk(mu_);
          return older;
        },
    };
  }

  // Proc is the n-th started process (from 0), once it has started.
  std::shared_ptr<fakeProcess> Proc(std::size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(changed_.wait_for(lk, 10s, [&] { return procs_.size() > n; })) << "no start " << n;
    return n < procs_.size() ? procs_[n] : nullptr;
  }
  std::size_t Starts() {
    std::lock_guard lk(mu_);
    return procs_.size();
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold = false;
    changed_.notify_all();
  }
  // Join waits for every restart thread so far.
  void Join() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard lk(mu_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }
  ~world() {
    Release();
    Join();
  }

  // Guarded by mu_; set by the test before the supervisor runs, read after Join.
  Supervisor::Clock::time_point now{};
  std::string failWith;
  bool hold = false;
  std::function<void()> duringPause;
  std::shared_ptr<fakeProcess> older;  // a backend of the same data folder that is not ours
  std::vector<std::string> args, events, logs;
  std::vector<std::int64_t> sleeps;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<fakeProcess>> procs_;
  std::vector<std::thread> threads_;
};

struct SupervisorTest : ::testing::Test {
  world w;
  Supervisor sup{BackendArgs("/data dir", 4242, "0.3.1"), w.Hooks()};

  // crash ends the newest process with code and waits for what follows.
  void crash(std::size_t n, std::optional<int> code) {
    w.Proc(n)->End(code);
    w.Join();
  }
};

TEST_F(SupervisorTest, StartsWithTheSixArguments) {
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  EXPECT_EQ(w.args, (std::vector<std::string>{"-data", "/data dir", "-parent-pid", "4242", "-app-version", "0.3.1"}));
  const auto s = sup.State();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(w.events, (std::vector<std::string>{"backend-started null"}));
}

// Quick crashes: pauses of 800 … 4000 ms, then the cap.
TEST_F(SupervisorTest, QuickCrashesRestartWithGrowingPausesUpToTheCap) {
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  for (std::size_t n = 0; n < 6; ++n) crash(n, 1);
  EXPECT_EQ(w.sleeps, (std::vector<std::int64_t>{800, 1600, 2400, 3200, 4000}));
  EXPECT_EQ(w.Starts(), 6u);
  const auto s = sup.State();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.restarts, 5u);
  EXPECT_EQ(s.lastExit, 1);
  EXPECT_EQ(w.events.size(), 12u);
  for (std::size_t i = 0; i < w.events.size(); ++i)
    EXPECT_EQ(w.events[i], i % 2 ? "backend-exited 1" : "backend-started null") << i;
  EXPECT_EQ(sup.Status("/nowhere").dump(),
            R"({"running":false,"httpPort":3333,"lastExit":1,"restarts":5,"dataDir":"/nowhere"})");

  // The page's restart brings it back with the count at 0.
  ASSERT_EQ(sup.RestartBackend(), std::nullopt);
  EXPECT_EQ(w.sleeps.back(), 400);
  EXPECT_TRUE(sup.State().running);
  EXPECT_EQ(sup.State().restarts, 0u);
}

TEST_F(SupervisorTest, WhichEndsAreRestarted) {
  struct row {
    const char* name;
    std::optional<int> code;
    bool stopFirst;
    const char* event;
    bool restarted;
  };
  const row rows[] = {
      {"crash", 1, false, "backend-exited 1", true},
      {"clean exit", 0, false, "backend-exited 0", true},
      {"killed by a signal", std::nullopt, false, "backend-exited null", true},
      {"api could not listen", 3, false, "backend-exited 3", false},
      {"stop requested", std::nullopt, true, "backend-exited null", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    world w;
    Supervisor sup(BackendArgs("/d", 1, "0.3.1"), w.Hooks());
    ASSERT_EQ(sup.StartBackend(), std::nullopt);
    if (r.stopFirst) {
      sup.StopBackend();
      EXPECT_TRUE(w.Proc(0)->Terminated());
    }
    w.Proc(0)->End(r.code);
    w.Join();
    ASSERT_GE(w.events.size(), 2u);
    EXPECT_EQ(w.events[1], r.event);
    EXPECT_EQ(w.Starts(), r.restarted ? 2u : 1u);
    EXPECT_EQ(sup.State().running, r.restarted);
    if (!r.restarted) {
      EXPECT_EQ(sup.State().lastExit, r.code);
    }
  }
}

// The window is renewed by a start more than 60 s after it began; the
// count is raised before that start, so a renewal leaves it at 0.
TEST_F(SupervisorTest, TheRestartWindowMovesOnlyAfterMoreThanSixtySeconds) {
  const struct {
    ms after;
    std::uint32_t restarts;
  } rows[] = {{0ms, 1}, {60s, 1}, {60s + 1ms, 0}, {10min, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.after.count());
    world w;
    Supervisor sup(BackendArgs("/d", 1, "0.3.1"), w.Hooks());
    ASSERT_EQ(sup.StartBackend(), std::nullopt);
    const auto began = *sup.State().windowStart;
    w.now = began + r.after;  // no supervisor thread runs yet
    w.Proc(0)->End(1);
    w.Join();
    const auto s = sup.State();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.restarts, r.restarts);
    EXPECT_EQ(*s.windowStart, r.restarts ? began : began + r.after);
  }
}

// Five restarts within a long run: the window moved at the starts only, so
// the cap still holds however long the last backend ran.
TEST_F(SupervisorTest, TheCapHoldsWhenTheLastBackendRanLong) {
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  for (std::size_t n = 0; n < 5; ++n) crash(n, 1);
  w.now += 1h;  // no supervisor thread runs now
  crash(5, 1);
  EXPECT_EQ(w.Starts(), 6u);
  EXPECT_EQ(sup.State().restarts, 5u);
}

TEST_F(SupervisorTest, ALateWatcherChangesNothing) {
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  auto first = w.Proc(0);
  ASSERT_EQ(sup.RestartBackend(), std::nullopt);
  EXPECT_TRUE(first->Terminated());
  first->End(std::nullopt);  // noticed after the new start
  w.Join();
  const auto s = sup.State();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(s.lastExit, std::nullopt);
  EXPECT_EQ(w.Starts(), 2u);
  EXPECT_EQ(w.events, (std::vector<std::string>{"backend-started null", "backend-started null"}));
}

TEST_F(SupervisorTest, AnEndNoticedDuringTheRestartPauseIsReportedNotRestarted) {
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  w.duringPause = [&] { w.Proc(0)->End(std::nullopt); };
  ASSERT_EQ(sup.RestartBackend(), std::nullopt);
  w.Join();
  EXPECT_EQ(w.events, (std::vector<std::string>{"backend-started null", "backend-exited null", "backend-started null"}));
  EXPECT_EQ(w.Starts(), 2u);
}

TEST_F(SupervisorTest, ARestartThreadWakingAfterThePagesRestartDoesNothing) {
  w.hold = true;
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  w.Proc(0)->End(1);  // its restart thread now sleeps 800 ms
  ASSERT_EQ(sup.RestartBackend(), std::nullopt);
  w.Release();
  w.Join();
  EXPECT_EQ(w.Starts(), 2u);
  EXPECT_EQ(sup.State().restarts, 0u);
  EXPECT_EQ(sup.State().generation, 2u);
}

TEST_F(SupervisorTest, AFailedStartChangesNothingAndIsNotRetried) {
  w.failWith = "could not start relay: No such file or directory";
  EXPECT_EQ(sup.StartBackend(), w.failWith);
  EXPECT_EQ(sup.State().generation, 0u);
  EXPECT_EQ(sup.RestartBackend(), w.failWith);
  EXPECT_FALSE(sup.State().running);
  EXPECT_TRUE(w.events.empty());

  // An automatic restart that fails is reported, once.
  w.failWith.clear();
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  w.failWith = "could not start relay: Permission denied";
  crash(0, 1);
  EXPECT_EQ(w.logs, (std::vector<std::string>{"[Backend] restart failed: could not start relay: Permission denied"}));
  EXPECT_FALSE(sup.State().running);
  EXPECT_EQ(sup.State().restarts, 1u);
  EXPECT_EQ(w.Starts(), 1u);
}

// Code 3 while the backend of an earlier shell still shuts down: its end
// frees the port, so the backend starts again once, at once.
TEST_F(SupervisorTest, APortHeldByAnOlderBackendIsWaitedForOnce) {
  const std::string waiting = "[Backend] the API port is taken; waiting for the older backend of this data folder to end";
  const struct {
    const char* name;
    bool older, olderEnds;
    std::vector<std::string> logs;
  } rows[] = {
      {"no older backend", false, false, {}},
      {"an older backend that ends", true, true, {waiting}},
      {"an older backend that does not end", true, false,
       {waiting, "[Backend] the older backend of this data folder did not end"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    world w;
    if (r.older) w.older = std::make_shared<fakeProcess>();
    if (r.olderEnds) w.older->Ended();
    Supervisor sup(BackendArgs("/d", 1, "0.3.1"), w.Hooks());
    ASSERT_EQ(sup.StartBackend(), std::nullopt);
    w.Proc(0)->End(3);
    w.Join();
    EXPECT_EQ(w.logs, r.logs);
    EXPECT_TRUE(w.sleeps.empty());
    EXPECT_EQ(w.Starts(), r.olderEnds ? 2u : 1u);
    EXPECT_EQ(sup.State().running, r.olderEnds);
    if (!r.olderEnds) continue;
    EXPECT_EQ(sup.State().restarts, 1u);
    // The start after the wait ends with 3 as well: that is final.
    w.Proc(1)->End(3);
    w.Join();
    EXPECT_EQ(w.Starts(), 2u);
    EXPECT_EQ(sup.State().lastExit, 3);
    EXPECT_EQ(w.events, (std::vector<std::string>{"backend-started null", "backend-exited 3", "backend-started null",
                                                  "backend-exited 3"}));
  }
}

// Stopping for an update waits for the end, so the ports are free.
TEST_F(SupervisorTest, StopAndWaitTerminatesAndSeesTheEnd) {
  EXPECT_TRUE(sup.StopBackendAndWait(1s));  // nothing started
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  EXPECT_TRUE(sup.StopBackendAndWait(1s));
  EXPECT_TRUE(w.Proc(0)->Terminated());
  EXPECT_TRUE(sup.State().stopRequested);
}

// Two backends would race for the ports: one still running is ended first.
TEST_F(SupervisorTest, AStartEndsAPreviousBackendStillRunning) {
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  ASSERT_EQ(sup.StartBackend(), std::nullopt);
  EXPECT_TRUE(w.Proc(0)->Terminated());
  EXPECT_FALSE(w.Proc(1)->Terminated());
  EXPECT_TRUE(w.logs.empty());
}

}  // namespace
}  // namespace backend
