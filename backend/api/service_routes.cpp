// Platforms, Twitch ingests, log files, the support bundle and recovery
// cancel.
#include "api/service_routes.h"

#include "config/store.h"
#include "core/app.h"
#include "logs/logs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace api {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using namespace asio::experimental::awaitable_operators;

void writeNotFound(Response& w) { writePlain(w, 404, "404 page not found"); }

// fetchIngests fills out with the list, then with the probed list. A
// cancelled fetch or probe still completes with what it has (the built-in
// list, the entries measured so far), so out always holds a whole list.
asio::awaitable<void> fetchIngests(const Options& o, bool probe, std::vector<platform::TwitchIngest>& out) {
  co_await asio::this_coro::throw_if_cancelled(false);
  out = co_await o.TwitchIngests();
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (!probe || cs.cancelled() != asio::cancellation_type::none) co_return;
  // The list goes into the probe before the co_await: gcc 12 destroys
  // temporaries of a co_await expression twice.
  auto probed = o.ProbeTwitchIngests(out);
  out = co_await std::move(probed);
}

// readLog reads a whole regular file; nullopt when it cannot be opened or
// read (gone meanwhile, not a file).
std::optional<std::string> readLog(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

void attachment(Response& w, std::string_view type, std::string_view name) {
  w.Status = 200;
  w.Set("Content-Type", type);
  w.Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  w.Set("Cache-Control", "no-store");
}

}  // namespace

Handler handlePlatforms() {
  return [](const Request&, Response& w) -> asio::awaitable<void> {
    json out = json::array();
    for (const auto& p : platform::Presets()) out.push_back(platform::ToJSON(p));
    writeJSON(w, 200, out);
    co_return;
  };
}

Handler handleTwitchIngests(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    const bool probe = r.Query("probe") == "1";
    std::vector<platform::TwitchIngest> list;
    asio::steady_timer limit(co_await asio::this_coro::executor, TwitchIngestLimit);
    const common::SignalPtr gone = r.Gone ? r.Gone : common::Signal::Make();
    // Whichever ends first cancels the others; all have ended when this
    // returns, so list is no longer written to.
    co_await (fetchIngests(env->opts, probe, list) || limit.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              gone->AsyncWait(asio::as_tuple(asio::use_awaitable)));
    json ingests = json::array();
    for (const auto& e : list) ingests.push_back(platform::ToJSON(e));
    json out = json::object();
    out["auto"] = platform::TwitchGlobalIngest;
    out["ingests"] = std::move(ingests);
    writeJSON(w, 200, out);
  };
}

Handler handleLogs(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    json out = json::array();
    if (const auto& hub = env->opts.Logs) {
      auto list = co_await runBlocking(r, [&hub] { return hub->List(); });
      for (const auto& f : list) out.push_back(logs::ToJSON(f));
    }
    writeJSON(w, 200, out);
  };
}

Handler handleLogFile(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    const auto& hub = env->opts.Logs;
    if (!hub) co_return writeNotFound(w);
    const std::string name = r.Param("name");
    std::error_code ec;
    const std::filesystem::path path = hub->PathOf(name, ec);
    if (ec) co_return writeErr(w, 400, "invalid_name", ec.message());
    std::optional<std::string> text = co_await runBlocking(r, [&path] { return readLog(path); });
    if (!text) co_return writeNotFound(w);
    attachment(w, "text/plain; charset=utf-8", name);
    w.Body = std::move(*text);
  };
}

json bundleConfig(config::Config cfg) {
  cfg.api.token = Redacted;
  for (std::string_view game : config::Games) cfg.automation.Rules(game)->token = Redacted;
  cfg.automation.obs.password = Redacted;
  cfg.automation.obs.backup = nullptr;  // the encoder leaves an absent backup out
  return config::ToJSON(cfg);
}

std::string bundleName(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "zentudelay-support-%Y%m%d-%H%M%S.zip", &tm);
  return buf;
}

Handler handleSupportBundle(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    const std::shared_ptr<logs::Hub> hub = env->opts.Logs;
    if (!hub) co_return writeNotFound(w);
    std::map<std::string, std::string> extras;
    extras["config.json"] = common::WriteJSON(bundleConfig(env->opts.Store->Get()), 2);
    extras["state.json"] = common::WriteJSON(core::ToJson(env->opts.App->Snapshot()), 2);
    const std::string name = bundleName(std::chrono::system_clock::now());
    // The whole zip is made before anything is sent, so a failure can
    // still be answered as one instead of as a cut-off 200.
    std::string zip;
    const std::error_code err = co_await runBlocking(r, [&] {
      return hub->WriteBundle(
          [&zip](std::string_view b) {
            zip.append(b);
            return true;
          },
          extras);
    });
    if (err) co_return writePlain(w, 500, "support bundle failed: " + err.message());
    attachment(w, "application/zip", name);
    w.Body = std::move(zip);
  };
}

Handler handleRecoveryCancel(EnvPtr env) {
  return [env](const Request&, Response& w) -> asio::awaitable<void> {
    if (const std::error_code err = env->opts.App->CancelRecovery())
      co_return writeErr(w, 400, "no_recovery", err.message());
    json out = json::object();
    out["ok"] = true;
    writeJSON(w, 200, out);
  };
}

void serviceRoutes(Router& r, const EnvPtr& env) {
  const std::size_t json = DefaultBodyLimit;
  r.Add("GET", "/api/v1/platforms", handlePlatforms());
  r.Add("GET", "/api/v1/twitch/ingests", handleTwitchIngests(env));
  r.Add("GET", "/api/v1/logs", handleLogs(env));
  r.Add("GET", "/api/v1/logs/{name}", handleLogFile(env));
  r.Add("GET", "/api/v1/support-bundle", handleSupportBundle(env));
  r.Add("POST", "/api/v1/recovery/cancel", handleRecoveryCancel(env));
  // Quick and legacy routes.
  r.Add("GET", "/api/v1/quick/{action}", handleQuick(env));
  r.Add("GET", "/api/status", handleLegacyStatus(env));
  r.Add("POST", "/api/delay/toggle", handleLegacyToggle(env));
  r.Add("POST", "/api/delay/on", handleLegacyOn(env));
  r.Add("POST", "/api/delay/off", handleLegacyOff(env));
  r.Add("POST", "/api/delay/set", handleLegacySet(env), json);
}

}  // namespace api
