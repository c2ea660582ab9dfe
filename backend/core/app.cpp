#include "core/app.h"

#include "core/internal.h"
#include "platform/platform.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace core {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> serve(std::shared_ptr<relay::IngestServer> srv) { co_await srv->Serve(); }

// portOf reads the port back out of a "host:port" address.
std::uint16_t portOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::strtoul(addr.c_str() + colon + 1, nullptr, 10));
}

class category : public std::error_category {
 public:
  const char* name() const noexcept override { return "core"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::InvalidDelay: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "delay must be %d-%d seconds", MinDelaySeconds, MaxDelaySeconds);
        return buf;
      }
      case Errc::NoPresets:
        return "no delay presets configured";
      case Errc::NoRecovery:
        return "no recovery is running";
    }
    return "unknown core error";
  }
};

}  // namespace

const std::error_category& Category() {
  static const category c;
  return c;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::string out;
  if (d < 0ns) {
    out = "-";
    d = -d;
  }
  char buf[64];
  if (d < 1s) {
    if (d == 0ns) return "0s";
    const double ms = duration<double, std::milli>(d).count();
    std::snprintf(buf, sizeof buf, "%gms", ms);
    return out + buf;
  }
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto rest = d - h - m;
  if (h.count() > 0) out += std::to_string(h.count()) + "h";
  if (h.count() > 0 || m.count() > 0) out += std::to_string(m.count()) + "m";
  if (rest % 1s == 0ns) {
    out += std::to_string(duration_cast<seconds>(rest).count()) + "s";
  } else {
    std::snprintf(buf, sizeof buf, "%.9g", duration<double>(rest).count());
    out += std::string(buf) + "s";
  }
  return out;
}

std::string ServerFor(const config::Config& cfg, const config::Route& r) {
  if (!r.server.empty()) return r.server;
  if (r.platform == "twitch") {
    if (cfg.twitch.ingest.empty() || cfg.twitch.ingest == "auto") return std::string(platform::TwitchGlobalIngest);
    return cfg.twitch.ingest;
  }
  auto p = platform::Find(r.platform);
  return p ? p->DefaultServer : "";
}

std::string IngestAddr(const config::Config& cfg) {
  std::string host = cfg.network.lan ? cfg.network.bindAddress : "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(cfg.network.rtmpPort);
}


nlohmann::ordered_json ToJson(const RecoveryState& r) {
  nlohmann::ordered_json j;
  j["route"] = r.Route;
  j["mode"] = r.Mode;
  j["stage"] = r.Stage;
  j["sinceMs"] = r.SinceMs;
  j["remainingMs"] = r.RemainingMs;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

RecoveryState recovery::status(std::int64_t now) const {
  RecoveryState s;
  s.Route = route;
  s.Mode = mode;
  s.SinceMs = (now - started) / 1000000;
  s.RemainingMs = std::max<std::int64_t>(0, (deadline - now) / 1000000);
  std::lock_guard lk(mu);
  s.Stage = stage;
  s.Error = failure;
  return s;
}

void route::apply(Nanos t, Nanos k, std::int64_t cap) {
  std::lock_guard lk(mu);
  target = t;
  keep = k;
  maxByte = cap;
  if (!sess) return;
  sess->buf->SetRetention(k, cap);
  if (sess->pub) sess->reader->SetTarget(t);
}

void route::shutdown(bool forget) {
  std::lock_guard lk(mu);
  if (forget) gone = true;
  if (rec) rec->cancel->Fire();
  if (sess && sess->nc) sess->nc->Close();
  if (tail && tail->pub) tail->pub->Stop();
}

std::shared_ptr<App> App::New(Options opts) {
  auto app = std::shared_ptr<App>(new App(std::move(opts)));
  std::weak_ptr<App> weak = app;
  app->store_->Subscribe([weak](const config::Config&, const config::Config&) {
    if (auto self = weak.lock()) self->onConfigChange();
  });
  // Read after subscribing: a change saved in between is not missed.
  std::lock_guard lk(app->mu_);
  const config::Config cfg = app->store_->Get();
  app->delaySeconds_ = static_cast<int>(cfg.delay.seconds);
  app->syncRoutesLocked(cfg);
  return app;
}

App::App(Options opts)
    : opts_(std::move(opts)), store_(opts_.Store), hub_(Hub::Make()), started_(std::chrono::system_clock::now()) {}

App::~App() = default;

void App::Start() {
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !ingest_) startIngestLocked();
  }
  syncLoL(store_->Get());
}

void App::RetryIngest() {
  std::lock_guard lk(mu_);
  if (closed_ || ingest_) return;
  startIngestLocked();
  notify();
}

void App::Close() {
  std::vector<std::shared_ptr<route>> list;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (ingest_) {
      ingest_->Close();
      ingest_.reset();
    }
    list = routeListLocked();
    if (lolStop_) lolStop_->Fire();
    lolStop_.reset();
    // A grace timer that fires late finds the core closed.
    for (auto& [game, st] : automation_) {
      if (st.pendingOff) st.pendingOff->cancel->Fire();
      st.pendingOff.reset();
      st.pendingPhase.clear();
    }
  }
  // A closing core sends nothing more: sessions stop instead of draining.
  for (const auto& r : list) r->shutdown(true);
}

IngestState App::Ingest() const {
  std::lock_guard lk(mu_);
  return IngestState{ingest_ != nullptr, ingestAddr_, ingest_ ? ingest_->Port() : 0, ingestErr_, conflict_};
}

DelayView App::Delay() const {
  std::lock_guard lk(mu_);
  return DelayView{delayOn_, delaySeconds_, cut_, lastManual_};
}

std::vector<RouteView> App::Routes() const {
  std::vector<RouteView> out;
  std::lock_guard lk(mu_);
  for (const auto& r : routeListLocked()) out.push_back({r->cfg, r->order});
  return out;
}

std::vector<std::shared_ptr<route>> App::routeListLocked() const {
  std::vector<std::shared_ptr<route>> out;
  out.reserve(routes_.size());
  for (const auto& [id, r] : routes_) out.push_back(r);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
  return out;
}

void App::onConfigChange() {
  {
    std::lock_guard lk(mu_);
    // The store tells its subscribers after releasing its lock, so two
    // changes can arrive here in either order. The document is read under
    // the application lock instead of taken from the notification: the
    // last one through always applies the newest settings.
    syncRoutesLocked(store_->Get());
    applyTargetsLocked();
  }
  syncLoL(store_->Get());
  notify();
}

void App::syncRoutesLocked(const config::Config& cfg) {
  std::map<std::string, std::shared_ptr<route>> kept;
  const auto& list = cfg.routes ? *cfg.routes : std::vector<config::Route>{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto it = routes_.find(list[i].id);
    auto r = it != routes_.end() ? it->second : std::make_shared<route>();
    r->order = static_cast<int>(i);
    const bool wasEnabled = it != routes_.end() && r->cfg.enabled;
    r->setConfig(list[i]);
    if (wasEnabled && !list[i].enabled) r->shutdown(false);
    kept.emplace(list[i].id, std::move(r));
  }
  // A route that left the settings is shut down and forgotten at once; its
  // sessions stop rather than drain towards a destination nobody can see.
  for (const auto& [id, r] : routes_) {
    if (!kept.count(id)) r->shutdown(true);
  }
  routes_.swap(kept);
}

std::string App::ingestAddr(const config::Config& cfg) const {
  return opts_.IngestAddr.empty() ? IngestAddr(cfg) : opts_.IngestAddr;
}

void App::startIngestLocked() {
  const std::string addr = ingestAddr(store_->Get());
  relay::IngestOptions io;
  io.Log = [](const std::string& line) { logs::Log(line); };
  io.ConnExecutor = opts_.StreamExecutor;
  std::weak_ptr<App> weak = weak_from_this();
  auto srv = std::make_shared<relay::IngestServer>(
      opts_.Executor, addr, [weak](relay::PublishRequest req) { return publishTo(weak, std::move(req)); }, io);
  ingestAddr_ = addr;
  if (auto err = srv->Listen()) {
    ingestErr_ = err.Message();
    conflict_.reset();
    if (err.Is(relay::ErrPortInUse)) {
      ingestErr_ = "port_in_use";
      if (auto owner = sysinfo::FindPortOwner(portOf(addr))) {
        owner->Process = sysinfo::FriendlyName(owner->Process);
        conflict_ = std::move(owner);
      }
    }
    logs::Printf("[Ingest] cannot listen on %s: %s", addr.c_str(), err.Message().c_str());
    return;
  }
  ingest_ = srv;
  ingestErr_.clear();
  conflict_.reset();
  logs::Printf("[Ingest] OBS input on rtmp://%s", addr.c_str());
  tasks_.Spawn(opts_.Executor, "ingest", serve(std::move(srv)));
}

}  // namespace core
