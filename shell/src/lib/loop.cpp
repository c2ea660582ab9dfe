// The main loop's side of the shell that needs only GLib: running work on
// the main thread and starting programs.
#include "lib/assets.h"
#include "lib/lib.h"

#include <glib.h>

namespace lib {

void OnMain(std::function<void()> fn) {
  using work = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<work*>(p))();
        return G_SOURCE_REMOVE;
      },
      new work(std::move(fn)), [](gpointer p) { delete static_cast<work*>(p); });
}

std::optional<std::string> Launch(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the program itself.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  GError* err = nullptr;
  if (g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, &err)) return std::nullopt;
  std::string text = err->message;
  g_error_free(err);
  return text;
}

}  // namespace lib
