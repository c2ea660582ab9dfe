// Game state: the last update of each game, as the State shows it.
#include "core/app.h"
#include "engine/buffer.h"

#include <algorithm>
#include <mutex>

namespace core {

namespace {

// A game counts as connected while its updates are younger than this.
constexpr std::int64_t ConnectedNs = 45'000'000'000;

}  // namespace

void App::HandleGame(std::string_view game, const gsi::Update& u) {
  if (std::find(config::Games.begin(), config::Games.end(), game) == config::Games.end()) return;
  {
    std::lock_guard lk(mu_);
    auto it = automation_.find(game);
    if (it == automation_.end()) it = automation_.emplace(std::string(game), automationState{}).first;
    it->second.lastUpdate = engine::Now();
    it->second.game = u;
  }
  notify();
}

GameStatus App::gameStatus(const config::Config& cfg, std::string_view game, std::int64_t now) const {
  GameStatus g;
  if (const config::GameRules* rules = cfg.automation.Rules(game)) g.Mode = rules->mode;
  auto it = automation_.find(game);
  if (it == automation_.end()) return g;
  const automationState& st = it->second;
  g.Game = st.game;
  if (st.lastUpdate) {
    // An update may land after the caller read its clock.
    const std::int64_t age = std::max<std::int64_t>(0, now - *st.lastUpdate);
    g.LastUpdateMs = age / 1'000'000;
    g.Connected = age < ConnectedNs;
  }
  return g;
}

}  // namespace core
