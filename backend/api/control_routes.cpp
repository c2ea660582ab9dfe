// State, system information, settings, delay, overlay and stream control.
#include "api/control_routes.h"

#include "api/bodies.h"
#include "api/control.h"
#include "api/settings.h"
#include "config/store.h"
#include "core/app.h"
#include "logs/logs.h"

#include <boost/version.hpp>
#include <openssl/opensslv.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

namespace api {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

void writeState(Response& w, const core::App& app) { writeJSON(w, 200, core::ToJson(app.Snapshot())); }

void writeConfig(Response& w, const config::Config& cfg, bool restart) {
  json out = json::object();
  out["config"] = maskedConfig(cfg);
  out["restartRequired"] = restart;
  writeJSON(w, 200, out);
}

// update is one store update on the blocking pool (it writes and flushes
// the file); now receives the new document.
asio::awaitable<std::optional<config::StoreError>> update(const Request& r, config::Store& store,
                                                          config::Store::UpdateFn fn, config::Config& now) {
  co_return co_await runBlocking(r, [&store, &fn, &now] { return store.Update(fn, &now); });
}

}  // namespace

std::string platformName() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__arm__)
  return "linux/arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux/riscv64";
#else
  return "linux/unknown";
#endif
}

std::string runtimeVersion() {
#if defined(__clang__)
  std::string compiler = "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
                         std::to_string(__clang_patchlevel__);
#else
  std::string compiler = "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                         std::to_string(__GNUC_PATCHLEVEL__);
#endif
  return compiler + ", boost " + std::to_string(BOOST_VERSION / 100000) + "." +
         std::to_string(BOOST_VERSION / 100 % 1000) + ", openssl " + OPENSSL_VERSION_STR;
}

Handler handleState(EnvPtr env) {
  return [env](const Request&, Response& w) -> asio::awaitable<void> {
    writeState(w, *env->opts.App);
    co_return;
  };
}

Handler handleSystem(EnvPtr env) {
  return [env](const Request&, Response& w) -> asio::awaitable<void> {
    // The allocator's own counters: what it holds from the system, and
    // what of that live allocations take.
    const struct mallinfo2 mi = ::mallinfo2();
    json out = json::object();
    out["version"] = env->opts.Version;
    out["pid"] = static_cast<std::int64_t>(::getpid());
    out["runtimeVersion"] = runtimeVersion();
    out["os"] = platformName();
    out["dataDir"] = env->opts.DataDir;
    out["configPath"] = env->opts.Store->Path().string();
    out["logDir"] = env->opts.Logs ? env->opts.Logs->Dir().string() : std::string();
    out["clipDefaultFolder"] = core::DefaultClipFolder();
    out["memoryBytes"] = static_cast<std::uint64_t>(mi.arena + mi.hblkhd);
    out["heapBytes"] = static_cast<std::uint64_t>(mi.uordblks + mi.hblkhd);
    out["tasks"] = std::max(1, env->opts.App->RunningTasks() + env->connections.Count());
    out["cpus"] = env->cpus;
    writeJSON(w, 200, out);
    co_return;
  };
}

Handler handleGetConfig(EnvPtr env) {
  return [env](const Request&, Response& w) -> asio::awaitable<void> {
    writeJSON(w, 200, maskedConfig(env->opts.Store->Get()));
    co_return;
  };
}

Handler handlePatchConfig(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    if (r.BodyState == BodyStatus::TooLarge) co_return writeErr(w, 400, "invalid_body", BodyTooLargeMessage);
    if (r.BodyState != BodyStatus::Read) co_return writeErr(w, 400, "invalid_body", "unexpected EOF");
    json patch;
    if (auto err = parsePatch(r.Body, patch)) co_return writeErr(w, 400, "invalid_json", err->message);
    cleanPatch(patch);
    // Two PATCHes at once each compare against the document they saw first.
    const config::Config before = env->opts.Store->Get();
    config::Config now;
    auto err = co_await update(
        r, *env->opts.Store, [&patch](config::Config& c) { return patchConfig(c, patch); }, now);
    if (err) co_return writeErr(w, 400, "invalid_config", err->message);
    writeConfig(w, now, restartRequired(before, now));
  };
}

Handler handleResetConfig(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    ResetRequest req;
    if (!readJSON(w, r, [&](const json& v) { return decodeReset(v, req); })) co_return;
    config::Config now;
    auto err = co_await update(
        r, *env->opts.Store, [&req](config::Config& c) { return resetSection(c, req.section); }, now);
    if (err) co_return writeErr(w, 400, "invalid_section", err->message);
    writeConfig(w, now, false);
  };
}

Handler handleDelay(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    DelayRequest req;
    if (!readJSON(w, r, [&](const json& v) { return decodeDelay(v, req); })) co_return;
    const std::string_view source = req.source == core::SourceHotkey ? core::SourceHotkey : core::SourceUser;
    auto err = co_await runBlocking(
        r, [&] { return applyDelay(*env->opts.App, req.action, saturateInt(req.seconds), source); });
    if (err) co_return writeErr(w, 400, "invalid_delay", *err);
    writeState(w, *env->opts.App);
  };
}

Handler handleOverlay(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    OverlayRequest req;
    if (!readJSON(w, r, [&](const json& v) { return decodeOverlay(v, req); })) co_return;
    if (!req.toggle && !req.visible) co_return writeErr(w, 400, "invalid_overlay", "visible or toggle required");
    auto err = co_await runBlocking(r, [&] {
      return req.toggle ? env->opts.App->ToggleOverlay() : env->opts.App->SetOverlayVisible(*req.visible);
    });
    if (err) co_return writeErr(w, 400, "invalid_overlay", err->message);
    writeState(w, *env->opts.App);
  };
}

Handler handleCut(EnvPtr env) {
  return [env](const Request&, Response& w) -> asio::awaitable<void> {
    env->opts.App->CutStream();
    writeState(w, *env->opts.App);
    co_return;
  };
}

Handler handleResume(EnvPtr env) {
  return [env](const Request&, Response& w) -> asio::awaitable<void> {
    env->opts.App->ResumeStream();
    writeState(w, *env->opts.App);
    co_return;
  };
}

Handler handleIngestRetry(EnvPtr env) {
  return [env](const Request&, Response& w) -> asio::awaitable<void> {
    env->opts.App->RetryIngest();
    writeState(w, *env->opts.App);
    co_return;
  };
}

}  // namespace api
