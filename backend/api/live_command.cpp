// The live socket's commands and its state schedule: everything of it that
// needs no socket.
#include "api/control.h"
#include "api/live.h"

#include "core/app.h"

#include <algorithm>
#include <climits>

namespace api {

std::optional<common::JSONError> decodeLiveCommand(std::string_view text, LiveCommand& out) {
  nlohmann::ordered_json doc;
  if (auto err = common::ParseJSON(text, doc)) return err;
  out = LiveCommand{};
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return common::TypeError(doc, "", "object");
  if (const auto* v = common::Member(doc, "id"))
    if (auto err = common::ReadString(*v, out.ID, "id")) return err;
  if (const auto* v = common::Member(doc, "cmd"))
    if (auto err = common::ReadString(*v, out.Cmd, "cmd")) return err;
  if (const auto* v = common::Member(doc, "seconds"))
    if (auto err = common::ReadInt(*v, out.Seconds, "seconds")) return err;
  return std::nullopt;
}

std::optional<std::string> runLiveCommand(core::App& app, const LiveCommand& cmd) {
  // Seconds beyond int stay out of range rather than wrapping to a valid
  // (or to the "keep" value 0).
  const int seconds = static_cast<int>(std::clamp<std::int64_t>(cmd.Seconds, INT_MIN, INT_MAX));
  const std::string_view source = core::SourceHotkey;
  if (cmd.Cmd == "ping") return std::nullopt;
  if (cmd.Cmd == "delay.enable") return applyDelay(app, "enable", seconds, source);
  if (cmd.Cmd == "delay.select") return applyDelay(app, "select", seconds, source);
  if (cmd.Cmd == "delay.toggle") return applyDelay(app, "toggle", seconds, source);
  if (cmd.Cmd == "delay.disable") return applyDelay(app, "disable", seconds, source);
  if (cmd.Cmd == "overlay.toggle") {
    if (auto err = app.ToggleOverlay()) return err->message;
    return std::nullopt;
  }
  return "unknown command";
}

std::string liveResult(std::string_view id, std::string_view error) {
  nlohmann::ordered_json m{{"type", "result"}};
  if (!id.empty()) m["id"] = id;
  if (!error.empty()) m["error"] = error;
  return common::WriteJSON(m, -1);
}

bool StateSchedule::Step(Clock::time_point now, bool changed) {
  bool send = false;
  if (pending_ && now >= *pending_) {
    pending_.reset();
    send = true;
  }
  if (now >= nextTick_) {
    // Ticks missed while the writer was busy are not made up.
    while (nextTick_ <= now) nextTick_ += TickEvery;
    if (!last_ || now - *last_ >= TickQuiet) send = true;
  }
  if (changed && !send) {
    if (!last_ || now - *last_ >= StateSpacing) send = true;
    else if (!pending_) pending_ = *last_ + StateSpacing;
  }
  if (send) last_ = now;
  return send;
}

StateSchedule::Clock::time_point StateSchedule::Next() const {
  return pending_ ? std::min(*pending_, nextTick_) : nextTick_;
}

}  // namespace api
