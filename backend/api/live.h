// The live socket: GET /api/v1/live upgrades to a WebSocket over which the
// backend pushes the whole State at once, again after every change (at most
// one per StateSpacing) and at least once a second, every event of the
// core's hub, and one result per command the client sends. Commands switch
// the delay and the overlay like hotkeys do.
//
//   r.Add("GET", "/api/v1/live", liveHandler(app));
//
//   client → {"id":"a","cmd":"delay.enable","seconds":30}
//   server → {"type":"result","id":"a"}
//   server → {"type":"state","data":{...}}
//   server → {"type":"event","data":{"type":"clip.saved","data":{...}}}
//
// Per connection one writer (the request's task) is the only one that
// writes; a reader decodes commands and runs them on the blocking pool.
// A message over LiveReadLimit closes the connection with 1009, a message
// that is not a command with 1007. A write that takes longer than
// LiveWriteDeadline closes the socket.
#pragma once

#include "api/handler.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core {
class App;
}

namespace api {

inline constexpr std::size_t LiveReadLimit = 4096;
inline constexpr std::size_t LiveResultRoom = 16;
inline constexpr auto LiveWriteDeadline = std::chrono::seconds(3);

// liveHandler answers GET /api/v1/live for app.
Handler liveHandler(std::shared_ptr<core::App> app);

// LiveCommand is one command of a client.
struct LiveCommand {
  std::string ID;  // echoed in the result
  std::string Cmd;
  std::int64_t Seconds = 0;
};

// decodeLiveCommand reads one message: a JSON object whose "id", "cmd" and
// "seconds" (an integer) are matched exactly or else without case; other
// keys are ignored and null counts as absent. The text null is an empty
// command. Anything else (bad syntax, a value of the wrong type, another
// JSON type, text after the value) is an error; out is then unspecified.
std::optional<common::JSONError> decodeLiveCommand(std::string_view text, LiveCommand& out);

// runLiveCommand carries out cmd on app and gives the error's text, or
// nothing: "ping" does nothing, "delay.enable", "delay.select",
// "delay.toggle" and "delay.disable" are delay actions from a hotkey,
// "overlay.toggle" flips the overlay; anything else is "unknown command".
// It may save the settings: run it off the network threads.
std::optional<std::string> runLiveCommand(core::App& app, const LiveCommand& cmd);

// liveResult is the result message of a command: {"type":"result"} with
// "id" and "error" when not empty.
std::string liveResult(std::string_view id, std::string_view error);

// StateSchedule decides when a connection sends a state message. The one
// sent on connecting is not its business; after that:
//   - a change sends at once when no state went out in the last
//     StateSpacing (or none went out yet), else one is due StateSpacing
//     after the last (one pending at a time);
//   - every TickEvery a state goes out unless one did in the last TickQuiet.
// Times are passed in, so tests choose them.
class StateSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto StateSpacing = std::chrono::milliseconds(100);
  static constexpr auto TickEvery = std::chrono::seconds(1);
  static constexpr auto TickQuiet = std::chrono::milliseconds(500);

  // start is when the ticker starts.
  explicit StateSchedule(Clock::time_point start) : nextTick_(start + TickEvery) {}

  // Step runs at now, with changed telling whether the hub signalled a
  // change since the last step; true means send a state now (the caller
  // sends it at now).
  bool Step(Clock::time_point now, bool changed);
  // Next is when Step must run again even without a change.
  Clock::time_point Next() const;

 private:
  Clock::time_point nextTick_;
  std::optional<Clock::time_point> last_;     // last state sent by a step
  std::optional<Clock::time_point> pending_;  // when the pending timer fires
};

}  // namespace api
