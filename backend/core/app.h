// Package core is the backend's application: the route records kept in
// line with the settings, the local RTMP input, the ingest sessions that
// buffer each encoder's stream and forward it to its destination, the delay
// switch, and the event hub through which every change reaches the
// listeners.
//
// One App per process, made after the settings store and the log hub:
//
//   core::Options o;
//   o.Store = store.get();
//   o.Logs = hub;
//   o.Executor = io.get_executor();
//   auto app = core::App::New(std::move(o));
//   app->Start();          // opens the RTMP input; a taken port is kept as state
//   auto sub = app->Subscribe(strand);
//   app->EnableDelay(30, core::SourceUser);
//   app->CutStream();      // every destination disconnects; encoders stay
//   app->ResumeStream();   // live again
//   ...
//   app->Close();          // nothing is awaited
//
// A publish to rtmp://<input>/<route>/<key> feeds the route of that id (or,
// for "live", "app" or no name, the preferred enabled route). Each accepted
// publish is an ingest session: a buffer holding the stream, a reader that
// releases it after the route's delay and a publisher sending it on. When
// the encoder stops, a delayed session may drain its stored footage; an
// encoder that comes back in time while a recovery is armed continues it.
//
// Locks, outermost first: the application lock, then a route's lock, then a
// recovery's; the readers', buffers', settings store's and event hub's locks
// are inner to those. The application lock and a route lock are never taken
// the other way round, and no lock is held across a suspension. Nobody
// calls the store's Update while holding the application lock: the store
// calls back into the App. The delay, cut and recovery operations never
// suspend; those that save settings (changed seconds, the overlay switch)
// write a file, so callers run them off the network threads.
#pragma once

#include "common/lock.h"
#include "config/config.h"
#include "config/store.h"
#include "core/events.h"
#include "core/state.h"
#include "core/tasks.h"
#include "clip/clip.h"
#include "gsi/gsi.h"
#include "logs/logs.h"
#include "relay/dialer.h"
#include "relay/ingest.h"
#include "relay/publisher.h"
#include "sysinfo/sysinfo.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core {

struct Options {
  config::Store* Store = nullptr;  // required; outlives the App
  std::shared_ptr<logs::Hub> Logs;  // none: no key redaction, no session logs
  std::string Version;
  std::string FallbackKey;  // used when a publish carries no stream key
  std::string IngestAddr;   // listening address in place of the settings rule
  relay::Dialer Dial;       // used by every destination publisher in place of relay::DialRTMP
  boost::asio::any_io_executor Executor;  // where the core's tasks run
};

// Who asked for a delay change: printed in the log; changes that are not
// the automation's count as manual.
inline constexpr std::string_view SourceUser = "user";
inline constexpr std::string_view SourceHotkey = "hotkey";
inline constexpr std::string_view SourceAutomation = "automation";

inline constexpr int MinDelaySeconds = 1;
inline constexpr int MaxDelaySeconds = 600;

enum class Errc {
  InvalidDelay = 1,  // "delay must be 1-600 seconds"
  NoPresets,         // "no delay presets configured"
  NoRecovery,        // "no recovery is running"
};
const std::error_category& Category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }
inline const std::error_code ErrInvalidDelay = make_error_code(Errc::InvalidDelay);
inline const std::error_code ErrNoPresets = make_error_code(Errc::NoPresets);
inline const std::error_code ErrNoRecovery = make_error_code(Errc::NoRecovery);

// The refusals of a clip request; the writer's own errors pass unchanged.
enum class ClipErrc {
  Disabled = 1,  // "clips are switched off"
  Busy,          // "a clip is already being written"
  NoStream,      // "no stream is running"
};
const boost::system::error_category& ClipCategory();
inline boost::system::error_code make_error_code(ClipErrc e) { return {static_cast<int>(e), ClipCategory()}; }
inline const boost::system::error_code ErrClipDisabled = make_error_code(ClipErrc::Disabled);
inline const boost::system::error_code ErrClipBusy = make_error_code(ClipErrc::Busy);
inline const boost::system::error_code ErrClipNoStream = make_error_code(ClipErrc::NoStream);

// DefaultClipFolder is where clips go when clip.folder is empty:
// $HOME/Videos/ZentuDelay, or "clips" without a home folder. HOME is read
// at each call.
std::string DefaultClipFolder();

// IngestState is the RTMP input as the State shows it.
struct IngestState {
  bool Listening = false;
  std::string Addr;
  int Port = 0;       // the listener's port while listening
  std::string Error;  // "port_in_use" or the listen error's text; empty while listening
  std::optional<sysinfo::PortOwner> Conflict;  // who holds the port, when known
};

// RouteView is one route record as the State lists it.
struct RouteView {
  config::Route Cfg;
  int Order = 0;
};

// DelayView is the delay switch as the core holds it.
struct DelayView {
  bool On = false;
  int Seconds = 0;
  bool Cut = false;
  std::chrono::steady_clock::time_point LastManual;  // epoch until the first manual change
};

// RecoveryState is a running recovery: the encoder of a draining route left
// and may come back to continue the stream.
struct RecoveryState {
  std::string Route;
  std::string Mode;   // "hint" or "auto"
  std::string Stage;  // "watching", "waiting", "starting", "resuming", "ready"
  std::int64_t SinceMs = 0;
  std::int64_t RemainingMs = 0;  // until the stored footage runs out; never below 0
  std::string Error;             // the last failed start; left out of the JSON when empty
};
nlohmann::ordered_json ToJson(const RecoveryState& r);

// automationState is what the core keeps of one game; application lock.
struct automationState {
  std::optional<std::int64_t> lastUpdate;  // engine clock of the last update
  gsi::Update game;                        // the last update received
};

struct route;
struct session;
struct recovery;

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> New(Options opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start opens the RTMP input. A failed listen does not fail Start.
  void Start();
  // RetryIngest opens the RTMP input when it is not listening and signals
  // the change.
  void RetryIngest();
  // Close stops listening and shuts every route down: encoders are
  // disconnected, draining tails and recoveries end. Nothing is awaited.
  void Close();

  std::shared_ptr<Subscription> Subscribe(boost::asio::any_io_executor ex) { return hub_->Subscribe(std::move(ex)); }
  void Emit(std::string type, nlohmann::ordered_json data = nlohmann::ordered_json::object()) {
    hub_->Emit(std::move(type), std::move(data));
  }
  // Subscribers counts the hub's registered listeners.
  std::size_t Subscribers() const { return hub_->Subscribers(); }

  // The delay switch. seconds 0 keeps the current seconds; other values
  // outside 1..600 give ErrInvalidDelay and change nothing. Changed seconds
  // are saved to the settings (a failed save is only logged); the switch
  // never is.
  std::error_code ToggleDelay(std::string_view source);
  std::error_code EnableDelay(int seconds, std::string_view source);
  std::error_code DisableDelay(std::string_view source);
  std::error_code SelectDelay(int seconds, std::string_view source);
  // CycleDelay switches the delay on at the next larger preset, wrapping to
  // the smallest; ErrNoPresets when there are none.
  std::error_code CycleDelay(std::string_view source);

  // SetOverlayVisible saves overlay.visible; the store's error is returned.
  std::optional<config::StoreError> SetOverlayVisible(bool visible);
  std::optional<config::StoreError> ToggleOverlay();

  // CutStream stops every destination connection at once; the encoders
  // stay connected and keep buffering. ResumeStream ends the cut and goes
  // live at the newest keyframe.
  void CutStream();
  void ResumeStream();

  // SaveClip writes the newest `seconds` (0 or less: clip.seconds; then
  // kept within 5..600) of the stream with the longest footage as an MP4
  // file and announces it as "clip.saved". One clip at a time: a request
  // during a write fails at once with ErrClipBusy. It blocks on the file
  // system; run it off the network threads.
  clip::Error SaveClip(int seconds, clip::Info& out);

  // CancelRecovery ends every running recovery; ErrNoRecovery when none ran.
  std::error_code CancelRecovery();

  // HandleGame takes one update of a game ("cs2", "dota2" or "lol"; any
  // other id is ignored): the State shows it, and the change is signalled.
  // Called on the poster's task; run it off the network threads.
  void HandleGame(std::string_view game, const gsi::Update& u);

  // Snapshot builds the whole status record; safe from any task at any
  // time, it never waits on anything but brief locks.
  State Snapshot() const;
  IngestState Ingest() const;
  DelayView Delay() const;
  // Routes lists the route records in the settings' order.
  std::vector<RouteView> Routes() const;
  // Recovery is the running recovery of the first route (settings order)
  // that has one.
  std::optional<RecoveryState> Recovery() const;
  int RunningTasks() const { return tasks_.Count(); }
  std::chrono::system_clock::time_point Started() const { return started_; }

 private:
  friend struct route;
  friend struct testPeer;  // tests read the values handed to the routes
  struct resumed;

  explicit App(Options opts);
  void notify() { hub_->Notify(); }
  void onConfigChange();
  void syncRoutesLocked(const config::Config& cfg);
  // routeListLocked copies the route records in the settings' order.
  std::vector<std::shared_ptr<route>> routeListLocked() const;
  std::string ingestAddr(const config::Config& cfg) const;
  void startIngestLocked();

  // Delay. The switch's new position is decided under the application
  // lock from the one it holds.
  enum class delaySwitch { off, on, flip, keep };
  std::error_code setDelay(delaySwitch sw, int seconds, std::string_view source);
  void applyTargetsLocked();
  std::chrono::nanoseconds targetForLocked(const config::Route& rc) const;

  // Publish handling and sessions.
  std::shared_ptr<route> resolveRouteLocked(const std::string& name, std::string& reason) const;
  static boost::asio::awaitable<void> publishTo(std::weak_ptr<App> app, relay::PublishRequest req);
  boost::asio::awaitable<void> handlePublish(relay::PublishRequest req);
  boost::asio::awaitable<void> rejectPublish(relay::PublishRequest& req, const std::string& reason);
  boost::asio::awaitable<void> runSession(std::shared_ptr<route> r, relay::PublishRequest& req, std::string url,
                                          const config::Config& cfg);
  resumed resumeLocked(route& r, relay::PublishRequest& req, const std::string& url);
  void startPublisherLocked(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s);
  boost::asio::awaitable<void> finishSession(std::shared_ptr<route> r, relay::PublishRequest& req,
                                             std::shared_ptr<session> s, const config::Config& cfg);
  static boost::asio::awaitable<void> watchPublisher(std::shared_ptr<App> app, std::shared_ptr<route> r,
                                                     std::shared_ptr<session> s,
                                                     std::shared_ptr<relay::Publisher> p);
  static boost::asio::awaitable<void> releaseMemoryWhenIdle(std::weak_ptr<App> app);
  // warnMemory logs, once it is true, that the session's delay needs more
  // memory than the route's share; true when it did.
  bool warnMemory(route& r, session& s, std::int64_t now);

  // Recovery.
  bool armRecoveryLocked(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s);
  static boost::asio::awaitable<void> watchRecovery(std::shared_ptr<App> app, std::shared_ptr<route> r,
                                                    std::shared_ptr<session> s, std::shared_ptr<recovery> rec);
  bool recoverTick(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s,
                   const std::shared_ptr<recovery>& rec);
  // endRecovery ends rec unless someone claimed it first; true when it did.
  bool endRecovery(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s,
                   const std::shared_ptr<recovery>& rec, const std::string& reason);

  std::shared_ptr<session> clipSource() const;

  // gameStatus is one game's automation as the State shows it at now
  // (engine clock); the caller holds the application lock.
  GameStatus gameStatus(const config::Config& cfg, std::string_view game, std::int64_t now) const;

  const Options opts_;
  config::Store* const store_;
  const std::shared_ptr<Hub> hub_;
  const std::chrono::system_clock::time_point started_;
  const std::chrono::steady_clock::time_point startedMono_ = std::chrono::steady_clock::now();
  Tasks tasks_;

  mutable common::OrderedMutex mu_{common::LockLevel::Application};
  std::map<std::string, std::shared_ptr<route>> routes_;
  bool delayOn_ = false;
  int delaySeconds_ = 0;
  bool cut_ = false;
  // cutNow_ mirrors cut_ (written under the application lock) so that a
  // publish holding a route lock can see a cut that began after it looked.
  std::atomic<bool> cutNow_{false};
  std::chrono::steady_clock::time_point lastManual_;
  std::shared_ptr<relay::IngestServer> ingest_;
  std::string ingestAddr_;
  std::string ingestErr_;
  std::optional<sysinfo::PortOwner> conflict_;
  bool closed_ = false;
  std::map<std::string, automationState, std::less<>> automation_;
  // clipBusy_ is the clip lock: only ever tried, held across a write.
  std::atomic<bool> clipBusy_{false};
};

// IngestAddr is the RTMP input's listening address for a settings
// document: 127.0.0.1, or with LAN on the bind address (every interface
// when empty; an IPv6 address in brackets), a colon and the port.
std::string IngestAddr(const config::Config& cfg);

// ServerFor is a route's destination server: its own setting, else for
// Twitch the chosen ingest (the global one for "auto" or none), else its
// platform's default server; "" when there is none.
std::string ServerFor(const config::Config& cfg, const config::Route& r);

// FormatDuration writes a duration as hours, minutes and seconds with unit
// letters: "45s", "1m30s", "1h0m5s", "0s"; under a second in "ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace core

template <>
struct std::is_error_code_enum<core::Errc> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<core::ClipErrc> : std::true_type {};
