// GET /api/v1/obs, POST /api/v1/obs/apply, /obs/revert, /obs/enable-websocket.
#include "api/obs_routes.h"

#include "api/bodies.h"
#include "core/app.h"

namespace api {
namespace {

namespace asio = boost::asio;

// requestContext ends limit after now, or when the client goes away.
relay::Context requestContext(const Request& r, std::chrono::seconds limit) {
  return relay::Context(r.Gone ? r.Gone : common::Signal::Make(), relay::Context::Clock::now() + limit);
}

// answer writes the status, or 409 with code and the operation's short
// code (else its text) as detail.
void answer(Response& w, const core::OBSStatus& st, const relay::Error& err, std::string_view code) {
  if (err) return writeErr(w, 409, code, err.Message());
  writeJSON(w, 200, core::ToJson(st));
}

}  // namespace

Handler handleOBSStatus(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    const relay::Context ctx = requestContext(r, OBSInspectLimit);
    const core::OBSStatus st = co_await env->opts.App->OBSInspect(ctx);
    writeJSON(w, 200, core::ToJson(st));
  };
}

Handler handleOBSApply(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    OBSSetupRequest req;
    if (!readJSON(w, r, [&](const nlohmann::ordered_json& v) { return decodeOBSSetup(v, req); })) co_return;
    core::OBSSetupOptions opt;
    opt.Route = std::move(req.route);
    opt.Server = req.server;
    opt.Overlay = req.overlay;
    const relay::Context ctx = requestContext(r, OBSChangeLimit);
    auto [st, err] = co_await env->opts.App->OBSApply(ctx, std::move(opt));
    answer(w, st, err, "obs_apply_failed");
  };
}

Handler handleOBSRevert(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    const relay::Context ctx = requestContext(r, OBSChangeLimit);
    auto [st, err] = co_await env->opts.App->OBSRevert(ctx);
    answer(w, st, err, "obs_revert_failed");
  };
}

Handler handleOBSEnableWebSocket(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    const relay::Context change = requestContext(r, OBSChangeLimit);
    const relay::Error err = co_await env->opts.App->OBSEnableWebSocket(change);
    if (err) co_return writeErr(w, 409, "obs_enable_failed", err.Message());
    const relay::Context ctx = requestContext(r, OBSInspectLimit);
    const core::OBSStatus st = co_await env->opts.App->OBSInspect(ctx);
    writeJSON(w, 200, core::ToJson(st));
  };
}

}  // namespace api
