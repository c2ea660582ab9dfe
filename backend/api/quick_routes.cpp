// The quick routes for stream decks and the legacy routes.
#include "api/bodies.h"
#include "api/control.h"
#include "api/guard.h"
#include "api/service_routes.h"
#include "config/store.h"
#include "core/app.h"

#include <limits>

namespace api {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

void writeLegacy(Response& w, const core::App& app) { writeJSON(w, 200, legacyStatus(app.Snapshot())); }

// legacyAction runs op off the network threads (it may save the seconds),
// ignores its error and answers the status.
template <typename Op>
Handler legacyAction(EnvPtr env, Op op) {
  return [env, op](const Request& r, Response& w) -> asio::awaitable<void> {
    co_await runBlocking(r, [&] {
      (void)op(*env->opts.App);
      return 0;
    });
    writeLegacy(w, *env->opts.App);
  };
}

// quickAction runs a delay action or the overlay switch; it may save
// settings (the seconds, overlay.visible).
std::optional<std::string> quickAction(core::App& app, std::string_view action, int seconds) {
  if (action != "overlay") return applyDelay(app, action, seconds, core::SourceHotkey);
  if (auto err = app.ToggleOverlay()) return err->message;
  return std::nullopt;
}

// gcc 12 takes the coroutine frame's sized delete for a mismatched one here
// (a false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// quick answers one quick route.
asio::awaitable<void> quick(const ControlEnv& env, const Request& r, Response& w) {
  if (!hasToken(r, env.opts.Store->Get().api.token)) co_return writeErr(w, 401, "token_required");
  const std::optional<std::string> q = r.Query("seconds");
  const int seconds = q ? quickSeconds(*q) : 0;
  const std::string action = r.Param("action");
  core::App& app = *env.opts.App;
  if (action == "clip") co_return co_await answerClip(env, r, w, seconds);
  const std::optional<std::string> err = co_await runBlocking(r, [&] { return quickAction(app, action, seconds); });
  if (err) co_return writeErr(w, 400, "invalid_action", *err);
  const core::State s = app.Snapshot();
  json out = json::object();
  out["delayOn"] = s.Delay.On;
  out["phase"] = s.Delay.Phase;
  out["seconds"] = s.Delay.Seconds;
  writeJSON(w, 200, out);
}

#pragma GCC diagnostic pop

}  // namespace

int quickSeconds(std::string_view v) {
  constexpr std::int64_t most = std::int64_t{std::numeric_limits<int>::max()} + 1;
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  std::int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = std::min(n * 10 + (v[i] - '0'), most);
  return saturateInt(negative ? -n : n);
}

json legacyStatus(const core::State& s) {
  std::int64_t buffered = 0;
  for (const auto& r : s.Routes) {
    if (r.Buffer && r.Source) {
      buffered = r.Buffer->SpanMs;
      break;
    }
  }
  json j = json::object();
  j["isDelayed"] = s.Delay.On;
  j["delaySeconds"] = s.Delay.Seconds;
  j["mode"] = s.Delay.On ? "DELAYED" : "LIVE";
  j["currentDelayMs"] = s.Delay.EffectiveMs;
  j["arming"] = s.Delay.Phase == "arming";
  j["receiving"] = s.Streaming;
  j["bufferedMs"] = buffered;
  return j;
}

Handler handleQuick(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> { co_await quick(*env, r, w); };
}

Handler handleLegacyStatus(EnvPtr env) {
  return [env](const Request&, Response& w) -> asio::awaitable<void> {
    writeLegacy(w, *env->opts.App);
    co_return;
  };
}

Handler handleLegacyToggle(EnvPtr env) {
  return legacyAction(std::move(env), [](core::App& app) { return app.ToggleDelay(core::SourceUser); });
}

Handler handleLegacyOn(EnvPtr env) {
  return legacyAction(std::move(env), [](core::App& app) { return app.EnableDelay(0, core::SourceUser); });
}

Handler handleLegacyOff(EnvPtr env) {
  return legacyAction(std::move(env), [](core::App& app) { return app.DisableDelay(core::SourceUser); });
}

Handler handleLegacySet(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    SecondsRequest req;
    if (!readJSON(w, r, [&](const json& v) { return decodeSeconds(v, req); })) co_return;
    const std::error_code err = co_await runBlocking(
        r, [&] { return env->opts.App->SelectDelay(saturateInt(req.seconds), core::SourceUser); });
    if (err) co_return writeErr(w, 400, "invalid_delay", err.message());
    writeLegacy(w, *env->opts.App);
  };
}

}  // namespace api
