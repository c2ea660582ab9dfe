#include "lib/hotkeys.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>

namespace lib {
namespace {

using json = nlohmann::ordered_json;

TEST(Hotkeys, NormalizeAcceleratorToken) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"Ctrl", "Control"}, {"Control", "Control"}, {"Alt", "Alt"},   {"Shift", "Shift"}, {"Win", "Super"},
      {"Meta", "Super"},   {"Super", "Super"},     {"ctrl", "ctrl"}, {"win", "win"},     {"meta", "meta"},
      {" Ctrl", " Ctrl"},  {"KeyD", "KeyD"},       {"", ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(NormalizeAcceleratorToken(in), out) << in;
  EXPECT_EQ(NormalizeBinding("Ctrl+Win++KeyD"), "Control+Super++KeyD");
  EXPECT_EQ(NormalizeBinding("+"), "+");
}

TEST(Hotkeys, Grammar) {
  struct row {
    const char* text;  // as the settings hold it
    std::optional<Accelerator> want;
    const char* error = "";  // a part of the message
  };
  const std::vector<row> rows = {
      {"F8", Accelerator{0, XK_F8}},
      {"ctrl+F8", Accelerator{ModControl, XK_F8}},
      {"Ctrl + KeyD", Accelerator{ModControl, XK_d}},
      {"Meta+F9", Accelerator{ModSuper, XK_F9}},
      {"Win+F9", Accelerator{ModSuper, XK_F9}},
      {"Ctrl+Shift+KeyD", Accelerator{ModControl | ModShift, XK_d}},
      {"alt+option+f1", std::nullopt, "given twice"},
      {"CommandOrControl+Cmd+Option+Shift+numpad5", Accelerator{ModControl | ModSuper | ModAlt | ModShift, XK_KP_5}},
      {"keyz", Accelerator{0, XK_z}},
      {"F24", Accelerator{0, XK_F24}},
      {"AudioVolumeUp", Accelerator{0, 0x1008FF13}},
      {"win+F9", std::nullopt, "unrecognised modifier \"win\""},
      {"meta+F9", std::nullopt, "unrecognised modifier \"meta\""},
      {"KeyD+Ctrl", std::nullopt, "\"KeyD\" must come last"},
      {"Ctrl+Shift", std::nullopt, "no key after the modifiers"},
      {"Ctrl++KeyD", std::nullopt, "empty token"},
      {"+", std::nullopt, "empty token"},
      {"F8+", std::nullopt, "empty token"},
      {"", std::nullopt, "empty token"},
      {"F25", std::nullopt, "unrecognised key name \"F25\""},
      {"F08", std::nullopt, "unrecognised key name"},
      {"Ctrl+Ctrl", std::nullopt, "no key after the modifiers"},
      {"Ctrl+Control+F8", std::nullopt, "\"Control\" is given twice"},
      {" F8", std::nullopt, "unrecognised key name \" F8\""},
      {"Ctrl", std::nullopt, "no key after the modifiers"},
      {"KeyA+KeyB", std::nullopt, "must come last"},
      {"IntlBackslash", std::nullopt, "unrecognised key name"},
  };
  for (const auto& r : rows) {
    std::string err;
    const std::string text = NormalizeBinding(r.text);
    EXPECT_EQ(ParseAccelerator(text, err), r.want) << r.text;
    if (!r.want) {
      EXPECT_NE(err.find(r.error), std::string::npos) << r.text << " → " << err;
      EXPECT_EQ(err.rfind("\"" + text + "\": ", 0), 0u) << err;
    }
  }
}

TEST(Hotkeys, EveryRecorderCodeHasItsKeysym) {
  EXPECT_EQ(KeyCodes.size(), 26u + 10 + 10 + 24 + 44);
  std::set<std::uint32_t> syms;
  for (auto code : KeyCodes) {
    const auto sym = KeySymOf(code);
    ASSERT_TRUE(sym) << code;
    syms.insert(*sym);
    std::string err;
    EXPECT_TRUE(ParseAccelerator("Control+" + std::string(code), err)) << err;
  }
  EXPECT_EQ(syms.size(), KeyCodes.size());  // no two codes on one keysym
  EXPECT_EQ(KeySymOf("ArrowUp"), XK_Up);
  EXPECT_EQ(KeySymOf("Quote"), XK_apostrophe);
  EXPECT_EQ(KeySymOf("Digit0"), XK_0);
  EXPECT_EQ(KeySymOf("NumpadEnter"), XK_KP_Enter);
  for (const char* no : {"Key", "KeyAA", "Digit", "Digit10", "F0", "F", "Numpad", "NumpadComma", "ContextMenu"})
    EXPECT_EQ(KeySymOf(no), std::nullopt) << no;
}

TEST(Hotkeys, RequestsByKind) {
  EXPECT_EQ(RequestFor(HotkeyKind::Toggle, 0), (HotkeyRequest{"/api/v1/delay", R"({"action":"toggle","source":"hotkey"})"}));
  EXPECT_EQ(RequestFor(HotkeyKind::Enable, 0), (HotkeyRequest{"/api/v1/delay", R"({"action":"enable","source":"hotkey"})"}));
  EXPECT_EQ(RequestFor(HotkeyKind::Live, 0), (HotkeyRequest{"/api/v1/delay", R"({"action":"disable","source":"hotkey"})"}));
  EXPECT_EQ(RequestFor(HotkeyKind::Overlay, 0), (HotkeyRequest{"/api/v1/overlay", R"({"toggle":true})"}));
  EXPECT_EQ(RequestFor(HotkeyKind::Clip, 0), (HotkeyRequest{"/api/v1/clip", "{}"}));
  EXPECT_EQ(RequestFor(HotkeyKind::Cycle, 0), (HotkeyRequest{"/api/v1/delay", R"({"action":"cycle","source":"hotkey"})"}));
  EXPECT_EQ(RequestFor(HotkeyKind::Preset, 4294967295u),
            (HotkeyRequest{"/api/v1/delay", R"({"action":"toggle","seconds":4294967295,"source":"hotkey"})"}));
}

// table grabs like the X server: one holder per accelerator.
struct table : HotkeyGrabber {
  std::map<Accelerator, std::uint32_t> held;
  std::set<Accelerator> others;  // taken by another program
  std::uint32_t nextId = 1;
  int ungrabs = 0;
  std::optional<std::uint32_t> Grab(const Accelerator& a, std::string& err) override {
    if (held.contains(a) || others.contains(a)) {
      err = "taken";
      return std::nullopt;
    }
    return held[a] = nextId++;
  }
  void UngrabAll() override {
    held.clear();
    ++ungrabs;
  }
  std::optional<std::uint32_t> id(Accelerator a) { return held.contains(a) ? std::optional(held[a]) : std::nullopt; }
};

TEST(Hotkeys, RegisterInOrderWithOneResultPerBinding) {
  Hotkeys hk;
  table t;
  t.others.insert({ModSuper, XK_F10});
  const backend::Document doc = {
      {"hotkeys",
       {{"toggle", "F9"}, {"enable", "F9"}, {"live", "win+F9"}, {"overlay", ""}, {"clip", "Win+F10"},
        {"cycle", "Ctrl + KeyD"},
        {"presets", {{{"key", "F10"}, {"seconds", 120}}, {{"key", "F11"}, {"seconds", 30}}}}}},
      {"delay", {{"presets", {25, 120, 240}}}}};
  const json got = hk.Register(doc, t);
  const auto result = [](const char* action, const char* key, const char* err) {
    return json{{"action", action}, {"key", key}, {"ok", err == nullptr}, {"error", err ? json(err) : json(nullptr)}};
  };
  std::string parse;
  ParseAccelerator("win+F9", parse);
  EXPECT_EQ(got, json::array({result("toggle", "F9", nullptr), result("enable", "F9", "\"F9\": taken"),
                              result("live", "win+F9", parse.c_str()), result("clip", "Win+F10", "\"Super+F10\": taken"),
                              result("cycle", "Ctrl + KeyD", nullptr), result("preset:120", "F10", nullptr)}));
  EXPECT_EQ(got[0].dump(), R"({"action":"toggle","key":"F9","ok":true,"error":null})");

  const auto f9 = *t.id({0, XK_F9}), ctrlD = *t.id({ModControl, XK_d}), f10 = *t.id({0, XK_F10});
  EXPECT_EQ(hk.Press(f9), RequestFor(HotkeyKind::Toggle, 0));
  EXPECT_EQ(hk.Press(ctrlD), RequestFor(HotkeyKind::Cycle, 0));
  EXPECT_EQ(hk.Press(f10)->body, R"({"action":"toggle","seconds":120,"source":"hotkey"})");
  EXPECT_EQ(hk.Press(999), std::nullopt);

  // Suspended: nothing is sent, and a registration keeps the suspension.
  hk.Suspend(true);
  EXPECT_EQ(hk.Press(f9), std::nullopt);
  hk.Register(doc, t);
  EXPECT_EQ(hk.Press(*t.id({0, XK_F9})), std::nullopt);
  hk.Suspend(false);
  EXPECT_EQ(hk.Press(*t.id({0, XK_F9})), RequestFor(HotkeyKind::Toggle, 0));
}

TEST(Hotkeys, RegisterWithoutBindingsOrSettings) {
  Hotkeys hk;
  table t;
  // No settings at all: toggle on F8.
  EXPECT_EQ(hk.Register(nullptr, t), json::array({{{"action", "toggle"}, {"key", "F8"}, {"ok", true}, {"error", nullptr}}}));
  const auto f8 = *t.id({0, XK_F8});
  // Everything empty: nothing registered, the old ids gone.
  const backend::Document empty = {{"hotkeys", {{"toggle", ""}, {"presets", json::array()}}}};
  EXPECT_EQ(hk.Register(empty, t), json::array());
  EXPECT_TRUE(t.held.empty());
  EXPECT_EQ(t.ungrabs, 2);
  EXPECT_EQ(hk.Press(f8), std::nullopt);
  // A preset whose seconds are no longer among the delay presets.
  const backend::Document stale = {{"hotkeys", {{"presets", {{{"key", "F10"}, {"seconds", 120}}}}}},
                                   {"delay", {{"presets", {25, 240}}}}};
  EXPECT_EQ(hk.Register(stale, t), json::array());
}

}  // namespace
}  // namespace lib
