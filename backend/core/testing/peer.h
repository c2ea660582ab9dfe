// testPeer, the core tests' way into the application: it reads the values
// the core last handed to each route, and reaches into the automation for
// the races a test cannot time. One definition for every test program.
#pragma once

#include "core/internal.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace core {

struct testPeer {
  struct handed {
    Nanos target{0}, keep{0};
    std::int64_t maxByte = 0;
  };
  static std::map<std::string, handed> Routes(App& app) {
    std::vector<std::shared_ptr<route>> list;
    {
      std::lock_guard lk(app.mu_);
      list = app.routeListLocked();
    }
    std::map<std::string, handed> out;
    for (const auto& r : list) {
      std::lock_guard lk(r->mu);
      out[r->cfg.id] = {r->target, r->keep, r->maxByte};
    }
    return out;
  }
  // SetCap hands one route a byte cap of its own, as a smaller memory
  // budget would.
  static void SetCap(App& app, const std::string& id, std::int64_t cap) {
    std::shared_ptr<route> r;
    {
      std::lock_guard lk(app.mu_);
      r = app.routes_.at(id);
    }
    Nanos target{0}, keep{0};
    {
      std::lock_guard lk(r->mu);
      target = r->target;
      keep = r->keep;
    }
    r->apply(target, keep, cap);
  }
  static GameStatus Status(App& app, const std::string& game, TimePoint now) {
    const config::Config cfg = app.store_->Get();
    std::lock_guard lk(app.mu_);
    return app.gameStatus(cfg, game, now);
  }
  static std::uint64_t PendingGen(App& app, const std::string& game) {
    std::lock_guard lk(app.mu_);
    const auto& st = app.automation_.at(game);
    return st.pendingOff ? st.pendingOff->gen : 0;
  }
  // FireLate runs the off step of the timer of generation gen, as a timer
  // whose completion was already queued when it was cancelled would.
  static void FireLate(App& app, const std::string& game, const std::string& phase, std::uint64_t gen) {
    const config::GameRules rules = *app.store_->Get().automation.Rules(game);
    app.fire(offStep{game, phase, app.clock(), rules, gen});
  }
};

}  // namespace core
