// The game routes: each game's setup status, installing and removing the
// cfg file through which CS2 and Dota 2 post their state, and the
// game-state endpoint those posts reach. Folder searches, file work and
// the hand-over to the core run on the blocking pool.
//
//   r.Add("GET", "/api/v1/games/{game}", handleGameStatus(env));
//   r.Add("GET", "/api/v1/cs2", handleGameStatus(env, "cs2"));  // no {game} segment
//   r.Add("POST", "/api/v1/gsi/{game}", handleGSI(env), 256 * 1024);
#pragma once

#include "api/control_routes.h"
#include "config/config.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace api {

// GameSetup is the answer of the game routes.
struct GameSetup {
  std::string Game;
  bool SteamFound = false;  // always false for "lol"
  std::string CfgDir;       // the game's cfg folder, when found
  bool Installed = false;   // the cfg file names the current endpoint; always true for "lol"
  bool NoSetup = false;     // "lol" needs no cfg file
  std::string Error;        // why the cfg folder was not found
  std::string Endpoint;     // where the cfg file must send the posts; "" for "lol"
};
nlohmann::ordered_json ToJson(const GameSetup& s);

// gameEndpoint is the game-state address of game for the settings' HTTP
// port: a cfg file installed under another port reads as not installed.
std::string gameEndpoint(std::int64_t httpPort, std::string_view game);

// gameSetup looks up game's setup ("cs2", "dota2" or "lol") in Steam's
// files and the game's cfg folder; it blocks on the file system.
GameSetup gameSetup(const config::Config& cfg, std::string_view game);

// The handlers of GET .../games/{game}, POST .../install and .../uninstall.
// fixedGame names the game of the routes under /api/v1/cs2, which have no
// {game} segment.
Handler handleGameStatus(EnvPtr env, std::string fixedGame = {});
Handler handleGameInstall(EnvPtr env, std::string fixedGame = {});
Handler handleGameUninstall(EnvPtr env, std::string fixedGame = {});

// handleGSI takes a game's state post: checked with the game's token,
// parsed and handed to the core's HandleGame; 200 with an empty body.
Handler handleGSI(EnvPtr env);

}  // namespace api
