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

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <span>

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

// fileBody sends the regular file at path as it is when opened: its size
// then is the answer's length. nullptr when it cannot be opened (gone
// meanwhile, a link, not a file). The body holds turn until it is sent.
std::shared_ptr<BodyStream> fileBody(const std::filesystem::path& path, Turns::Turn turn) {
  std::error_code ec;
  const int fd = logs::OpenRegular(path, ec);
  if (fd < 0) return nullptr;
  // Owned by the body's reader, closed when the answer is done.
  const std::shared_ptr<int> file(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  auto body = std::make_shared<BodyStream>();
  body->Length = static_cast<std::uint64_t>(st.st_size);
  body->Read = [file, turn = std::move(turn)](std::span<char> buf) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(*file, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  };
  return body;
}

// memoryBody sends text; it holds turn until it is sent.
std::shared_ptr<BodyStream> memoryBody(std::string text, Turns::Turn turn) {
  auto body = std::make_shared<BodyStream>();
  body->Length = text.size();
  body->Read = [text = std::move(text), at = std::size_t{0}, turn = std::move(turn)](std::span<char> buf) mutable {
    const std::size_t n = std::min(buf.size(), text.size() - at);
    text.copy(buf.data(), n, at);
    at += n;
    return n;
  };
  return body;
}

// takeFileTurn waits for a turn at file work; none (and the answer 503)
// when it waited too long or the client left.
asio::awaitable<Turns::Turn> takeFileTurn(const Request& r, Response& w) {
  Turns::Turn turn = co_await r.FileTurns->Take(r.Gone, FileWorkWait);
  if (!turn) {
    w.Set("Retry-After", "5");
    writePlain(w, 503, "503 busy: too many downloads at once");
  }
  co_return turn;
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
      auto list = co_await runFileWork(r, [&hub] { return hub->List(); });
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
    Turns::Turn turn = co_await takeFileTurn(r, w);
    if (!turn) co_return;
    std::shared_ptr<BodyStream> body = co_await runFileWork(r, [&] { return fileBody(path, std::move(turn)); });
    if (!body) co_return writeNotFound(w);
    attachment(w, "text/plain; charset=utf-8", name);
    w.Stream = std::move(body);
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
    Turns::Turn turn = co_await takeFileTurn(r, w);
    if (!turn) co_return;
    // The whole zip is made before anything is sent, so a failure can
    // still be answered as one instead of as a cut-off 200. The turn bounds
    // how many of them are in memory at once.
    std::string zip;
    const std::error_code err = co_await runFileWork(r, [&] {
      return hub->WriteBundle(
          [&zip](std::string_view b) {
            zip.append(b);
            return true;
          },
          extras);
    });
    if (err) co_return writePlain(w, 500, "support bundle failed: " + err.message());
    attachment(w, "application/zip", name);
    w.Stream = memoryBody(std::move(zip), std::move(turn));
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
