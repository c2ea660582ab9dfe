// The hotkeys' side of the X server: XGrabKey on the root window of GDK's
// display, and a filter that turns grabbed presses into requests. X calls
// run on the main thread; a registration on a task thread hands each of
// them there and waits, so the main thread never waits for a registration.
#include "lib/app.h"
#include "lib/hotkeys.h"

#include "backend/backend.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would hide ArgType::Bool.
#undef Bool

#include <future>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace lib {
namespace {

using json = nlohmann::ordered_json;

Hotkeys& hotkeys() {
  static Hotkeys h;
  return h;
}

// onMain runs fn on the main thread and waits for it (task threads only).
template <typename F>
auto onMain(F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto done = task.get_future();
  OnMain([&task] { task(); });
  return done.get();
}

// keyboard is what the grabs need to know of the current keymap.
struct keyboard {
  unsigned alt = Mod1Mask, super = Mod4Mask;
  std::vector<unsigned> locks;  // Caps, Num and Scroll Lock's masks
};

// maskOf is the modifier mask that holds keysym in the modifier map, or 0.
unsigned maskOf(Display* dpy, XModifierKeymap* map, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  if (code == 0) return 0;
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[mod * map->max_keypermod + k] == code) return 1u << mod;
  return 0;
}

keyboard readKeyboard(Display* dpy) {
  keyboard kb;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return kb;
  if (unsigned m = maskOf(dpy, map, XK_Alt_L)) kb.alt = m;
  if (unsigned m = maskOf(dpy, map, XK_Super_L)) kb.super = m;
  kb.locks.push_back(LockMask);
  for (KeySym sym : {XK_Num_Lock, XK_Scroll_Lock}) {
    const unsigned m = maskOf(dpy, map, sym);
    if (m && m != LockMask && m != kb.alt && m != kb.super && m != ShiftMask && m != ControlMask) kb.locks.push_back(m);
  }
  XFreeModifiermap(map);
  return kb;
}

// variants are mods with every combination of the lock masks.
std::vector<unsigned> variants(unsigned mods, const std::vector<unsigned>& locks) {
  std::vector<unsigned> out;
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned m = mods;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) m |= locks[i];
    out.push_back(m);
  }
  return out;
}

// down holds the keycodes of grabbed keys held now: the auto-repeat's
// presses before the release are one press. Main thread.
std::set<unsigned> down;

// grabber holds this process's grabs. Its members are touched only on the
// main thread.
class xgrabber final : public HotkeyGrabber {
 public:
  std::optional<std::uint32_t> Grab(const Accelerator& a, std::string& err) override {
    return onMain([this, a, &err] { return grab(a, err); });
  }
  void UngrabAll() override {
    onMain([this] { ungrabAll(); });
  }

  // id of a press of keycode with state, or none.
  std::optional<std::uint32_t> match(unsigned keycode, unsigned state) const {
    for (unsigned lock : kb_.locks) state &= ~lock;
    state &= ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    auto it = ids_.find({keycode, state});
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::optional<std::uint32_t> grab(const Accelerator& a, std::string& err) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
      err = "global hotkeys need an X11 display";
      return std::nullopt;
    }
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    kb_ = readKeyboard(dpy);
    const KeyCode code = XKeysymToKeycode(dpy, a.keysym);
    if (code == 0) {  // 0 would be AnyKey
      const char* name = XKeysymToString(a.keysym);
      err = std::string("no key for ") + (name ? name : "that key") + " on this keyboard";
      return std::nullopt;
    }
    unsigned mods = 0;
    if (a.mods & ModShift) mods |= ShiftMask;
    if (a.mods & ModControl) mods |= ControlMask;
    if (a.mods & ModAlt) mods |= kb_.alt;
    if (a.mods & ModSuper) mods |= kb_.super;
    const std::pair<unsigned, unsigned> key{code, mods};
    // X lets a client grab its own key again without a word.
    if (ids_.contains(key)) {
      err = "already registered";
      return std::nullopt;
    }
    const Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
    const auto all = variants(mods, kb_.locks);
    gdk_x11_display_error_trap_push(display);
    for (unsigned m : all) XGrabKey(dpy, code, m, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      // All variants or none: drop the ones that were granted.
      gdk_x11_display_error_trap_push(display);
      for (unsigned m : all) XUngrabKey(dpy, code, m, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(display);
      err = "taken by another program";
      return std::nullopt;
    }
    const std::uint32_t id = nextId_++;
    ids_[key] = id;
    grabs_[id] = {key, all};
    return id;
  }

  void ungrabAll() {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display) && !grabs_.empty()) {
      Display* dpy = GDK_DISPLAY_XDISPLAY(display);
      const Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
      gdk_x11_display_error_trap_push(display);
      for (const auto& [id, g] : grabs_)
        for (unsigned m : g.second) XUngrabKey(dpy, g.first.first, m, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(display);
    }
    grabs_.clear();
    ids_.clear();
    down.clear();  // a key released after its ungrab is never seen
  }

  keyboard kb_;
  std::uint32_t nextId_ = 1;
  std::map<std::pair<unsigned, unsigned>, std::uint32_t> ids_;  // (keycode, mods) → id
  std::map<std::uint32_t, std::pair<std::pair<unsigned, unsigned>, std::vector<unsigned>>> grabs_;
};

xgrabber& grabber() {
  static xgrabber g;
  return g;
}

GdkFilterReturn onXEvent(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  if (ev->xkey.window != GDK_WINDOW_XID(gdk_get_default_root_window())) return GDK_FILTER_CONTINUE;
  if (ev->type == KeyRelease) return down.erase(ev->xkey.keycode) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  const auto id = grabber().match(ev->xkey.keycode, ev->xkey.state);
  if (!id) return GDK_FILTER_CONTINUE;
  if (!down.insert(ev->xkey.keycode).second) return GDK_FILTER_REMOVE;
  if (auto req = hotkeys().Press(*id)) backend::PostInBackground(std::move(req->path), std::move(req->body));
  return GDK_FILTER_REMOVE;
}

json registerHotkeys() { return hotkeys().Register(backend::LoadConfig(backend::DataDir()), grabber()); }

}  // namespace

void StartHotkeys() {
  // Repeated presses come without releases between them.
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) XkbSetDetectableAutoRepeat(GDK_DISPLAY_XDISPLAY(display), True, nullptr);
  gdk_window_add_filter(gdk_get_default_root_window(), onXEvent, nullptr);
  // On the pool like reload_hotkeys; the results are not shown anywhere.
  RunTask([] { registerHotkeys(); });
}

void EndHotkeySuspension() { hotkeys().Suspend(false); }

std::vector<Command> HotkeyCommands() {
  return {
      {"reload_hotkeys", Runs::Task, {}, [](const json&, Reply reply) { reply(Answer::Value(registerHotkeys())); }},
      // On the main thread, so that suspensions apply in the order they
      // came, and never after the end of the document that sent them.
      {"suspend_hotkeys", Runs::Main, {{"suspended", ArgType::Bool}},
       [](const json& args, Reply reply) {
         hotkeys().Suspend(*BoolArg(args, "suspended"));
         reply(Answer::Value(nullptr));
       }},
  };
}

}  // namespace lib
