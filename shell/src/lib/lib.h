// Package lib is the desktop program zentu_delay: its start-up as a single
// instance, the main window that shows the packaged web UI from
// zentu://localhost/, and the bridge between that page and the shell
// (commands the page invokes, events the shell sends it).
//
//   int main(int argc, char** argv) { return lib::Run(argc, argv, {web::Embedded()}); }
//
// Start-up: "--minimized" (the whole argument, case-sensitive) keeps the
// window hidden; so does "/app/startMinimized" true in the backend's
// settings. A second start hands its arguments and working folder to the
// running copy, which brings its window to the front, and ends with code 0
// before it opens a window or reads a file. SIGINT, SIGTERM and SIGHUP end
// the program like a quit; SIGPIPE is ignored.
//
// Threads: GTK and WebKit live on the main thread. Commands that run on the
// main thread run there one at a time, in arrival order; task commands run
// on the task pool (RunTask); either may answer from any thread. The
// functions below may be called from any thread once Run has started; what
// touches the window or the page is carried out on the main thread.
#pragma once

#include "lib/bridge.h"
#include "web/tree.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

inline constexpr std::string_view ProductName = "ZentuDelay";  // also the window title
inline constexpr std::string_view Version = "0.3.1";           // also the backend's -app-version

// The main window, in logical pixels; it opens centred on the screen.
inline constexpr int WindowWidth = 1200, WindowHeight = 860;
inline constexpr int MinWindowWidth = 960, MinWindowHeight = 680;

// StartMinimizedArg: one of the arguments is exactly "--minimized".
bool StartMinimizedArg(int argc, const char* const* argv);

// ShellCommands are the commands of the shell's page bridge that run on
// the main thread:
//
//   quit_app                   → null; the loop ends with 0, then the backend
//   hide_window                → null; minimises instead without a tray
//   open_folder {kind, path?}  → null; "logs", "data" or "path" (desktop.h),
//                                created, then handed to xdg-open
//   pick_folder {initial?}     → the chosen folder, or null
//   get_autostart              → boolean (desktop.h)
//   set_autostart {enabled}    → boolean, the state after the change
//   set_tray_menu {toggle, live, show, quit} → null; "tray not ready"
//   set_tray_status {tooltip}  → null
//   backend_status, restart_backend → the backend's status
//
// The window adds check_update and install_update (update.h), the task
// command reload_hotkeys and suspend_hotkeys {suspended} (hotkeys.h; on
// the main thread, so suspensions apply in the order they came, and only
// while the document that sent them is shown).
// Errors are texts; the system's are strerror's.
std::vector<Command> ShellCommands();

struct Options {
  // pages holds the web UI in its folder "app"; it is served on
  // zentu://localhost/ ("/" is app/index.html).
  std::shared_ptr<const web::Tree> pages;
  // commands are added to the shell's own (a test build's extra commands).
  std::vector<Command> commands;
  // pageConsole writes the page's console messages to standard output
  // (test builds).
  bool pageConsole = false;
  // pageScripts runs scripts from standard input in the page (test builds,
  // so that a test can wait for what the page holds and shows). Each line
  // is a JSON text: the body of an async function. Its outcome goes to
  // standard output as the line "[Page] <n> <JSON>", n counting the lines
  // from 1, the JSON {"ok": value} or {"error": text}.
  bool pageScripts = false;
};

// Run is the whole life of the program; it ends the process with the exit
// code: 0 after a quit, a signal or a second start handed over; 1 when
// there is no display or the running copy does not answer.
[[noreturn]] void Run(int argc, char** argv, Options opts);

// OnMain runs fn on the main thread, after what is already queued there.
void OnMain(std::function<void()> fn);

// RunTask runs fn on the task pool.
void RunTask(std::function<void()> fn);

// Besides the events of its commands the shell tells the page of the
// downloads it started (desktop.h): "download-finished" {name, path} once
// the file is saved, "download-failed" {name, error} otherwise.
//
// Emit sends the event name with payload to the page. While the page has
// no listener for the name, the newest HeldEvents of it wait for the
// first one; a new document starts with no listeners and nothing held.
// Events emitted before Run has made the window are dropped.
void Emit(std::string name, nlohmann::ordered_json payload);

// ShowMainWindow shows the window, leaves the minimised state and gives it
// the focus; HideMainWindow hides it while the tray icon is embedded in a
// system tray, and minimises it otherwise. Both do nothing without a
// window.
void ShowMainWindow();
void HideMainWindow();

// Quit ends the event loop; the process then exits with code.
void Quit(int code);

}  // namespace lib
