// The OBS setup assistant: inspect OBS, point its stream service at the
// local input, add the overlay page, put the saved service back, switch on
// its WebSocket server. Through OBS's WebSocket server while OBS runs, on
// its settings files while it is closed.
#include "core/app.h"
#include "core/internal.h"
#include "core/state.h"

#include <algorithm>
#include <limits>

namespace core {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using relay::Error;

namespace {

class obsCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "core.obs"; }
  std::string message(int ev) const override {
    switch (static_cast<OBSErrc>(ev)) {
      case OBSErrc::AuthFailed: return "obs_auth_failed";
      case OBSErrc::Unreachable: return "obs_unreachable";
      case OBSErrc::Streaming: return "obs_streaming";
      case OBSErrc::ClosedOverlay: return "obs_closed_overlay";
      case OBSErrc::NoBackup: return "no_backup";
      case OBSErrc::Running: return "obs_running";
      case OBSErrc::NotPointedHere: return "obs_not_pointed_here";
    }
    return "obs error";
  }
};

constexpr std::string_view kOverlayName = "ZentuDelay Overlay";

// connectErr turns the two connection failures a user can act on into
// their codes; any other error passes unchanged.
Error connectErr(const Error& e) {
  if (e.Is(obsws::ErrAuth)) return Error(ErrOBSAuthFailed);
  if (e.Is(obsws::ErrUnreachable)) return Error(ErrOBSUnreachable);
  return e;
}

std::string overlayMark(const config::Config& cfg) { return ":" + std::to_string(cfg.network.httpPort) + "/overlay"; }

bool showsOverlay(const std::map<std::string, std::string>& sources, const config::Config& cfg) {
  const std::string mark = overlayMark(cfg);
  return std::any_of(sources.begin(), sources.end(),
                     [&](const auto& s) { return s.second.find(mark) != std::string::npos; });
}

void fillService(OBSStatus& st, const obsws::StreamService& svc, const config::Config& cfg) {
  st.ServiceType = svc.Type;
  st.ServiceName = obsws::ServiceName(svc);
  st.Server = obsws::ServiceServer(svc);
  st.HasKey = obsws::ServiceHasKey(svc);
  st.PointsToZentu = PointsToZentu(cfg, st.Server);
}

// customRetry is the service as it was before a rewrite that OBS ignored,
// written once more as a custom server.
obsws::StreamService customRetry(obsws::StreamService before, const std::string& local) {
  if (before.Settings.is_object()) before.Settings.erase("using_custom_server");
  before.Type = "rtmp_custom";
  return obsws::PointService(before, local);
}

// blankService is a service of type with settings that mean none: OBS
// reads a missing text as "", a missing bool as false, a missing number
// as 0. Every setting of cur, when it has that type, is sent so, since OBS
// merges into what it holds; with none to send, an empty server.
obsws::StreamService blankService(const std::string& type, const obsws::StreamService& cur) {
  json blank = json::object();
  if (cur.Type == type) {
    for (auto it = cur.Settings.begin(); it != cur.Settings.end(); ++it) {
      const json& v = it.value();
      blank[it.key()] = v.is_string()    ? json("")
                        : v.is_boolean() ? json(false)
                        : v.is_number()  ? json(0)
                        : v.is_array()   ? json::array()
                        : v.is_object()  ? json::object()
                                         : json();
    }
  }
  if (blank.empty()) blank["server"] = "";
  return {type, std::move(blank)};
}

// storeErr is a failed settings save as an Error with the store's text.
Error storeErr(const std::optional<config::StoreError>& err) {
  if (!err) return {};
  boost::system::error_code code = err->code;
  if (!code) code = boost::system::errc::make_error_code(boost::system::errc::io_error);
  return Error(code, err->message);
}

}  // namespace

const boost::system::error_category& OBSCategory() {
  static const obsCategory c;
  return c;
}

json ToJson(const OBSStatus& s) {
  json j;
  j["running"] = s.Running;
  j["webSocketFound"] = s.WebSocketFound;
  j["webSocketEnabled"] = s.WebSocketEnabled;
  j["connected"] = s.Connected;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["authFailed"] = s.AuthFailed;
  if (!s.Version.empty()) j["version"] = s.Version;
  j["streaming"] = s.Streaming;
  if (!s.ServiceType.empty()) j["serviceType"] = s.ServiceType;
  if (!s.ServiceName.empty()) j["serviceName"] = s.ServiceName;
  if (!s.Server.empty()) j["server"] = s.Server;
  j["hasKey"] = s.HasKey;
  j["pointsToZentu"] = s.PointsToZentu;
  j["overlayPresent"] = s.OverlayPresent;
  j["hasBackup"] = s.HasBackup;
  j["mode"] = s.Mode;
  if (!s.OutputMode.empty()) j["outputMode"] = s.OutputMode;
  if (s.KeyframeSeconds != 0) j["keyframeSeconds"] = s.KeyframeSeconds;
  j["keyframeConfigurable"] = s.KeyframeConfigurable;
  j["keyframeOk"] = s.KeyframeOK;
  return j;
}

bool PointsToZentu(const config::Config& cfg, std::string_view server) {
  const std::string port = std::to_string(cfg.network.rtmpPort);
  for (const std::string& prefix : {"rtmp://127.0.0.1:" + port + "/", "rtmp://localhost:" + port + "/",
                                    LocalURL(cfg, "")}) {
    if (server.starts_with(prefix)) return true;
  }
  return false;
}

bool App::obsRunning() const {
  return opts_.ProcessRunning ? opts_.ProcessRunning(OBSExes) : sysinfo::ProcessRunning(OBSExes);
}

std::filesystem::path App::obsDir() const {
  return opts_.OBSConfigDir.empty() ? obsws::ConfigDir() : opts_.OBSConfigDir;
}

asio::awaitable<std::pair<obsws::Client, Error>> App::OBSConnect(relay::Context ctx) {
  const config::Config cfg = store_->Get();
  std::int64_t port = cfg.automation.obs.port;
  std::string password = cfg.automation.obs.password;
  if (cfg.automation.obs.autoDetect) {
    const obsws::ServerSettings ws = co_await offThread([this] { return obsws::ReadServerSettings(obsDir()); });
    if (ws.Found) {
      port = ws.Port;
      password = ws.AuthRequired ? ws.Password : "";
    }
  }
  // A port out of range cannot be dialled; 0 fails as unreachable.
  if (port < 0 || port > 65535) port = 0;
  co_return co_await obsws::Dial(ctx, cfg.automation.obs.host, static_cast<int>(port), std::move(password));
}

void App::fillOutputSettings(OBSStatus& st) const {
  auto [profile, err] = obsws::ActiveProfileDir(obsDir());
  if (err) return;
  const obsws::OutputSettings out = obsws::ReadOutputSettings(profile);
  st.OutputMode = out.Mode;
  st.KeyframeSeconds = out.KeyframeSeconds;
  st.KeyframeConfigurable = out.Configurable;
  st.KeyframeOK = out.Configurable && out.KeyframeSeconds > 0 && out.KeyframeSeconds < 3;
}

asio::awaitable<OBSStatus> App::OBSInspect(relay::Context ctx) {
  const config::Config cfg = store_->Get();
  OBSStatus st;
  co_await inspectOBS(ctx, cfg, st);
  co_return st;
}

asio::awaitable<void> App::inspectOBS(relay::Context ctx, const config::Config& cfg, OBSStatus& st) {
  st.HasBackup = !cfg.automation.obs.backup.is_null();
  co_await offThread([&] {
    st.Running = obsRunning();
    const obsws::ServerSettings ws = obsws::ReadServerSettings(obsDir());
    st.WebSocketFound = ws.Found;
    st.WebSocketEnabled = ws.Enabled;
    if (st.Running) {
      st.Mode = "websocket";
      fillOutputSettings(st);
      return;
    }
    st.Mode = "files";
    auto [profile, perr] = obsws::ActiveProfileDir(obsDir());
    if (perr) {
      st.Error = perr.Message();
      return;
    }
    auto [svc, rerr] = obsws::ReadProfileService(profile);
    if (rerr) {
      st.Error = rerr.Message();
      return;
    }
    fillService(st, svc, cfg);
    fillOutputSettings(st);
  });
  if (!st.Running) co_return;
  auto [c, err] = co_await OBSConnect(ctx);
  if (err) {
    st.Error = err.Message();
    st.AuthFailed = err.Is(obsws::ErrAuth);
    co_return;
  }
  st.Connected = true;
  st.Version = c.OBSVersion();
  auto [live, lerr] = co_await c.Streaming(ctx);
  st.Streaming = !lerr && live;
  auto [svc, serr] = co_await c.GetStreamService(ctx);
  if (!serr) fillService(st, svc, cfg);
  auto [sources, berr] = co_await c.BrowserSources(ctx);
  if (!berr) st.OverlayPresent = showsOverlay(sources, cfg);
  c.Close();
}

Error App::backupService(const obsws::StreamService& svc) {
  const json saved = obsws::ToJSON(svc);
  auto err = store_->Update([&](config::Config& c) -> std::optional<config::StoreError> {
    c.automation.obs.backup = saved;
    return std::nullopt;
  });
  return storeErr(err);
}

Error App::applyToFiles(const OBSSetupOptions& opt, const std::string& local) {
  if (opt.Overlay) return Error(ErrOBSClosedOverlay);
  auto [profile, perr] = obsws::ActiveProfileDir(obsDir());
  if (perr) return perr;
  auto [svc, rerr] = obsws::ReadProfileService(profile);
  if (rerr) return rerr;
  if (!opt.Server || PointsToZentu(store_->Get(), obsws::ServiceServer(svc))) return {};
  if (auto err = backupService(svc)) return err;
  return obsws::WriteProfileService(profile, obsws::PointService(svc, local));
}

asio::awaitable<Error> App::pointOBS(relay::Context ctx, const obsws::Client& c, const config::Config& cfg,
                                     const std::string& local) {
  auto [live, lerr] = co_await c.Streaming(ctx);
  if (lerr) co_return lerr;
  if (live) co_return Error(ErrOBSStreaming);
  auto got = co_await c.GetStreamService(ctx);
  if (got.second) co_return got.second;
  // A named copy: a lambda below captures it, and no structured binding.
  const obsws::StreamService cur = std::move(got.first);
  const std::string server = obsws::ServiceServer(cur);
  if (server == local) co_return Error{};
  // A service already pointing here (at another route) is not the user's:
  // the backup taken before stays.
  if (!PointsToZentu(cfg, server)) {
    Error err = co_await offThread([&] { return backupService(cur); });
    if (err) co_return err;
  }
  Error err = co_await c.SetStreamService(ctx, obsws::PointService(cur, local));
  if (err) co_return err;
  auto [back, berr] = co_await c.GetStreamService(ctx);
  if (berr || obsws::ServiceServer(back) == local) co_return Error{};
  // Some services keep their own server list; a custom server always takes.
  co_return co_await c.SetStreamService(ctx, customRetry(cur, local));
}

asio::awaitable<Error> App::addOverlay(relay::Context ctx, const obsws::Client& c, const config::Config& cfg) {
  auto [sources, berr] = co_await c.BrowserSources(ctx);
  if (berr) co_return berr;
  if (showsOverlay(sources, cfg)) co_return Error{};
  auto [scene, serr] = co_await c.CurrentScene(ctx);
  if (serr) co_return serr;
  std::string name(kOverlayName);
  if (sources.contains(name)) name += " 2";
  co_return co_await c.CreateBrowserSource(ctx, scene, name, OverlayURL(cfg.network.httpPort));
}

asio::awaitable<std::pair<OBSStatus, Error>> App::OBSApply(relay::Context ctx, OBSSetupOptions opt) {
  auto [turn, terr] = co_await obsTurn_.Take(ctx);
  if (terr) co_return std::pair{OBSStatus{}, std::move(terr)};
  const config::Config cfg = store_->Get();
  const std::string local = LocalURL(cfg, opt.Route.empty() ? "twitch" : opt.Route);
  const bool running = co_await offThread([this] { return obsRunning(); });
  obsws::Client c;
  if (!running) {
    Error err = co_await offThread([&] { return applyToFiles(opt, local); });
    if (err) co_return std::pair{OBSStatus{}, err};
  } else {
    auto [conn, cerr] = co_await OBSConnect(ctx);
    if (cerr) co_return std::pair{OBSStatus{}, connectErr(cerr)};
    c = std::move(conn);
    Error err;
    if (opt.Server) err = co_await pointOBS(ctx, c, cfg, local);
    if (!err && opt.Overlay) err = co_await addOverlay(ctx, c, cfg);
    if (err) co_return std::pair{OBSStatus{}, err};
  }
  OBSStatus st = co_await OBSInspect(ctx);
  c.Close();
  co_return std::pair{std::move(st), Error{}};
}

asio::awaitable<std::pair<OBSStatus, Error>> App::OBSRevert(relay::Context ctx) {
  auto [turn, terr] = co_await obsTurn_.Take(ctx);
  if (terr) co_return std::pair{OBSStatus{}, std::move(terr)};
  const config::Config cfg = store_->Get();
  const json backup = cfg.automation.obs.backup;
  if (backup.is_null()) co_return std::pair{OBSStatus{}, Error(ErrNoBackup)};
  obsws::StreamService saved;
  Error derr = obsws::DecodeStreamService(backup, saved);
  if (derr) co_return std::pair{OBSStatus{}, derr};
  const bool running = co_await offThread([this] { return obsRunning(); });
  obsws::Client c;
  if (running) {
    auto [conn, cerr] = co_await OBSConnect(ctx);
    if (cerr) co_return std::pair{OBSStatus{}, connectErr(cerr)};
    c = std::move(conn);
    Error err = co_await restoreOBS(ctx, c, saved);
    if (err) co_return std::pair{OBSStatus{}, err};
  } else {
    Error err = co_await offThread([&] {
      auto [profile, perr] = obsws::ActiveProfileDir(obsDir());
      if (perr) return perr;
      return obsws::WriteProfileService(profile, saved);
    });
    if (err) co_return std::pair{OBSStatus{}, err};
  }
  // OBS has its service back; a failed save leaves the backup in place. A
  // backup saved meanwhile is not the one restored and stays.
  Error err = co_await offThread([&] {
    return storeErr(store_->Update([&](config::Config& c) -> std::optional<config::StoreError> {
      if (c.automation.obs.backup == backup) c.automation.obs.backup = nullptr;
      return std::nullopt;
    }));
  });
  if (err) co_return std::pair{OBSStatus{}, err};
  OBSStatus st = co_await OBSInspect(ctx);
  c.Close();
  co_return std::pair{std::move(st), Error{}};
}

asio::awaitable<Error> App::restoreOBS(relay::Context ctx, const obsws::Client& c, const obsws::StreamService& saved) {
  auto [live, lerr] = co_await c.Streaming(ctx);
  if (lerr) co_return lerr;
  if (live) co_return Error(ErrOBSStreaming);
  auto [cur, gerr] = co_await c.GetStreamService(ctx);
  if (gerr) co_return gerr;
  // OBS refuses empty settings, as a fresh OBS has them: every key it holds
  // set to what OBS reads for a missing one means the same.
  if (saved.Settings.empty()) co_return co_await c.SetStreamService(ctx, blankService(saved.Type, cur));
  // OBS merges settings sent for the type it has into the ones it holds,
  // so keys the saved service lacks (those an apply added) would stay. A
  // service of another type first makes OBS take the saved one whole.
  bool extra = false;
  for (auto it = cur.Settings.begin(); it != cur.Settings.end(); ++it) extra = extra || !saved.Settings.contains(it.key());
  if (cur.Type == saved.Type && extra) {
    obsws::StreamService other{saved.Type == "rtmp_custom" ? "rtmp_common" : "rtmp_custom", saved.Settings};
    if (Error err = co_await c.SetStreamService(ctx, std::move(other))) co_return err;
  }
  co_return co_await c.SetStreamService(ctx, saved);
}

asio::awaitable<Error> App::OBSEnableWebSocket(relay::Context ctx) {
  auto [turn, terr] = co_await obsTurn_.Take(ctx);
  if (terr) co_return terr;
  co_return co_await offThread([this] {
    if (obsRunning()) return Error(ErrOBSRunning);
    return obsws::EnableServer(obsDir());
  });
}

asio::awaitable<Error> App::obsResumeStream(relay::Context ctx, const obsws::Client& c) {
  auto [svc, err] = co_await c.GetStreamService(ctx);
  if (err) co_return err;
  if (!PointsToZentu(store_->Get(), obsws::ServiceServer(svc))) co_return Error(ErrNotPointedHere);
  co_return co_await c.StartStream(ctx);
}

}  // namespace core
