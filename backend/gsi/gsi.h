// Package gsi is the game-state integration of Counter-Strike 2 and
// Dota 2. Both games post their state as JSON to an address named in a cfg
// file in the game's cfg folder. The package turns a post into an Update
// (the game phase and a few facts about the match), writes and removes that
// cfg file, and finds the game's cfg folder through Steam: its install
// folder from Steam's registry mirror, then the library folders that list
// the game.
//
//   gsi::Update u;
//   if (auto err = gsi::Parse(body, rules.token, u)) {
//     return err.Is(gsi::ErrUnauthorized) ? 401 : 400;  // u is all zero
//   }
//   app->HandleGame("cs2", u);
//
//   std::string dir, written;
//   if (auto err = gsi::CS2CfgDir(gsi::SteamPath(), dir)) show(err.Message());  // "Steam not found", ...
//   else if (auto err = gsi::Install(dir, endpoint, token, written)) show(err.Message());
//   bool ok = gsi::Installed(dir, endpoint);
//
// Everything here is plain computation or blocking file work; nothing
// keeps state between calls. The file functions block: run them off the
// network threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace gsi {

// Phase is the game phase of an Update: one of the constants below, or
// empty for a state that maps to none of them.
using Phase = std::string;
inline constexpr std::string_view PhaseLive = "live";
inline constexpr std::string_view PhaseWarmup = "warmup";
inline constexpr std::string_view PhaseHalftime = "halftime";
inline constexpr std::string_view PhaseGameOver = "gameover";
inline constexpr std::string_view PhaseMenu = "menu";

// Update is one game-state report. CS2 fills every field; Dota 2 only
// Phase, Own and Player.
struct Update {
  gsi::Phase Phase;
  std::string Map;
  std::string Mode;
  std::int64_t Round = 0;
  std::string RoundPhase;  // phase of the current round
  bool Own = false;        // the reporting client plays in this match itself
  std::string Player;
  std::int64_t ScoreCT = 0;
  std::int64_t ScoreT = 0;

  bool operator==(const Update&) const = default;
};

// ToJson writes u as {phase, map, mode, round, roundPhase, own, player,
// scoreCT, scoreT}; map, mode, roundPhase and player are left out when
// empty.
nlohmann::ordered_json ToJson(const Update& u);

enum class Errc {
  Unauthorized = 1,  // "gsi: bad or missing auth token"
  BadPayload,        // the body does not decode; the message carries the decoder's text
  SteamNotFound,     // "Steam not found"
  CS2NotFound,       // "Counter-Strike 2 not found in any Steam library"
  DotaNotFound,      // "Dota 2 not found in any Steam library"
  CfgDirNotFound,    // "game cfg folder not found: <folder>"
};
const std::error_category& Category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }
inline const std::error_code ErrUnauthorized = make_error_code(Errc::Unauthorized);
inline const std::error_code ErrBadPayload = make_error_code(Errc::BadPayload);
inline const std::error_code ErrSteamNotFound = make_error_code(Errc::SteamNotFound);
inline const std::error_code ErrCS2NotFound = make_error_code(Errc::CS2NotFound);
inline const std::error_code ErrDotaNotFound = make_error_code(Errc::DotaNotFound);
inline const std::error_code ErrCfgDirNotFound = make_error_code(Errc::CfgDirNotFound);

// Error is a failed operation: Code says which (a system error's code for
// file work), Message the text shown to the user.
class Error {
 public:
  Error() = default;
  explicit Error(std::error_code code) : code_(code), text_(code.message()) {}
  Error(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

  explicit operator bool() const { return static_cast<bool>(code_); }
  bool Is(const std::error_code& e) const { return code_ == e; }
  const std::error_code& Code() const { return code_; }
  const std::string& Message() const { return text_; }

 private:
  std::error_code code_;
  std::string text_;
};

// Parse reads a CS2 post. The body must be one JSON object; only
// provider, map, round, player and auth are read (CS2's "previously" and
// "added" hold partial copies that would mislead). A body that does not
// decode gives ErrBadPayload with "gsi: " and the decoder's text; then an
// empty token, or an auth.token other than token, gives ErrUnauthorized.
// On any error out is all zero.
Error Parse(std::string_view body, std::string_view token, Update& out);
// ParseDota reads a Dota 2 post the same way (map, player and auth).
Error ParseDota(std::string_view body, std::string_view token, Update& out);

// CfgFileName is the cfg file's name in a game's cfg folder.
inline constexpr std::string_view CfgFileName = "gamestate_integration_zentudelay.cfg";

// ConfigFile is the CS2 cfg file naming endpoint and token (inserted as
// given); DotaConfigFile the Dota 2 one.
std::string ConfigFile(std::string_view endpoint, std::string_view token);
std::string DotaConfigFile(std::string_view endpoint, std::string_view token);

// Install writes ConfigFile into folder, in place and readable by the
// owner only (0600), and sets path to the file. A folder that does not
// exist gives ErrCfgDirNotFound, except that a missing last element
// "gamestate_integration" is created (0755) under an existing folder.
Error Install(const std::string& folder, std::string_view endpoint, std::string_view token, std::string& path);
// InstallDota does the same with DotaConfigFile.
Error InstallDota(const std::string& folder, std::string_view endpoint, std::string_view token, std::string& path);
// Uninstall removes the cfg file from folder; a missing file is no error.
Error Uninstall(const std::string& folder);
// Installed: the cfg file in folder can be read and names endpoint in
// double quotes.
bool Installed(const std::string& folder, std::string_view endpoint);

// SteamPath is Steam's install folder as Steam's registry mirror
// ($HOME/.steam/registry.vdf) names it under Registry/HKCU/Software/Valve/
// Steam, value "SteamPath" (keys compared without case); "" when HOME, the
// file or the value is missing. HOME is read at each call.
std::string SteamPath();

// CS2CfgDir finds Counter-Strike 2's cfg folder: in the libraries of
// steam/steamapps/libraryfolders.vdf that list app 730, then in those that
// do not, then in steam itself. An empty steam gives ErrSteamNotFound, no
// such folder ErrCS2NotFound.
Error CS2CfgDir(const std::string& steam, std::string& out);
// DotaCfgDir does the same for Dota 2 (app 570); out is the cfg folder's
// "gamestate_integration" folder, which Install creates when missing.
Error DotaCfgDir(const std::string& steam, std::string& out);

// LibraryFoldersWithApp lists the library paths of a libraryfolders.vdf
// text: those whose "apps" list appid first, then the others, each in file
// order. Doubled backslashes in a path become single ones.
std::vector<std::string> LibraryFoldersWithApp(std::string_view text, std::string_view appid);

}  // namespace gsi

template <>
struct std::is_error_code_enum<gsi::Errc> : std::true_type {};
