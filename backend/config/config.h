// Package config is the backend's settings document, config.json: its
// records, their defaults, the silent repairs every document gets
// (Normalize), the faults that refuse a change (Validate), and its JSON form.
//
// Records are plain values and start zeroed (0, false, "", absent lists);
// only Default() fills in the defaults, so a route read from a file or a
// settings patch decoded into Config{} holds exactly what was sent. Copying
// a Config copies everything; two documents never share a list. Lists that
// may be absent are std::optional: absent is written as null and differs
// from an empty list.
//
//   config::Config cfg = config::Default();
//   cfg.routes.reset();  // a file without routes gets the default ones
//   if (auto err = config::Decode(text, cfg, config::DecodeMode::Lenient)) ...;
//   config::Normalize(cfg);
//   if (auto err = config::Validate(cfg)) return err->message;
//   std::string file = config::Encode(cfg);  // two-space layout, no final line break
//
// Every record's JSON names and order come from one field table per record
// (codec.cpp) that both the encoder and the decoder walk.
#pragma once

#include "common/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// List is a list that may be absent (JSON null).
template <typename T>
using List = std::optional<std::vector<T>>;

struct Network {
  std::int64_t rtmpPort = 0;
  std::int64_t httpPort = 0;  // read at process start only
  bool lan = false;           // bind the RTMP input to bindAddress instead of 127.0.0.1
  std::string bindAddress;    // empty: all interfaces
};

struct Delay {
  std::int64_t seconds = 0;
  List<std::int64_t> presets;
  // names maps the decimal text of an own preset to its display name; the
  // map's order is the order written ("100" before "25").
  std::optional<std::map<std::string, std::string>> names;
  std::string strategy;  // "standby" or "eco"
  std::int64_t standbySeconds = 0;
  bool startDelayed = false;
  bool drainOnStop = false;
  std::int64_t memoryMB = 0;  // no upper bound: use MemoryBudgetBytes and MemoryCeilingBytes
};

struct Twitch {
  std::string ingest;  // "auto" or an rtmp:// or rtmps:// server URL
};

struct Route {
  std::string id;  // the RTMP application name the encoder publishes to
  std::string name;
  std::string platform;
  bool enabled = false;
  std::string server;  // empty: the platform's default server
  bool followDelay = false;
};

struct Overlay {
  std::string look;
  std::string position;
  std::string badgeSize;
  std::string popupSize;
  std::string accent;
  std::int64_t corners = 0;
  bool showBadge = false;
  bool showPopup = false;
  bool dot = false;
  bool dotMinimal = false;
  bool dotTextColor = false;
  bool hideWhileLive = false;
  bool instantLive = false;
  bool liveGreen = false;
  bool softMotion = false;
  std::string subtext;
  bool visible = false;
};

struct HotkeyPreset {
  std::string key;
  std::int64_t seconds = 0;
};

// Hotkeys holds accelerator texts as the desktop shell parses them; empty
// means no hotkey.
struct Hotkeys {
  std::string toggle;
  std::string enable;
  std::string live;
  std::string overlay;
  std::string clip;
  std::string cycle;
  List<HotkeyPreset> presets;
};

struct App {
  std::string language;
  bool closeToTray = false;
  bool autostart = false;
  bool startMinimized = false;
  bool confirmQuitLive = false;
  std::string updateMode;
  bool setupDone = false;
  std::string workflow;
  bool streamerMode = false;
  std::string seenVersion;
};

struct GameRules {
  std::string mode;  // "off", "auto" or "hint"
  std::int64_t seconds = 0;  // 0 keeps the current delay length
  std::string onLive;
  std::string onWarmup;
  std::string onHalftime;
  std::string onGameOver;
  std::string onMenu;
  std::int64_t offGraceSeconds = 0;
  bool onlyOwnMatches = false;
  bool streamStart = false;
  bool streamStop = false;
  std::string token;  // secret the game's integration sends with each post
};

struct OBS {
  std::string host;
  std::int64_t port = 0;
  std::string password;
  bool autoDetect = false;
  // backup is the saved OBS stream service, kept as raw JSON; null means
  // none, and then the key is left out of the document.
  nlohmann::ordered_json backup;
};

struct Recover {
  std::string mode;
};

struct Automation {
  GameRules cs2;
  GameRules dota2;
  GameRules lol;
  std::string game;  // the game picked for the web UI's automatic mode
  OBS obs;
  Recover recover;

  // Rules returns the rules of "cs2", "dota2" or "lol" for changing in
  // place, and nullptr for any other name.
  GameRules* Rules(std::string_view game);
  const GameRules* Rules(std::string_view game) const;
};

struct Clip {
  bool enabled = false;
  std::int64_t seconds = 0;
  std::string folder;  // empty: the default clip folder
};

struct API {
  std::string token;
};

struct Config {
  std::int64_t version = 0;
  Network network;
  Delay delay;
  Twitch twitch;
  List<Route> routes;
  Overlay overlay;
  Hotkeys hotkeys;
  App app;
  Automation automation;
  Clip clip;
  API api;
};

// Fixed value lists.
inline constexpr std::array<std::int64_t, 3> BuiltinPresets = {240, 120, 25};
inline constexpr std::array<std::string_view, 3> Games = {"cs2", "dota2", "lol"};
inline constexpr std::array<std::string_view, 7> Platforms = {"twitch",   "youtube",  "kick",  "tiktok",
                                                              "facebook", "restream", "custom"};
inline constexpr int MaxOwnPresets = 5;
inline constexpr int MaxPresetName = 20;  // code points

// YouTubeDefaultServer is YouTube's primary RTMPS ingest, the server of the
// default youtube route.
inline constexpr std::string_view YouTubeDefaultServer = "rtmps://a.rtmps.youtube.com:443/live2";

// Default returns a new document holding every default: four routes (only
// twitch enabled), delay.names and hotkeys.presets absent, no OBS backup and
// every token empty (Normalize fills them in).
Config Default();

// Normalize repairs cfg in place: out-of-range numbers are clamped or reset,
// texts outside their value sets fall back to their defaults, absent lists
// get theirs, and empty tokens receive randomToken(). It cannot fail.
void Normalize(Config& cfg);

// Error is a refused document. fault names the rule that failed and is what
// callers compare; a route's server and the Twitch ingest keep the URL rule
// that failed as cause. message is the text shown to the user.
enum class Fault : std::uint8_t {
  None,
  PortsEqual,
  PresetRange,
  RouteID,
  DuplicateRouteID,
  UnknownPlatform,
  RouteName,
  RouteServer,  // cause: one of the URL faults
  ServerRequired,
  TwitchIngest,  // cause: one of the URL faults
  Hotkey,
  HotkeyPresetRange,
  URLInvalid,
  URLScheme,
  URLNoHost,
  URLCredentials,
};

struct Error {
  Fault fault = Fault::None;
  Fault cause = Fault::None;
  std::string message;

  bool Is(Fault f) const { return fault == f || cause == f; }
};

// Validate returns the first fault of cfg, or nothing when cfg may become
// current. It runs on every change, after Normalize.
std::optional<Error> Validate(const Config& cfg);

// ValidateServerURL checks one destination server URL (also twitch.ingest):
// the trimmed text must be an rtmp:// or rtmps:// URL with a host and no
// user information.
std::optional<Error> ValidateServerURL(std::string_view server);

// randomToken returns 16 bytes from the system's random source as 32
// lower-case hexadecimal characters. Without randomness the process ends.
std::string randomToken();

// MemoryBudgetBytes is delay.memoryMB in bytes; MemoryCeilingBytes is
// (delay.memoryMB + 256) MiB, the process's soft memory ceiling. memoryMB
// has no upper bound, so both saturate at INT64_MAX instead of overflowing.
std::int64_t MemoryBudgetBytes(const Delay& d);
std::int64_t MemoryCeilingBytes(const Delay& d);

// ToJSON is the document as JSON, fields in table order, absent lists as
// null, names sorted by key, the OBS backup left out when there is none.
nlohmann::ordered_json ToJSON(const Config& cfg);

// Encode is the file form: ToJSON written with two-space indentation and
// no final line break.
std::string Encode(const Config& cfg);

// DecodeMode: Lenient ignores keys the document does not define (the
// file); Strict refuses them at any depth (the settings patch), except
// inside delay.names and automation.obs.backup, which hold any keys.
enum class DecodeMode : std::uint8_t { Lenient, Strict };

// Decode reads a JSON text into cfg the way Go's decoder fills a value:
// members in document order, keys matched exactly or else ASCII-case-
// insensitively, a later member winning; a member missing keeps cfg's value,
// null keeps a number, text, boolean or record and makes a list, the names
// map or the backup absent; a list is replaced as a whole by elements that
// start zeroed; names add to the existing map. On any error cfg is left
// unchanged. FromJSON is the same over a parsed value.
std::optional<common::JSONError> Decode(std::string_view text, Config& cfg, DecodeMode mode);
std::optional<common::JSONError> FromJSON(const nlohmann::ordered_json& doc, Config& cfg, DecodeMode mode);

}  // namespace config
