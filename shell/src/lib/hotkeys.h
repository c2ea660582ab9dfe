// System-wide hotkeys: the bindings of the backend's settings ("/hotkeys"),
// each a text such as "F8" or "Ctrl+Shift+KeyD", registered with the X
// server and turned into one request to the backend's control API per
// press.
//
// A binding text is split on "+"; each part first goes through
// NormalizeAcceleratorToken (the page's "Ctrl" and "Win" become "Control"
// and "Super"). A text of one part is the key itself. With more, every
// part is trimmed of blanks, none may be empty, the last is the key and
// every other a modifier, each at most once; names are compared without
// regard to case. Modifiers: Alt or Option; Control or Ctrl; Shift; Super,
// Cmd or Command; CmdOrCtrl, CmdOrControl, CommandOrCtrl and
// CommandOrControl mean Control. Keys are the key-code names of keyboard
// events that the page's recorder accepts (KeyCodes).
//
//   lib::Hotkeys hk;
//   auto results = hk.Register(backend::LoadConfig(dir), grabber);  // a task thread
//   if (auto req = hk.Press(id)) backend::PostInBackground(req->path, req->body);
//
// Register runs one at a time (a lock held for its whole run, taken before
// the state's own lock). Press and Suspend may come from any thread.
#pragma once

#include "backend/backend.h"
#include "common/lock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// Modifier bits of an Accelerator.
enum Modifier : std::uint8_t { ModShift = 1, ModControl = 2, ModAlt = 4, ModSuper = 8 };

// Accelerator is a parsed binding: modifier bits and the key's X keysym.
struct Accelerator {
  std::uint8_t mods = 0;
  std::uint32_t keysym = 0;
  bool operator==(const Accelerator&) const = default;
  auto operator<=>(const Accelerator&) const = default;
};

// NormalizeAcceleratorToken maps the page's spellings, compared exactly:
// "Ctrl" → "Control", "Win" and "Meta" → "Super"; "Control", "Alt",
// "Shift", "Super" and everything else stay as they are.
std::string NormalizeAcceleratorToken(std::string_view part);

// NormalizeBinding is the text with every "+"-part normalised.
std::string NormalizeBinding(std::string_view text);

// ParseAccelerator reads a normalised binding text: the accelerator, or
// none with err naming the text and what is wrong with it.
std::optional<Accelerator> ParseAccelerator(std::string_view text, std::string& err);

// KeySymOf is the X keysym of a key-code name (any letter case), or none.
std::optional<std::uint32_t> KeySymOf(std::string_view code);

// KeyCodes are the key-code names the page's recorder accepts, each one
// that KeySymOf knows.
extern const std::vector<std::string_view> KeyCodes;

// HotkeyGrabber registers accelerators with the system: the X server in
// the program, a table in tests.
class HotkeyGrabber {
 public:
  virtual ~HotkeyGrabber() = default;
  // Grab registers a: its shortcut id, or none with err.
  virtual std::optional<std::uint32_t> Grab(const Accelerator& a, std::string& err) = 0;
  // UngrabAll drops every registration of this process.
  virtual void UngrabAll() = 0;
};

// HotkeyRequest is what one press sends: POST path with body.
struct HotkeyRequest {
  std::string path, body;
  bool operator==(const HotkeyRequest&) const = default;
};

// Hotkey kinds, in registration order; presets carry their seconds.
enum class HotkeyKind : std::uint8_t { Toggle, Enable, Live, Overlay, Clip, Cycle, Preset };

// RequestFor is the request of a kind (seconds only for presets).
HotkeyRequest RequestFor(HotkeyKind kind, std::uint32_t seconds);

class Hotkeys {
 public:
  // Register drops the previous registrations and registers the bindings
  // of doc (backend::HotkeyText, backend::PresetHotkeys) in order: the
  // six actions, then the presets. One result per binding, members in
  // order: "action" (toggle … cycle, or "preset:<seconds>"), "key" (the
  // text as read), "ok", "error" (null when ok). A failed binding leaves
  // the others unaffected; suspended keeps its value.
  nlohmann::ordered_json Register(const backend::Document& doc, HotkeyGrabber& grabber);

  // Press is the request of a press of shortcut id: none while suspended
  // or for an id of no current binding.
  std::optional<HotkeyRequest> Press(std::uint32_t id);

  void Suspend(bool suspended);

 private:
  struct binding {
    HotkeyKind kind;
    std::uint32_t seconds;
  };
  common::OrderedMutex registerMu_{common::LockLevel::Application};
  common::OrderedMutex mu_{common::LockLevel::Innermost};
  std::map<std::uint32_t, binding> shortcuts_;  // guarded by mu_
  bool suspended_ = false;                      // guarded by mu_
};

}  // namespace lib
