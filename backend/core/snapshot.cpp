// The State record: built fresh from the core's fields, the settings and
// the live objects of every route.
#include "core/app.h"
#include "core/internal.h"
#include "core/state.h"

#include <algorithm>
#include <cstdio>

namespace core {

namespace {

std::int64_t msSince(std::int64_t from, std::int64_t now) { return (now - from) / 1000000; }

nlohmann::ordered_json toJson(const Control& c) {
  nlohmann::ordered_json j;
  j["enabled"] = c.Enabled;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  return j;
}

nlohmann::ordered_json toJson(const GameStatus& g) {
  nlohmann::ordered_json j;
  j["mode"] = g.Mode;
  j["connected"] = g.Connected;
  j["lastUpdateMs"] = g.LastUpdateMs;
  j["game"] = gsi::ToJson(g.Game);
  if (!g.LastAction.empty()) j["lastAction"] = g.LastAction;
  j["lastActionMs"] = g.LastActionMs;
  j["pendingOff"] = g.PendingOff;
  if (!g.Hint.empty()) j["hint"] = g.Hint;
  if (g.Running) j["running"] = true;
  return j;
}

}  // namespace

std::optional<platform::Issue> memoryIssue(std::int64_t bufBytes, std::int64_t cap, std::int64_t kbps,
                                           std::int64_t delayMs) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20;
  if (cap <= 0 || bufBytes <= cap) return std::nullopt;
  const std::int64_t need = std::max(bufBytes, kbps * 125 * delayMs / 1000);
  return platform::Issue{"memory",
                         platform::Severity::Warn,
                         {{"neededMB", (need + MiB - 1) / MiB}, {"shareMB", cap / MiB}, {"kbps", kbps},
                          {"delaySeconds", delayMs / 1000}}};
}

std::string OverlayURL(std::int64_t httpPort) {
  return "http://127.0.0.1:" + std::to_string(httpPort) + "/overlay";
}

std::string LocalURL(const config::Config& cfg, const std::string& routeID) {
  std::string host = cfg.network.lan && !cfg.network.bindAddress.empty() ? cfg.network.bindAddress : "127.0.0.1";
  // An IPv6 address needs its brackets, else no encoder can tell it from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "rtmp://" + host + ":" + std::to_string(cfg.network.rtmpPort) + "/" + routeID;
}

nlohmann::ordered_json ToJson(const RouteState& r) {
  nlohmann::ordered_json j;
  j["id"] = r.Cfg.id;
  j["name"] = r.Cfg.name;
  j["platform"] = r.Cfg.platform;
  j["enabled"] = r.Cfg.enabled;
  j["followDelay"] = r.Cfg.followDelay;
  j["localUrl"] = r.LocalURL;
  j["server"] = r.Server;
  if (r.Source) {
    nlohmann::ordered_json s;
    s["remote"] = r.Source->Remote;
    s["sinceMs"] = r.Source->SinceMs;
    s["media"] = media::ToJSON(r.Source->Media);
    j["source"] = std::move(s);
  }
  if (r.Output) j["output"] = relay::ToJson(*r.Output);
  if (r.Delay) j["delay"] = engine::ToJson(*r.Delay);
  if (r.Buffer) j["buffer"] = engine::ToJson(*r.Buffer);
  if (r.IssuesNull) {
    j["issues"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& i : r.Issues) list.push_back(platform::ToJSON(i));
    j["issues"] = std::move(list);
  }
  j["draining"] = r.Draining;
  return j;
}

nlohmann::ordered_json ToJson(const State& s) {
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["uptimeMs"] = s.UptimeMs;
  {
    nlohmann::ordered_json in;
    in["listening"] = s.Ingest.Listening;
    in["port"] = s.Ingest.Port;
    if (!s.Ingest.Error.empty()) in["error"] = s.Ingest.Error;
    if (s.Ingest.Conflict) in["conflict"] = sysinfo::ToJson(*s.Ingest.Conflict);
    j["ingest"] = std::move(in);
  }
  {
    const DelayState& d = s.Delay;
    nlohmann::ordered_json dj;
    dj["on"] = d.On;
    dj["seconds"] = d.Seconds;
    dj["phase"] = d.Phase;
    dj["effectiveMs"] = d.EffectiveMs;
    dj["readyInMs"] = d.ReadyInMs;
    dj["instantMaxMs"] = d.InstantMaxMs;
    dj["strategy"] = d.Strategy;
    dj["standbySeconds"] = d.StandbySeconds;
    dj["presets"] = d.Presets ? nlohmann::ordered_json(*d.Presets) : nlohmann::ordered_json(nullptr);
    dj["startDelayed"] = d.StartDelayed;
    dj["maxSeconds"] = d.MaxSeconds;
    j["delay"] = std::move(dj);
  }
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  for (const auto& r : s.Routes) routes.push_back(ToJson(r));
  j["routes"] = std::move(routes);
  j["streaming"] = s.Streaming;
  j["sessionMs"] = s.SessionMs;
  j["inKbps"] = s.InKbps;
  j["outKbps"] = s.OutKbps;
  j["cut"] = s.Cut;
  {
    config::Config holder;
    holder.overlay = s.Overlay;
    j["overlay"] = config::ToJSON(holder)["overlay"];
  }
  nlohmann::ordered_json controls;
  for (const auto& [name, c] : s.Controls) controls[name] = toJson(c);
  j["controls"] = std::move(controls);
  nlohmann::ordered_json automation;
  for (const char* game : {"cs2", "dota2", "lol"}) {
    auto it = s.Automation.find(game);
    automation[game] = toJson(it != s.Automation.end() ? it->second : GameStatus{});
  }
  j["automation"] = std::move(automation);
  if (s.Recovery) j["recovery"] = *s.Recovery;
  j["overlayUrl"] = s.OverlayURL;
  j["httpPort"] = s.HTTPPort;
  j["configRev"] = s.ConfigRev;
  return j;
}

State App::Snapshot() const {
  State st;
  const std::uint64_t rev = store_->Rev();
  const config::Config cfg = store_->Get();
  const std::int64_t now = engine::Now();
  std::vector<std::shared_ptr<route>> list;
  {
    std::lock_guard lk(mu_);
    st.UptimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedMono_)
                      .count();
    st.OverlayURL = OverlayURL(cfg.network.httpPort);
    const TimePoint gameNow = clock();
    for (std::string_view game : config::Games) st.Automation[std::string(game)] = gameStatus(cfg, game, gameNow);
    st.Version = opts_.Version;
    st.Cut = cut_;
    st.Overlay = cfg.overlay;
    st.HTTPPort = static_cast<int>(cfg.network.httpPort);
    st.ConfigRev = rev;
    st.Ingest.Listening = ingest_ != nullptr;
    st.Ingest.Port = ingest_ ? ingest_->Port() : static_cast<int>(cfg.network.rtmpPort);
    st.Ingest.Error = ingestErr_;
    st.Ingest.Conflict = conflict_;
    st.Delay.On = delayOn_;
    st.Delay.Seconds = delaySeconds_;
    st.Delay.Strategy = cfg.delay.strategy;
    st.Delay.StandbySeconds = cfg.delay.standbySeconds;
    st.Delay.Presets = cfg.delay.presets;
    st.Delay.StartDelayed = cfg.delay.startDelayed;
    st.Delay.MaxSeconds = MaxDelaySeconds;
    list = routeListLocked();
    if (auto rec = firstRecovery(list, now)) st.Recovery = ToJson(*rec);
  }

  std::vector<std::string> phases;
  std::optional<std::int64_t> earliest, instantMax;
  bool anyTail = false;
  for (const auto& r : list) {
    RouteState rs;
    std::shared_ptr<session> shown;
    std::shared_ptr<relay::Publisher> pub;
    std::shared_ptr<engine::Reader> reader;
    std::string remote;  // a returning encoder rewrites it under the route's lock
    bool current = false;
    std::int64_t cap = 0;
    {
      std::lock_guard lk(r->mu);
      rs.Cfg = r->cfg;
      cap = r->maxByte;
      if (r->sess) {
        shown = r->sess;
        remote = shown->remote;
        current = true;
      } else if (r->tail) {
        shown = r->tail;
        rs.Draining = true;
        anyTail = true;
      }
      if (shown) {
        pub = shown->pub;
        reader = shown->reader;
      }
    }
    rs.LocalURL = LocalURL(cfg, rs.Cfg.id);
    rs.Server = platform::Host(ServerFor(cfg, rs.Cfg));
    if (shown) {
      const media::Snapshot stats = shown->an->Snapshot(now);
      if (current) {
        rs.Source = SourceState{std::move(remote), msSince(shown->startedMono, now), stats};
        rs.Issues = platform::Check(rs.Cfg.platform, stats);
        st.Streaming = true;
        st.InKbps += stats.BitrateKbps;
        if (!earliest || shown->startedMono < *earliest) earliest = shown->startedMono;
      }
      rs.Buffer = shown->buf->Stats(now);
      rs.Delay = reader->Status(now);
      if (current) {
        if (auto m = memoryIssue(rs.Buffer->Bytes, cap, stats.BitrateKbps, rs.Delay->TargetMs)) rs.Issues.push_back(*m);
        rs.IssuesNull = rs.Issues.empty();
      }
      if (pub) {
        rs.Output = pub->Status();
        st.OutKbps += rs.Output->BitrateKbps;
      }
      if (rs.Cfg.followDelay) {
        const std::string phase = engine::ToString(rs.Delay->Phase);
        phases.push_back(phase);
        st.Delay.EffectiveMs = std::max(st.Delay.EffectiveMs, rs.Delay->AppliedMs);
        if (phase == "arming") st.Delay.ReadyInMs = std::max(st.Delay.ReadyInMs, rs.Delay->ReadyInMs);
        if (current) instantMax = std::min(instantMax.value_or(rs.Buffer->InstantMaxMs), rs.Buffer->InstantMaxMs);
      }
    }
    st.Routes.push_back(std::move(rs));
  }
  if (earliest) st.SessionMs = msSince(*earliest, now);
  if (instantMax && *instantMax > 0) st.Delay.InstantMaxMs = *instantMax;
  auto any = [&](const char* p) { return std::find(phases.begin(), phases.end(), p) != phases.end(); };
  if (!st.Streaming) {
    st.Delay.Phase = anyTail ? "draining" : "idle";
  } else {
    st.Delay.Phase = any("arming") ? "arming" : any("delayed") ? "delayed" : "live";
  }

  const bool on = st.Delay.On, cut = st.Cut, streaming = st.Streaming;
  st.Controls["enable"] = {!on && !cut, ""};
  st.Controls["disable"] = {on && !cut, ""};
  st.Controls["select"] = {!cut, ""};
  st.Controls["cut"] = {streaming && !cut, ""};
  st.Controls["resume"] = {cut, ""};
  if (cut) {
    st.Controls["enable"] = {false, "cut"};
    st.Controls["disable"] = {false, "cut"};
  } else if (!streaming && !on) {
    st.Controls["enable"] = {true, "applies_on_start"};
  }
  if (!streaming) st.Controls["cut"] = {false, "not_streaming"};
  return st;
}

}  // namespace core
