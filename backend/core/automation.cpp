// Game automation: each game's phases switch the delay on and off (or
// suggest it), start and stop OBS's stream, and show in the State.
#include "core/app.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A game counts as connected while its updates are younger than this.
constexpr auto ConnectedFor = 45s;
// A process check is trusted this long.
constexpr auto ProcessCheckFor = 5s;
// OBS stream control ends after this.
constexpr auto OBSControlFor = 10s;

const std::map<std::string, std::string, std::less<>> gameLabels = {{"cs2", "CS2"}, {"dota2", "Dota2"}, {"lol", "LoL"}};
// League of Legends has no entry: it is followed by polling only.
const std::map<std::string, std::vector<std::string>, std::less<>> gameExes = {{"cs2", {"cs2.exe"}},
                                                                               {"dota2", {"dota2.exe"}}};

const std::string& actionFor(const config::GameRules& r, std::string_view phase) {
  static const std::string none;
  if (phase == gsi::PhaseLive) return r.onLive;
  if (phase == gsi::PhaseMenu) return r.onMenu;
  if (phase == gsi::PhaseWarmup) return r.onWarmup;
  if (phase == gsi::PhaseGameOver) return r.onGameOver;
  if (phase == gsi::PhaseHalftime) return r.onHalftime;
  return none;
}

nlohmann::ordered_json decision(std::string_view game, bool on, std::string_view phase) {
  return {{"game", game}, {"action", on ? "on" : "off"}, {"phase", phase}};
}

std::int64_t msSince(TimePoint from, TimePoint now) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

// clientStream is an OBS WebSocket connection as the automation uses it.
class clientStream final : public OBSStream {
 public:
  explicit clientStream(obsws::Client c) : c_(std::move(c)) {}
  asio::awaitable<std::pair<bool, relay::Error>> Streaming(relay::Context ctx) override {
    return c_.Streaming(std::move(ctx));
  }
  asio::awaitable<relay::Error> StartStream(relay::Context ctx) override { return c_.StartStream(std::move(ctx)); }
  asio::awaitable<relay::Error> StopStream(relay::Context ctx) override { return c_.StopStream(std::move(ctx)); }
  void Close() override { c_.Close(); }

 private:
  obsws::Client c_;
};

// dialOBS is the connector used when the options name none: the OBS
// WebSocket of the settings, dialled as the setup assistant does.
asio::awaitable<std::pair<std::unique_ptr<OBSStream>, relay::Error>> dialOBS(std::weak_ptr<App> weak,
                                                                            relay::Context ctx) {
  std::shared_ptr<App> app = weak.lock();
  if (!app) co_return std::pair(nullptr, relay::Error(obsws::ErrUnreachable));
  auto [c, err] = co_await app->OBSConnect(std::move(ctx));
  if (err) co_return std::pair(nullptr, std::move(err));
  co_return std::pair(std::make_unique<clientStream>(std::move(c)), relay::Error());
}

asio::awaitable<void> runPoller(lolwatch::Poller p, relay::Context ctx, lolwatch::Report report) {
  co_await p.Run(std::move(ctx), std::move(report));
}

// Coroutines here are plain functions: lambda coroutines that capture
// are mishandled by the compiler.
asio::awaitable<void> handleLoL(std::weak_ptr<App> app, gsi::Update u) {
  if (auto self = app.lock()) self->HandleGame("lol", u);
  co_return;
}

}  // namespace

void App::HandleGame(std::string_view game, const gsi::Update& u) {
  const config::Config cfg = store_->Get();
  const config::GameRules* found = cfg.automation.Rules(game);
  if (!found) return;
  const config::GameRules rules = *found;
  const std::string id(game);
  std::string prev;
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    automationState& st = automation_[id];
    st.lastUpdate = clock();
    st.game = u;
    // Someone else's match is shown but not acted on; the menu always is.
    const bool ignored = rules.onlyOwnMatches && u.Phase != gsi::PhaseMenu && !u.Own;
    changed = !ignored && !u.Phase.empty() && u.Phase != st.phase;
    if (changed) {
      prev = st.phase;
      st.phase = u.Phase;
      if (st.pendingOff) st.pendingOff->cancel->Fire();
      st.pendingOff.reset();
      st.pendingPhase.clear();
      st.hint.clear();
    }
  }
  if (!changed) {
    notify();
    return;
  }

  logs::Printf("[%s] phase %s -> %s (map %s, round %lld, own=%s)", gameLabels.find(game)->second.c_str(),
               prev.empty() ? "-" : prev.c_str(), u.Phase.c_str(), u.Map.empty() ? "-" : logs::Field(u.Map).c_str(),
               static_cast<long long>(u.Round), u.Own ? "true" : "false");
  const std::string& action = actionFor(rules, u.Phase);
  if (rules.mode == "off" || action == "keep") {
    notify();
    return;
  }
  if (action == "on") {
    automationAct(id, rules, u.Phase, true, static_cast<int>(std::clamp<std::int64_t>(rules.seconds, 0, MaxDelaySeconds)));
    if (rules.streamStart && u.Phase == gsi::PhaseLive && rules.mode == "auto") startOBSControl(true);
    return;
  }
  auto step = std::make_shared<offStep>(offStep{id, u.Phase, clock(), rules, 0});
  if (rules.offGraceSeconds <= 0) {
    fire(*step);
    return;
  }
  {
    std::lock_guard lk(mu_);
    // A closing core starts no timer; the phase may have moved on already.
    automationState& st = automation_[id];
    if (closed_ || st.phase != u.Phase) return;
    auto timer = std::make_shared<offTimer>();
    timer->gen = step->gen = ++offGen_;
    st.pendingOff = timer;
    st.pendingPhase = u.Phase;
    const auto grace = std::chrono::seconds(std::min<std::int64_t>(rules.offGraceSeconds, 24 * 3600));
    tasks_.Spawn(asio::make_strand(opts_.Executor), "game grace", graceTimer(weak_from_this(), timer, grace, step));
  }
  notify();
}

asio::awaitable<void> App::graceTimer(std::weak_ptr<App> app, std::shared_ptr<offTimer> timer, std::chrono::seconds grace,
                                      std::shared_ptr<offStep> step) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, grace);
  co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            timer->cancel->AsyncWait(asio::as_tuple(asio::use_awaitable)));
  if (timer->cancel->Fired()) co_return;
  asio::any_io_executor where;
  {
    auto self = app.lock();
    if (!self) co_return;
    where = self->blocking();
  }
  // The off step may save the settings: it runs on the blocking pool. The
  // App is only held while it runs.
  co_await asio::co_spawn(where, fireLater(std::move(app), std::move(step)), asio::use_awaitable);
}

asio::awaitable<void> App::fireLater(std::weak_ptr<App> app, std::shared_ptr<offStep> step) {
  if (auto self = app.lock()) self->fire(*step);
  co_return;
}

void App::fire(const offStep& step) {
  bool valid = false;
  bool forgot = false;
  {
    std::lock_guard lk(mu_);
    automationState& st = automation_[step.game];
    valid = !closed_ && st.phase == step.phase && lastManual_ <= step.at;
    if (step.gen != 0) {
      // A timer cancelled after it had fired finds itself replaced or gone.
      const bool current = st.pendingOff && st.pendingOff->gen == step.gen;
      valid = valid && current;
      if (current) {
        st.pendingOff->cancel->Fire();
        st.pendingOff.reset();
        st.pendingPhase.clear();
        forgot = true;
      }
    }
  }
  if (!valid) {
    if (forgot) notify();
    return;
  }
  automationAct(step.game, step.rules, step.phase, false, 0);
  if (step.rules.streamStop && step.phase == gsi::PhaseGameOver && step.rules.mode == "auto") startOBSControl(false);
}

void App::automationAct(const std::string& game, const config::GameRules& rules, const std::string& phase, bool on,
                        int seconds) {
  bool already = false;
  {
    std::lock_guard lk(mu_);
    already = delayOn_ == on && (seconds == 0 || seconds == delaySeconds_);
    automationState& st = automation_[game];
    st.lastAction = std::string(on ? "on" : "off") + ":" + phase;
    st.lastActionAt = clock();
  }
  if (already) {
    notify();
    return;
  }
  if (rules.mode == "auto") {
    // setDelay signals the change before the event goes out.
    (void)setDelay(on ? delaySwitch::on : delaySwitch::off, on ? seconds : 0, SourceAutomation);
    Emit("game_action", decision(game, on, phase));
  } else if (rules.mode == "hint") {
    {
      std::lock_guard lk(mu_);
      automation_[game].hint = on ? "on" : "off";
    }
    Emit("game_hint", decision(game, on, phase));
    notify();
  }
}

void App::startOBSControl(bool start) {
  OBSConnector connect = opts_.OBS;
  if (!connect) connect = [weak = weak_from_this()](relay::Context ctx) { return dialOBS(weak, std::move(ctx)); };
  tasks_.Spawn(asio::make_strand(opts_.Executor), "obs stream control",
               obsStreamControl(std::move(connect), hub_, start));
}

asio::awaitable<void> App::obsStreamControl(OBSConnector connect, std::shared_ptr<Hub> hub, bool start) {
  relay::Context ctx(relay::Context::Clock::now() + OBSControlFor);
  auto [obs, err] = co_await connect(ctx);
  if (err || !obs) {
    const std::string text = err ? err.Message() : "OBS WebSocket server not reachable";
    logs::Printf("[Game] OBS stream control unavailable: %s", logs::Field(text).c_str());
    hub->Emit("obs_error", {{"error", text}});
    co_return;
  }
  auto [streaming, failure] = co_await obs->Streaming(ctx);
  if (failure && start) {
    // Starting goes ahead as if OBS were not streaming; a stop cannot.
    failure = {};
    streaming = false;
  }
  if (!failure && start && !streaming) failure = co_await obs->StartStream(ctx);
  if (!failure && !start && streaming) failure = co_await obs->StopStream(ctx);
  if (failure) {
    logs::Printf("[Game] OBS stream control: %s", logs::Field(failure.Message()).c_str());
    hub->Emit("obs_error", {{"error", failure.Message()}});
  } else {
    logs::Printf("[Game] OBS stream %s", start ? "started" : "stopped");
  }
  obs->Close();
}

GameStatus App::gameStatus(const config::Config& cfg, std::string_view game, TimePoint now) const {
  GameStatus g;
  if (const config::GameRules* rules = cfg.automation.Rules(game)) g.Mode = rules->mode;
  auto it = automation_.find(game);
  if (it != automation_.end()) {
    const automationState& st = it->second;
    g.Game = st.game;
    g.LastAction = st.lastAction;
    g.Hint = st.hint;
    g.PendingOff = st.pendingOff != nullptr;
    if (st.lastUpdate) {
      // An update may land after the caller read its clock.
      g.LastUpdateMs = msSince(*st.lastUpdate, now);
      g.Connected = now - *st.lastUpdate < ConnectedFor;
    }
    if (st.lastActionAt) g.LastActionMs = msSince(*st.lastActionAt, now);
  }
  if (g.Mode != "off" && !g.Connected) g.Running = gameOpen(game, now);
  return g;
}

bool App::gameOpen(std::string_view game, TimePoint now) const {
  auto exes = gameExes.find(game);
  if (exes == gameExes.end()) return false;
  auto it = procCache_.find(game);
  if (it != procCache_.end() && now - it->second.at < ProcessCheckFor) return it->second.running;
  const bool running = opts_.ProcessRunning ? opts_.ProcessRunning(exes->second) : sysinfo::ProcessRunning(exes->second);
  procCache_[std::string(game)] = procCheck{running, now};
  return running;
}

void App::syncLoL(const config::Config& cfg) {
  std::lock_guard lk(mu_);
  const bool wanted = !closed_ && cfg.automation.lol.mode != "off";
  if (!wanted) {
    if (lolStop_) lolStop_->Fire();
    lolStop_.reset();
    return;
  }
  if (lolStop_) return;  // a running poller is not restarted
  lolStop_ = common::Signal::Make();
  std::weak_ptr<App> weak = weak_from_this();
  // HandleGame may save the settings: it runs on the blocking pool, and
  // the poller waits for it.
  lolwatch::Report report = [weak, where = blocking()](gsi::Update u) {
    return asio::co_spawn(where, handleLoL(weak, std::move(u)), asio::use_awaitable);
  };
  tasks_.Spawn(asio::make_strand(opts_.Executor), "lol poller",
               runPoller(opts_.LoL ? *opts_.LoL : lolwatch::New(), relay::Context(lolStop_), std::move(report)));
}

}  // namespace core
