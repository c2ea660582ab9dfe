// The parts of start-up that need no window: the command line, the hand-over
// to a running copy, and the shell's commands.
#include "lib/app.h"

#include "backend/backend.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lib {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The backend's state stays empty until the shell supervises a backend.
std::mutex backendMu;
backend::BackendState backendState;

}  // namespace

bool StartMinimizedArg(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == "--minimized") return true;
  return false;
}

std::vector<Command> ShellCommands() {
  return {
      {"backend_status", Runs::Main, {},
       [](const json&, Reply reply) {
         backend::BackendState s;
         {
           std::lock_guard lk(backendMu);
           s = backendState;
         }
         reply(Answer::Value(backend::BackendStatus(s, backend::DataDir())));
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
