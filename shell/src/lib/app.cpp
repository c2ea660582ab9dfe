// The parts of start-up that need no window: the command line, the hand-over
// to a running copy, and the shell's commands.
#include "lib/app.h"

#include "backend/backend.h"
#include "backend/supervisor.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace lib {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

backend::Supervisor& supervisor() {
  static backend::Supervisor s(
      backend::BackendArgs(backend::DataDir(), ::getpid(), Version),
      {
          [](const std::vector<std::string>& args) { return backend::StartSidecar(args, TaskPool()); },
          [] { return backend::Supervisor::Clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
          [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); },
          [](const std::string& name, const json& payload) { Emit(name, payload); },
          [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
      });
  return s;
}

json backendStatus() { return supervisor().Status(backend::DataDir()); }

}  // namespace

void StartBackend() {
  if (auto err = supervisor().StartBackend()) {
    std::fprintf(stderr, "[Main] %s\n", err->c_str());
    Emit("backend-exited", nullptr);
  }
}

void StopBackend() { supervisor().StopBackend(); }

bool StartMinimizedArg(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == "--minimized") return true;
  return false;
}

std::vector<Command> ShellCommands() {
  return {
      {"backend_status", Runs::Main, {}, [](const json&, Reply reply) { reply(Answer::Value(backendStatus())); }},
      // Holds the main thread through its pause, as the page expects.
      {"restart_backend", Runs::Main, {},
       [](const json&, Reply reply) {
         if (auto err = supervisor().RestartBackend()) return reply(Answer::Error(std::move(*err)));
         reply(Answer::Value(backendStatus()));
       }},
  };
}

std::unique_ptr<Instance> ClaimInstance(int argc, char** argv, Instance::OnMessage onMessage) {
  std::string err;
  const auto dir = InstanceDir([](const char* name) { return std::getenv(name); }, err);
  if (!dir) {
    std::fprintf(stderr, "[Main] single instance unavailable: %s\n", err.c_str());
    return nullptr;
  }
  InstanceMessage msg{std::vector<std::string>(argv, argv + argc), {}};
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) msg.cwd = cwd;
  // A copy that holds the lock may still be starting: ask again until it
  // answers, or until it is gone and the lock is free.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (auto first = Instance::Claim(*dir, onMessage, err)) return first;
    if (!err.empty()) {
      std::fprintf(stderr, "[Main] single instance unavailable: %s\n", err.c_str());
      return nullptr;
    }
    if (ForwardToFirst(*dir, msg, 2s, err)) std::exit(0);
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "[Main] the running copy does not answer: %s\n", err.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace lib
