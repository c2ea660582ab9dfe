// The supervisor's state machine; the process itself is child.cpp's.
#include "backend/supervisor.h"

#include <mutex>

namespace backend {

std::vector<std::string> BackendArgs(const std::filesystem::path& dataDir, pid_t parent, std::string_view version) {
  return {"-data", dataDir.string(), "-parent-pid", std::to_string(parent), "-app-version", std::string(version)};
}

Supervisor::Supervisor(std::vector<std::string> args, Hooks hooks) : args_(std::move(args)), hooks_(std::move(hooks)) {}

std::optional<std::string> Supervisor::StartBackend() { return start(false); }

std::optional<std::string> Supervisor::start(bool afterOlder) {
  // One start at a time (a restart thread and the page's restart may meet
  // here), so each start sees the process of the one before.
  std::lock_guard starting(startMu_);
  std::shared_ptr<Process> previous;
  {
    std::lock_guard lk(mu_);
    previous = previous_;
  }
  // A backend that still runs (stopped a moment ago, or never seen to end)
  // would hold the ports, and the new one would end with code 3.
  if (previous && !previous->WaitEnd(std::chrono::milliseconds(0))) {
    previous->Terminate();
    if (!previous->WaitEnd(PreviousEndWait)) hooks_.log("[Backend] the previous backend has not ended");
  }

  Started started = hooks_.start(args_);
  if (!started.process) return std::move(started.error);

  std::uint64_t generation = 0;
  const auto now = hooks_.now();
  {
    std::lock_guard lk(mu_);
    generation = ++state_.generation;
    if (afterOlder) afterOlder_ = generation;
    state_.child = started.process;
    previous_ = started.process;
    state_.running = true;
    state_.stopRequested = false;
    if (!state_.windowStart || now - *state_.windowStart > RestartWindow) {
      state_.windowStart = now;
      state_.restarts = 0;
    }
  }
  hooks_.emit("backend-started", nullptr);
  started.process->Watch([this, generation](std::optional<int> code) { watchBackend(generation, code); });
  return std::nullopt;
}

void Supervisor::watchBackend(std::uint64_t generation, std::optional<int> code) {
  bool stopRequested = false, waitedBefore = false;
  std::uint32_t restarts = 0;
  {
    std::lock_guard lk(mu_);
    if (state_.generation != generation) return;  // a newer start owns the state
    state_.running = false;
    state_.child.reset();
    state_.lastExit = code;
    stopRequested = state_.stopRequested;
    restarts = state_.restarts;
    waitedBefore = afterOlder_ == generation;
  }
  hooks_.emit("backend-exited", code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr));
  if (stopRequested || restarts >= MaxRestarts) return;
  if (code == ExitListenFailed) {
    if (!waitedBefore && hooks_.older) hooks_.thread([this] { restartAfterOlder(); });
    return;
  }
  hooks_.thread([this, restarts] { restartAfterDelay(restarts); });
}

// restartAfterOlder: the API port was taken, perhaps by the backend of an
// earlier shell that is still shutting down. Its end frees the port.
void Supervisor::restartAfterOlder() {
  const auto older = hooks_.older();
  if (!older) return;
  hooks_.log("[Backend] the API port is taken; waiting for the older backend of this data folder to end");
  if (!older->WaitEnd(OlderEndWait)) {
    hooks_.log("[Backend] the older backend of this data folder did not end");
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (state_.running || state_.stopRequested) return;
    ++state_.restarts;
  }
  if (auto err = start(true)) hooks_.log("[Backend] restart failed: " + *err);
}

void Supervisor::restartAfterDelay(std::uint32_t restarts) {
  hooks_.sleep(RestartStep * (restarts + 1));
  {
    std::lock_guard lk(mu_);
    // Something else started or stopped the backend meanwhile.
    if (state_.running || state_.stopRequested) return;
    ++state_.restarts;
  }
  if (auto err = StartBackend()) hooks_.log("[Backend] restart failed: " + *err);
}

void Supervisor::StopBackend() {
  std::lock_guard lk(mu_);
  state_.stopRequested = true;
  if (auto child = std::move(state_.child)) child->Terminate();
  state_.child.reset();
  state_.running = false;
}

bool Supervisor::StopBackendAndWait(std::chrono::milliseconds limit) {
  StopBackend();
  std::shared_ptr<Process> last;
  {
    std::lock_guard lk(mu_);
    last = previous_;
  }
  return !last || last->WaitEnd(limit);
}

std::optional<std::string> Supervisor::RestartBackend() {
  StopBackend();
  hooks_.sleep(RestartPause);
  {
    std::lock_guard lk(mu_);
    state_.restarts = 0;
  }
  return StartBackend();
}

nlohmann::ordered_json Supervisor::Status(const std::filesystem::path& dataDir) {
  // The settings file is read after the lock is let go.
  return BackendStatus(State(), dataDir);
}

BackendState Supervisor::State() {
  std::lock_guard lk(mu_);
  return state_;
}

}  // namespace backend
