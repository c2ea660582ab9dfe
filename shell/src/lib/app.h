// Start-up steps of Run that need no window (used by window.cpp).
#pragma once

#include "lib/instance.h"
#include "lib/lib.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace lib {

// ClaimInstance makes this process the first copy and returns its
// Instance (nullptr when no single-instance folder is usable: the program
// then runs on its own). A second copy hands its arguments and working
// folder to the first and exits with 0 here, or with 1 when the first does
// not answer within 5 s.
std::unique_ptr<Instance> ClaimInstance(int argc, char** argv, Instance::OnMessage onMessage);

// RefuseHandOvers has the instance ClaimInstance made refuse later copies
// (on) or take them again (off): while the update installer starts, the
// copy it starts must wait for this one's end, not hand over to it.
void RefuseHandOvers(bool on);

// UpdateCommands are the page's update commands, check_update and
// install_update, with the build's update server and key.
std::vector<Command> UpdateCommands();

// StartBackend is setup's start of the backend beside the program; a
// failure is written to standard error and emitted as "backend-exited"
// null. StopBackend ends it when the loop ends; StopBackendAndWait also
// waits (up to 5 s) for its end, so that its ports are free.
void StartBackend();
void StopBackend();
void StopBackendAndWait();

// HotkeyCommands are reload_hotkeys (a task command) and suspend_hotkeys
// (main thread). StartHotkeys watches the root window for the grabbed keys
// and registers the hotkeys of the settings on the task pool (main thread,
// after the display is open). A suspension belongs to the document that
// asked for it: EndHotkeySuspension ends it when that document goes (a
// new one loads, the web process ends).
std::vector<Command> HotkeyCommands();
void StartHotkeys();
void EndHotkeySuspension();

// TaskPool is the pool of the task commands; it also watches the backend.
boost::asio::thread_pool& TaskPool();

// MakeTray puts the icon into the system tray with its menu: "Toggle delay"
// and "Go live now" post to the backend, "Open" calls show, "Quit" calls
// show then quit. A left click (its release) calls show; the menu opens on
// a right click only. Main thread; a failure is written to standard error.
void MakeTray(void (*show)(), void (*quit)());

// SetTrayTexts sets the texts of the menu's items toggle, live, show and
// quit, in that order: nothing, or "tray not ready" without a tray. Main
// thread.
std::optional<std::string> SetTrayTexts(const std::array<std::string, 4>& texts);

// SetTrayTooltip sets the icon's tooltip; nothing happens without a tray.
void SetTrayTooltip(const std::string& text);

// TrayEmbedded: the icon sits in a system tray now (a desktop may have
// none). Main thread.
bool TrayEmbedded();

// PickFolder shows the folder picker (no owner, default title) and waits
// for it on the main thread: the chosen folder, or none when cancelled.
// initial is its start folder when it names an existing folder.
std::optional<std::string> PickFolder(const std::optional<std::string>& initial);

// TrayState is what the tray shows, for test builds (main thread):
// {"embedded", "tooltip", "menuShown", "selected": the text of the menu's
// selected item or null, "items": the menu's texts in order, "-" for the
// separator}; null without a tray.
nlohmann::ordered_json TrayState();

}  // namespace lib
