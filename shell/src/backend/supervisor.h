// The supervisor: the shell runs the backend program as its child and keeps
// it running. It starts it, notices its end, restarts it after a crash with
// a growing pause and a cap, stops it on request and reports its state.
//
//   backend::Supervisor sup(backend::BackendArgs(dir, ::getpid(), "0.3.1"), hooks);
//   if (auto err = sup.StartBackend()) report(*err);  // "could not start relay: …"
//   ...
//   sup.StopBackend();
//
// Restarts: an end that was not asked for (StopBackend) and whose exit code
// is not 3 (the backend's API could not listen: a restart would fail alike)
// is restarted after (r + 1) × 800 ms, r being the restarts counted so far
// in the restart window, at most five times a window. The window begins
// at a start more than 60 s after the window before began; it moves only
// at a start, so after the fifth restart only RestartBackend brings the
// backend back. Code 3 is final unless an older backend of the same data
// folder still runs (an earlier shell's, shutting down after its shell
// went): then the backend starts again as soon as that one has ended; a
// start made so that ends with 3 again is final. Each end of the current
// start emits "backend-exited" with the exit code (null when the process
// died of a signal, our own stop included); each start emits
// "backend-started".
//
// Threads: every operation may be called from any thread. The state has one
// lock, never held while a process starts, while waiting or while an event
// is emitted; only StopBackend signals the child under it. Starts take
// turns, each after the one before has finished. A watcher of an
// older start (its generation) changes nothing, so an end noticed late does
// not touch a newer backend.
#pragma once

#include "backend/backend.h"
#include "common/lock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace backend {

// Process is one started backend process.
class Process {
 public:
  virtual ~Process() = default;
  // Terminate ends the process at once (no orderly shutdown); nothing
  // happens once it has ended.
  virtual void Terminate() = 0;
  // WaitEnd waits at most limit for the process to end; true once it has.
  virtual bool WaitEnd(std::chrono::milliseconds limit) = 0;
  // Watch has onEnd called once, on another thread, when the process has
  // ended: with its exit code, or none when a signal ended it. Called once.
  virtual void Watch(std::function<void(std::optional<int> code)> onEnd) = 0;
};

// Started is the outcome of starting the backend: the process, or the
// whole error text.
struct Started {
  std::shared_ptr<Process> process;
  std::string error;
};

// BackendArgs are the backend's six arguments: "-data" dir "-parent-pid"
// pid "-app-version" version.
std::vector<std::string> BackendArgs(const std::filesystem::path& dataDir, pid_t parent, std::string_view version);

// SidecarPath is the program "zentudelay" in the folder of this program's
// own executable; nullopt with err when that cannot be read.
std::optional<std::filesystem::path> SidecarPath(std::string& err);

// StartChild starts exe with args (exe itself as argv[0]) as a child:
// standard input, output and error on /dev/null (the backend keeps its own
// app.log), no other descriptor of ours, environment, working folder and
// everything else inherited, signals at their defaults and none blocked.
// Its end is watched on pool without holding a thread of it. Error: the
// system's text ("No such file or directory", "Permission denied").
//
// The process is held by a pidfd: terminating it can never reach another
// process that got its pid after the reap. Only this child is ever waited
// for: the programs WebKit starts are not ours to reap.
Started StartChild(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 boost::asio::thread_pool& pool);

// StartSidecar is the shell's way to start the backend: SidecarPath, then
// StartChild; its errors are "sidecar missing: <err>" and "could not start
// relay: <err>".
Started StartSidecar(const std::vector<std::string>& args, boost::asio::thread_pool& pool);

// IsBackendOf tells whether cmdline (a process's arguments, each ended by
// a NUL byte, as /proc/<pid>/cmdline holds them) is the program
// "zentudelay" started for dataDir: "-data" or "--data" with the folder as
// the next argument or after "=".
bool IsBackendOf(std::string_view cmdline, const std::filesystem::path& dataDir);

// FindBackendOf finds a running backend of dataDir that is not a child of
// parent, held by a pidfd (only WaitEnd is of use: it is not ours to
// reap or end); null when there is none.
std::shared_ptr<Process> FindBackendOf(const std::filesystem::path& dataDir, pid_t parent,
                                       boost::asio::thread_pool& pool);

class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;

  // Pauses and limits of the restarts.
  static constexpr auto RestartStep = std::chrono::milliseconds(800);
  static constexpr std::uint32_t MaxRestarts = 5;
  static constexpr auto RestartWindow = std::chrono::seconds(60);
  static constexpr auto RestartPause = std::chrono::milliseconds(400);  // of RestartBackend
  static constexpr auto PreviousEndWait = std::chrono::seconds(2);
  static constexpr int ExitListenFailed = 3;
  // OlderEndWait bounds the wait for an older backend: its parent watch
  // notices within 2 s, then it stops its servers within 3 s.
  static constexpr auto OlderEndWait = std::chrono::seconds(30);

  // Hooks are the supervisor's view of the world; tests give their own.
  struct Hooks {
    std::function<Started(const std::vector<std::string>& args)> start;
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // thread runs fn on a new thread of its own (the restart pauses).
    std::function<void(std::function<void()> fn)> thread;
    std::function<void(const std::string& name, const nlohmann::ordered_json& payload)> emit;
    // log writes one diagnostic line.
    std::function<void(const std::string& line)> log;
    // older finds a backend of the same data folder that this supervisor
    // did not start and that still runs, or null (none: code 3 is final).
    std::function<std::shared_ptr<Process>()> older;
  };

  Supervisor(std::vector<std::string> args, Hooks hooks);

  // StartBackend starts one backend and its watcher; the error text when
  // the start failed (the state is then unchanged). A previous backend
  // still running is ended first (waiting up to PreviousEndWait), so that
  // two never race for the ports.
  std::optional<std::string> StartBackend();

  // StopBackend marks a stop as requested, terminates the current backend
  // and marks it as not running. Never fails.
  void StopBackend();

  // StopBackendAndWait is StopBackend, then a wait of at most limit for
  // the end of the backend started last, so that its ports are free: true
  // once it has ended (or none was started).
  bool StopBackendAndWait(std::chrono::milliseconds limit);

  // RestartBackend is the page's restart: StopBackend, RestartPause, the
  // count of restarts back to 0, StartBackend; the error text of the start.
  std::optional<std::string> RestartBackend();

  // Status is the BackendStatus record for dataDir.
  nlohmann::ordered_json Status(const std::filesystem::path& dataDir);

  // State is a copy of the state (for tests).
  BackendState State();

 private:
  std::optional<std::string> start(bool afterOlder);
  void watchBackend(std::uint64_t generation, std::optional<int> code);
  void restartAfterDelay(std::uint32_t restarts);
  void restartAfterOlder();

  const std::vector<std::string> args_;
  const Hooks hooks_;
  // startMu_ is held through a whole start, spawning included; mu_ may be
  // taken under it, never the other way round.
  std::mutex startMu_;
  common::OrderedMutex mu_{common::LockLevel::Innermost};
  BackendState state_;
  // previous_ is the most recently started process, kept after StopBackend
  // took it out of the state, so the next start can wait for its end.
  std::shared_ptr<Process> previous_;
  // afterOlder_ is the generation of the start that followed a wait for an
  // older backend (guarded by mu_): its code 3 is not waited for again.
  std::uint64_t afterOlder_ = 0;
};

}  // namespace backend
