// The everyday control operations shared by the control routes, the quick
// routes and the live socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {
class App;
}

namespace api {

// applyDelay carries out a delay action and gives the error's text, or
// nothing on success: "live" and "disable" switch the delay off, "enable"
// switches it on (seconds 0 keeps the current ones), "select" changes the
// seconds only, "cycle" moves to the next preset, "toggle" flips the
// switch, or with seconds switches off when already on at those seconds
// and else on at them; any other action gives `unknown action "<action>"`.
// It may save the settings: run it off the network threads.
std::optional<std::string> applyDelay(core::App& app, std::string_view action, int seconds, std::string_view source);

}  // namespace api
