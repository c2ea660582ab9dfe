// State is the backend's whole status record, built fresh by
// App::Snapshot for every API answer and live-socket message. ToJson writes
// it with its keys in record order; empty optional parts are left out.
#pragma once

#include "config/config.h"
#include "engine/buffer.h"
#include "engine/reader.h"
#include "gsi/gsi.h"
#include "media/analyzer.h"
#include "platform/platform.h"
#include "relay/publisher.h"
#include "sysinfo/sysinfo.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace core {

struct IngestStatus {
  bool Listening = false;
  int Port = 0;  // the listener's port, else network.rtmpPort
  std::string Error;
  std::optional<sysinfo::PortOwner> Conflict;
};

struct DelayState {
  bool On = false;
  int Seconds = 0;
  std::string Phase;  // "idle", "draining", "arming", "delayed", "live"
  std::int64_t EffectiveMs = 0;
  std::int64_t ReadyInMs = -1;
  std::int64_t InstantMaxMs = 0;
  std::string Strategy;
  std::int64_t StandbySeconds = 0;
  config::List<std::int64_t> Presets;  // as stored; null when absent
  bool StartDelayed = false;
  int MaxSeconds = 600;
};

struct SourceState {
  std::string Remote;
  std::int64_t SinceMs = 0;
  media::Snapshot Media;
};

struct RouteState {
  config::Route Cfg;
  std::string LocalURL;
  std::string Server;  // host[:port] of the destination server
  std::optional<SourceState> Source;
  std::optional<relay::PublisherStatus> Output;
  std::optional<engine::ReaderStatus> Delay;
  std::optional<engine::BufferStats> Buffer;
  std::vector<platform::Issue> Issues;
  bool IssuesNull = false;  // a streaming route with nothing found (yet): written as null
  bool Draining = false;
};

struct Control {
  bool Enabled = false;
  std::string Reason;  // "cut", "applies_on_start", "not_streaming"; left out when empty
};

// GameStatus is one game's automation as the State shows it.
struct GameStatus {
  std::string Mode;
  bool Connected = false;
  std::int64_t LastUpdateMs = 0;
  gsi::Update Game;  // the last update received
  std::string LastAction;
  std::int64_t LastActionMs = 0;
  bool PendingOff = false;
  std::string Hint;
  bool Running = false;
};

struct RecoveryState;

struct State {
  std::string Version;
  std::int64_t UptimeMs = 0;
  IngestStatus Ingest;
  DelayState Delay;
  std::vector<RouteState> Routes;
  bool Streaming = false;
  std::int64_t SessionMs = 0;
  std::int64_t InKbps = 0;
  std::int64_t OutKbps = 0;
  bool Cut = false;
  config::Overlay Overlay;
  std::map<std::string, Control> Controls;  // enable, disable, select, cut, resume
  std::map<std::string, GameStatus> Automation;  // cs2, dota2, lol
  std::optional<nlohmann::ordered_json> Recovery;
  std::string OverlayURL;
  int HTTPPort = 0;
  std::uint64_t ConfigRev = 0;
};

nlohmann::ordered_json ToJson(const State& s);
nlohmann::ordered_json ToJson(const RouteState& r);

// OverlayURL is the overlay page's address for the HTTP port.
std::string OverlayURL(std::int64_t httpPort);
// LocalURL is the address an encoder publishes to for a route:
// rtmp://127.0.0.1:<rtmpPort>/<route>, with LAN on the bind address when
// one is set (an IPv6 address in brackets).
std::string LocalURL(const config::Config& cfg, const std::string& routeID);

}  // namespace core
