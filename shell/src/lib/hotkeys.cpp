#include "lib/hotkeys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace lib {
namespace {

using json = nlohmann::ordered_json;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

struct named {
  std::string_view name;
  std::uint32_t keysym;
};

// The named keys besides the letters, digits, numpad digits and F-keys.
constexpr std::array<named, 44> namedKeys = {{
    {"Backquote", XK_grave},
    {"Backslash", XK_backslash},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Comma", XK_comma},
    {"Equal", XK_equal},
    {"Minus", XK_minus},
    {"Period", XK_period},
    {"Quote", XK_apostrophe},
    {"Semicolon", XK_semicolon},
    {"Slash", XK_slash},
    {"Backspace", XK_BackSpace},
    {"CapsLock", XK_Caps_Lock},
    {"Enter", XK_Return},
    {"Space", XK_space},
    {"Tab", XK_Tab},
    {"Delete", XK_Delete},
    {"End", XK_End},
    {"Home", XK_Home},
    {"Insert", XK_Insert},
    {"PageDown", XK_Page_Down},
    {"PageUp", XK_Page_Up},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"ArrowUp", XK_Up},
    {"NumLock", XK_Num_Lock},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadSubtract", XK_KP_Subtract},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    {"AudioVolumeMute", XF86XK_AudioMute},
    {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaStop", XF86XK_AudioStop},
    {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev},
}};

// number reads the decimal digits of s (1 or 2 of them), or -1.
int number(std::string_view s) {
  if (s.empty() || s.size() > 2) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return s.size() == 2 && s[0] == '0' ? -1 : n;
}

bool startsFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

struct modifier {
  std::string_view name;
  Modifier bit;
};
constexpr std::array<modifier, 12> modifiers = {{
    {"Alt", ModAlt},
    {"Option", ModAlt},
    {"Control", ModControl},
    {"Ctrl", ModControl},
    {"CmdOrCtrl", ModControl},
    {"CmdOrControl", ModControl},
    {"CommandOrCtrl", ModControl},
    {"CommandOrControl", ModControl},
    {"Shift", ModShift},
    {"Super", ModSuper},
    {"Cmd", ModSuper},
    {"Command", ModSuper},
}};

std::optional<Modifier> modifierOf(std::string_view token) {
  for (const auto& m : modifiers)
    if (equalFold(token, m.name)) return m.bit;
  return std::nullopt;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto plus = text.find('+');
    parts.push_back(text.substr(0, plus));
    if (plus == std::string_view::npos) return parts;
    text.remove_prefix(plus + 1);
  }
}

std::vector<std::string_view> allCodes() {
  static const std::array<std::string_view, 26> letters = {
      "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
      "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
  static const std::array<std::string_view, 10> digits = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                                          "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
  static const std::array<std::string_view, 10> numpad = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                                          "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
  static const std::array<std::string_view, 24> fkeys = {
      "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
      "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
  std::vector<std::string_view> out;
  out.insert(out.end(), letters.begin(), letters.end());
  out.insert(out.end(), digits.begin(), digits.end());
  out.insert(out.end(), numpad.begin(), numpad.end());
  out.insert(out.end(), fkeys.begin(), fkeys.end());
  for (const auto& k : namedKeys) out.push_back(k.name);
  return out;
}

}  // namespace

const std::vector<std::string_view> KeyCodes = allCodes();

std::optional<std::uint32_t> KeySymOf(std::string_view code) {
  if (code.size() == 4 && startsFold(code, "Key")) {
    const char c = code[3];
    if (c >= 'a' && c <= 'z') return XK_a + static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return XK_a + static_cast<std::uint32_t>(c - 'A');
  }
  if (code.size() == 6 && startsFold(code, "Digit") && code[5] >= '0' && code[5] <= '9')
    return XK_0 + static_cast<std::uint32_t>(code[5] - '0');
  if (code.size() == 7 && startsFold(code, "Numpad") && code[6] >= '0' && code[6] <= '9')
    return XK_KP_0 + static_cast<std::uint32_t>(code[6] - '0');
  if (startsFold(code, "F")) {
    const int n = number(code.substr(1));
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<std::uint32_t>(n - 1);
  }
  for (const auto& k : namedKeys)
    if (equalFold(code, k.name)) return k.keysym;
  return std::nullopt;
}

std::string NormalizeAcceleratorToken(std::string_view part) {
  if (part == "Ctrl" || part == "Control") return "Control";
  if (part == "Win" || part == "Meta" || part == "Super") return "Super";
  return std::string(part);
}

std::string NormalizeBinding(std::string_view text) {
  std::string out;
  const auto parts = split(text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '+';
    out += NormalizeAcceleratorToken(parts[i]);
  }
  return out;
}

std::optional<Accelerator> ParseAccelerator(std::string_view text, std::string& err) {
  const std::string quoted = "\"" + std::string(text) + "\": ";
  auto fail = [&](std::string why) {
    err = quoted + why;
    return std::nullopt;
  };
  auto parts = split(text);
  // A text of one part is the key as it stands; more are trimmed.
  if (parts.size() > 1)
    for (auto& p : parts) p = trimSpaces(p);
  for (auto p : parts)
    if (p.empty()) return fail("empty token");
  Accelerator a;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view token = parts[i];
    const bool last = i + 1 == parts.size();
    if (last) {
      const auto sym = KeySymOf(token);
      if (!sym) {
        if (modifierOf(token)) return fail("no key after the modifiers");
        return fail("unrecognised key name \"" + std::string(token) + "\"");
      }
      a.keysym = *sym;
      return a;
    }
    const auto mod = modifierOf(token);
    if (!mod) {
      if (KeySymOf(token)) return fail("the key \"" + std::string(token) + "\" must come last, after the modifiers");
      return fail("unrecognised modifier \"" + std::string(token) + "\"");
    }
    if (a.mods & *mod) return fail("the modifier \"" + std::string(token) + "\" is given twice");
    a.mods |= *mod;
  }
  return std::nullopt;  // not reached: the last part returns
}

HotkeyRequest RequestFor(HotkeyKind kind, std::uint32_t seconds) {
  switch (kind) {
    case HotkeyKind::Toggle: return {"/api/v1/delay", R"({"action":"toggle","source":"hotkey"})"};
    case HotkeyKind::Enable: return {"/api/v1/delay", R"({"action":"enable","source":"hotkey"})"};
    case HotkeyKind::Live: return {"/api/v1/delay", R"({"action":"disable","source":"hotkey"})"};
    case HotkeyKind::Overlay: return {"/api/v1/overlay", R"({"toggle":true})"};
    case HotkeyKind::Clip: return {"/api/v1/clip", "{}"};
    case HotkeyKind::Cycle: return {"/api/v1/delay", R"({"action":"cycle","source":"hotkey"})"};
    case HotkeyKind::Preset: break;
  }
  return {"/api/v1/delay",
          R"({"action":"toggle","seconds":)" + std::to_string(seconds) + R"(,"source":"hotkey"})"};
}

json Hotkeys::Register(const backend::Document& doc, HotkeyGrabber& grabber) {
  std::lock_guard reg(registerMu_);
  grabber.UngrabAll();
  struct wanted {
    std::string action, key;
    HotkeyKind kind;
    std::uint32_t seconds;
  };
  std::vector<wanted> bindings;
  for (std::size_t i = 0; i < backend::HotkeyActions.size(); ++i)
    if (auto text = backend::HotkeyText(doc, backend::HotkeyActions[i]))
      bindings.push_back({std::string(backend::HotkeyActions[i]), *text, static_cast<HotkeyKind>(i), 0});
  for (const auto& p : backend::PresetHotkeys(doc))
    bindings.push_back({"preset:" + std::to_string(p.seconds), p.key, HotkeyKind::Preset, p.seconds});

  std::map<std::uint32_t, binding> next;
  json results = json::array();
  for (const auto& b : bindings) {
    std::string err;
    std::optional<std::uint32_t> id;
    const std::string text = NormalizeBinding(b.key);
    if (auto a = ParseAccelerator(text, err)) {
      id = grabber.Grab(*a, err);
      if (!id) err = "\"" + text + "\": " + err;
    }
    if (id) next[*id] = {b.kind, b.seconds};
    results.push_back({{"action", b.action}, {"key", b.key}, {"ok", id.has_value()},
                       {"error", id ? json(nullptr) : json(err)}});
  }
  {
    std::lock_guard lk(mu_);
    shortcuts_ = std::move(next);
  }
  return results;
}

std::optional<HotkeyRequest> Hotkeys::Press(std::uint32_t id) {
  binding b;
  {
    std::lock_guard lk(mu_);
    auto it = shortcuts_.find(id);
    if (suspended_ || it == shortcuts_.end()) return std::nullopt;
    b = it->second;
  }
  return RequestFor(b.kind, b.seconds);
}

void Hotkeys::Suspend(bool suspended) {
  std::lock_guard lk(mu_);
  suspended_ = suspended;
}

}  // namespace lib
