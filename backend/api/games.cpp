// The game routes and the game-state endpoint.
#include "api/games.h"

#include "common/json.h"
#include "config/store.h"
#include "core/app.h"
#include "gsi/gsi.h"

#include <algorithm>

namespace api {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

bool knownGame(std::string_view game) {
  return std::find(config::Games.begin(), config::Games.end(), game) != config::Games.end();
}

// gameOf is the game a request names; false (with the answer written)
// when it is not one of the games.
bool gameOf(const Request& r, const std::string& fixed, Response& w, std::string& game) {
  game = fixed.empty() ? r.Param("game") : fixed;
  if (knownGame(game)) return true;
  writeErr(w, 404, "unknown_game", "unknown game " + common::Quote(game));
  return false;
}

// changed is the outcome of an install or uninstall: the status to show,
// or the error answer.
struct changed {
  GameSetup setup;
  int status = 200;
  std::string code;
  std::string detail;

  static changed ok(GameSetup s) { return {std::move(s), 200, {}, {}}; }
  static changed fail(int status, std::string code, std::string detail) {
    return {{}, status, std::move(code), std::move(detail)};
  }
};

changed install(const config::Config& cfg, const std::string& game) {
  GameSetup s = gameSetup(cfg, game);
  if (s.NoSetup) return changed::ok(std::move(s));
  if (s.CfgDir.empty()) return changed::fail(404, game + "_not_found", s.Error);
  const std::string& token = cfg.automation.Rules(game)->token;
  std::string path;
  gsi::Error err = game == "dota2" ? gsi::InstallDota(s.CfgDir, s.Endpoint, token, path)
                                   : gsi::Install(s.CfgDir, s.Endpoint, token, path);
  if (err) return changed::fail(500, "install_failed", err.Message());
  return changed::ok(gameSetup(cfg, game));
}

changed uninstall(const config::Config& cfg, const std::string& game) {
  const GameSetup s = gameSetup(cfg, game);
  if (!s.CfgDir.empty()) {
    if (gsi::Error err = gsi::Uninstall(s.CfgDir)) return changed::fail(500, "uninstall_failed", err.Message());
  }
  return changed::ok(gameSetup(cfg, game));
}

// changeHandler answers a route that changes a game's cfg file with op.
Handler changeHandler(EnvPtr env, std::string fixed, changed (*op)(const config::Config&, const std::string&)) {
  return [env, fixed = std::move(fixed), op](const Request& r, Response& w) -> asio::awaitable<void> {
    std::string game;
    if (!gameOf(r, fixed, w, game)) co_return;
    const config::Config cfg = env->opts.Store->Get();
    const changed c = co_await runBlocking(r, [&] { return op(cfg, game); });
    if (c.status != 200) co_return writeErr(w, c.status, c.code, c.detail);
    writeJSON(w, 200, ToJson(c.setup));
  };
}

}  // namespace

json ToJson(const GameSetup& s) {
  json j;
  j["game"] = s.Game;
  j["steamFound"] = s.SteamFound;
  if (!s.CfgDir.empty()) j["cfgDir"] = s.CfgDir;
  j["installed"] = s.Installed;
  if (s.NoSetup) j["noSetup"] = true;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["endpoint"] = s.Endpoint;
  return j;
}

std::string gameEndpoint(std::int64_t httpPort, std::string_view game) {
  return "http://127.0.0.1:" + std::to_string(httpPort) + "/api/v1/gsi/" + std::string(game);
}

GameSetup gameSetup(const config::Config& cfg, std::string_view game) {
  GameSetup s;
  s.Game = game;
  if (game == "lol") {
    s.Installed = true;
    s.NoSetup = true;
    return s;
  }
  s.Endpoint = gameEndpoint(cfg.network.httpPort, game);
  const std::string steam = gsi::SteamPath();
  s.SteamFound = !steam.empty();
  std::string dir;
  gsi::Error err = game == "dota2" ? gsi::DotaCfgDir(steam, dir) : gsi::CS2CfgDir(steam, dir);
  if (err) {
    s.Error = err.Message();
    return s;
  }
  s.CfgDir = dir;
  s.Installed = gsi::Installed(dir, s.Endpoint);
  return s;
}

Handler handleGameStatus(EnvPtr env, std::string fixedGame) {
  return [env, fixed = std::move(fixedGame)](const Request& r, Response& w) -> asio::awaitable<void> {
    std::string game;
    if (!gameOf(r, fixed, w, game)) co_return;
    const config::Config cfg = env->opts.Store->Get();
    const GameSetup s = co_await runBlocking(r, [&] { return gameSetup(cfg, game); });
    writeJSON(w, 200, ToJson(s));
  };
}

Handler handleGameInstall(EnvPtr env, std::string fixedGame) {
  return changeHandler(std::move(env), std::move(fixedGame), install);
}

Handler handleGameUninstall(EnvPtr env, std::string fixedGame) {
  return changeHandler(std::move(env), std::move(fixedGame), uninstall);
}

Handler handleGSI(EnvPtr env) {
  return [env](const Request& r, Response& w) -> asio::awaitable<void> {
    // League of Legends is polled, not posted.
    const std::string game = r.Param("game");
    if (game != "cs2" && game != "dota2") co_return writePlain(w, 404, "404 page not found");
    if (r.BodyState != BodyStatus::Read) co_return writePlain(w, 400, "bad body");
    const config::Config cfg = env->opts.Store->Get();
    const std::string& token = cfg.automation.Rules(game)->token;
    gsi::Update u;
    const gsi::Error err = game == "dota2" ? gsi::ParseDota(r.Body, token, u) : gsi::Parse(r.Body, token, u);
    if (err) co_return writePlain(w, err.Is(gsi::ErrUnauthorized) ? 401 : 400, err.Message());
    co_await runBlocking(r, [&] { env->opts.App->HandleGame(game, u); });
  };
}

}  // namespace api
