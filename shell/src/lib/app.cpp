// The parts of start-up that need no window: the command line, the hand-over
// to a running copy, and the shell's commands.
#include "lib/app.h"

#include "lib/assets.h"
#include "lib/desktop.h"

#include "backend/backend.h"
#include "backend/supervisor.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
          [] { return backend::FindBackendOf(backend::DataDir(), ::getpid(), TaskPool()); },
      });
  return s;
}

json backendStatus() { return supervisor().Status(backend::DataDir()); }

const Getenv environment = [](const char* name) { return std::getenv(name); };

std::optional<std::filesystem::path> autostartFile() { return AutostartFile(environment); }

bool getAutostart() {
  const auto file = autostartFile();
  return file && GetAutostart(*file);
}

std::optional<std::string> setAutostart(bool enabled) {
  const auto file = autostartFile();
  if (!file) return std::string(std::strerror(ENOENT));
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ec.message();
  return SetAutostart(*file, enabled, program.string(), AutostartLink(environment));
}

Answer openFolder(const json& args) {
  auto folder = FolderFor(*TextArg(args, "kind"), TextArg(args, "path"), backend::DataDir());
  if (auto* err = std::get_if<std::string>(&folder)) return Answer::Error(std::move(*err));
  const auto& dir = std::get<std::filesystem::path>(folder);
  if (auto err = MakeFolder(dir)) return Answer::Error(std::move(*err));
  // Absolute, so xdg-open never reads the folder as an option.
  if (auto err = Launch({"xdg-open", dir.string()})) return Answer::Error(std::move(*err));
  return Answer::Value(nullptr);
}

json textOrNull(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The instance ClaimInstance made; it lives as long as the program.
std::atomic<Instance*> instance{nullptr};

}  // namespace

void RefuseHandOvers(bool on) {
  if (Instance* i = instance.load()) i->Refuse(on);
}

void StartBackend() {
  if (auto err = supervisor().StartBackend()) {
    std::fprintf(stderr, "[Main] %s\n", err->c_str());
    Emit("backend-exited", nullptr);
  }
}

void StopBackend() { supervisor().StopBackend(); }

void StopBackendAndWait() {
  if (!supervisor().StopBackendAndWait(std::chrono::seconds(5)))
    std::fprintf(stderr, "[Main] the backend has not ended\n");
}

bool StartMinimizedArg(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == "--minimized") return true;
  return false;
}

std::vector<Command> ShellCommands() {
  return {
      // The loop's end stops the backend.
      {"quit_app", Runs::Main, {},
       [](const json&, Reply reply) {
         Quit(0);
         reply(Answer::Value(nullptr));
       }},
      {"hide_window", Runs::Main, {},
       [](const json&, Reply reply) {
         HideMainWindow();
         reply(Answer::Value(nullptr));
       }},
      {"open_folder", Runs::Main, {{"kind", ArgType::Text}, {"path", ArgType::Text, true}},
       [](const json& args, Reply reply) { reply(openFolder(args)); }},
      {"pick_folder", Runs::Main, {{"initial", ArgType::Text, true}},
       [](const json& args, Reply reply) { reply(Answer::Value(textOrNull(PickFolder(TextArg(args, "initial"))))); }},
      {"get_autostart", Runs::Main, {}, [](const json&, Reply reply) { reply(Answer::Value(getAutostart())); }},
      {"set_autostart", Runs::Main, {{"enabled", ArgType::Bool}},
       [](const json& args, Reply reply) {
         if (auto err = setAutostart(*BoolArg(args, "enabled"))) return reply(Answer::Error(std::move(*err)));
         reply(Answer::Value(getAutostart()));
       }},
      {"set_tray_menu", Runs::Main,
       {{"toggle", ArgType::Text}, {"live", ArgType::Text}, {"show", ArgType::Text}, {"quit", ArgType::Text}},
       [](const json& args, Reply reply) {
         if (auto err = SetTrayTexts({*TextArg(args, "toggle"), *TextArg(args, "live"), *TextArg(args, "show"),
                                      *TextArg(args, "quit")}))
           return reply(Answer::Error(std::move(*err)));
         reply(Answer::Value(nullptr));
       }},
      {"set_tray_status", Runs::Main, {{"tooltip", ArgType::Text}},
       [](const json& args, Reply reply) {
         SetTrayTooltip(*TextArg(args, "tooltip"));
         reply(Answer::Value(nullptr));
       }},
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
    if (auto first = Instance::Claim(*dir, onMessage, err)) {
      instance = first.get();
      return first;
    }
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
