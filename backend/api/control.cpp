#include "api/control.h"

#include "common/json.h"
#include "core/app.h"

namespace api {

std::optional<std::string> applyDelay(core::App& app, std::string_view action, int seconds, std::string_view source) {
  std::error_code err;
  if (action == "live" || action == "disable") {
    err = app.DisableDelay(source);
  } else if (action == "enable") {
    err = app.EnableDelay(seconds, source);
  } else if (action == "select") {
    err = app.SelectDelay(seconds, source);
  } else if (action == "cycle") {
    err = app.CycleDelay(source);
  } else if (action == "toggle" && seconds == 0) {
    err = app.ToggleDelay(source);
  } else if (action == "toggle") {
    const core::DelayView d = app.Delay();
    err = d.On && d.Seconds == seconds ? app.DisableDelay(source) : app.EnableDelay(seconds, source);
  } else {
    return "unknown action " + common::Quote(action);
  }
  if (err) return err.message();
  return std::nullopt;
}

}  // namespace api
