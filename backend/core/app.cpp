#include "core/app.h"

#include <algorithm>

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

}  // namespace

std::string IngestAddr(const config::Config& cfg) {
  std::string host = cfg.network.lan ? cfg.network.bindAddress : "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(cfg.network.rtmpPort);
}

void App::route::setConfig(const config::Route& c) {
  std::lock_guard lk(mu);
  cfg = c;
}

std::shared_ptr<App> App::New(Options opts) {
  auto app = std::shared_ptr<App>(new App(std::move(opts)));
  // The object is not shared yet: no lock is needed.
  app->syncRoutesLocked(app->store_->Get());
  std::weak_ptr<App> weak = app;
  app->store_->Subscribe([weak](const config::Config&, const config::Config& now) {
    if (auto self = weak.lock()) self->onConfigChange(now);
  });
  return app;
}

App::App(Options opts)
    : opts_(std::move(opts)), store_(opts_.Store), hub_(Hub::Make()), started_(std::chrono::system_clock::now()) {}

void App::Start() {
  std::lock_guard lk(mu_);
  if (!closed_ && !ingest_) startIngestLocked();
}

void App::RetryIngest() {
  std::lock_guard lk(mu_);
  if (closed_ || ingest_) return;
  startIngestLocked();
  notify();
}

void App::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (ingest_) {
    ingest_->Close();
    ingest_.reset();
  }
}

IngestState App::Ingest() const {
  std::lock_guard lk(mu_);
  return IngestState{ingest_ != nullptr, ingestAddr_, ingestErr_, conflict_};
}

std::vector<RouteView> App::Routes() const {
  std::vector<RouteView> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, r] : routes_) out.push_back({r->cfg, r->order});
  }
  std::sort(out.begin(), out.end(), [](const RouteView& a, const RouteView& b) { return a.Order < b.Order; });
  return out;
}

void App::onConfigChange(const config::Config& now) {
  {
    std::lock_guard lk(mu_);
    syncRoutesLocked(now);
  }
  notify();
}

void App::syncRoutesLocked(const config::Config& cfg) {
  std::map<std::string, std::shared_ptr<route>> kept;
  const auto& list = cfg.routes ? *cfg.routes : std::vector<config::Route>{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto it = routes_.find(list[i].id);
    auto r = it != routes_.end() ? it->second : std::make_shared<route>();
    r->order = static_cast<int>(i);
    r->setConfig(list[i]);
    kept.emplace(list[i].id, std::move(r));
  }
  // Records whose id left the settings are forgotten at once.
  routes_.swap(kept);
}

std::string App::ingestAddr(const config::Config& cfg) const {
  return opts_.IngestAddr.empty() ? IngestAddr(cfg) : opts_.IngestAddr;
}

void App::startIngestLocked() {
  const std::string addr = ingestAddr(store_->Get());
  relay::IngestOptions io;
  io.Log = [](const std::string& line) { logs::Log(line); };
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

std::shared_ptr<App::route> App::resolveRouteLocked(const std::string& name, std::string& reason) const {
  if (auto it = routes_.find(name); it != routes_.end()) {
    std::lock_guard lk(it->second->mu);
    if (it->second->cfg.enabled) return it->second;
    reason = "route_disabled";
    return nullptr;
  }
  if (name != "live" && name != "app" && !name.empty()) {
    reason = "unknown_route";
    return nullptr;
  }
  // The preferred enabled route: a Twitch route before any other, else the
  // first in the list.
  std::shared_ptr<route> pick;
  bool pickTwitch = false;
  for (const auto& [id, r] : routes_) {
    std::lock_guard lk(r->mu);
    if (!r->cfg.enabled) continue;
    const bool twitch = r->cfg.platform == "twitch";
    if (!pick || (twitch && !pickTwitch) || (twitch == pickTwitch && r->order < pick->order)) {
      pick = r;
      pickTwitch = twitch;
    }
  }
  if (!pick) reason = "unknown_route";
  return pick;
}

asio::awaitable<void> App::publishTo(std::weak_ptr<App> app, relay::PublishRequest req) {
  if (auto self = app.lock()) {
    co_await self->handlePublish(std::move(req));
  } else {
    co_await req.Reject("unknown_route");
  }
}

asio::awaitable<void> App::handlePublish(relay::PublishRequest req) {
  std::string reason;
  std::shared_ptr<route> r;
  {
    std::lock_guard lk(mu_);
    r = resolveRouteLocked(req.App, reason);
  }
  if (!r) {
    logs::Printf("[Ingest] rejected publish to /%s from %s: %s", req.App.c_str(), req.Remote.c_str(), reason.c_str());
  } else if (req.Key.empty() && opts_.FallbackKey.empty()) {
    reason = "no_key";
    logs::Printf("[Ingest] rejected publish to /%s: no stream key in OBS", req.App.c_str());
  } else {
    // Forwarding to the destination comes with the stream sessions; until
    // then the route has nowhere to send to.
    reason = "no_server";
    logs::Printf("[Ingest] rejected publish to /%s: route has no destination server", req.App.c_str());
  }
  co_await req.Reject(reason);
  Emit("publish_rejected", {{"path", req.App}, {"reason", reason}});
}

}  // namespace core
