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
//   app->HandleGame("cs2", update);  // a game's phase may switch the delay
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
// The game automation follows CS2 and Dota 2 through their posts and
// League of Legends through a poller the core runs while that game's
// automation is not off. A new phase switches the delay by the game's
// rules ("auto"), or only suggests it ("hint"); an "off" may wait for a
// grace period, which a new phase, a manual delay change or Close undoes.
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
#include "common/signal.h"
#include "config/config.h"
#include "config/store.h"
#include "core/events.h"
#include "core/state.h"
#include "core/tasks.h"
#include "clip/clip.h"
#include "gsi/gsi.h"
#include "logs/logs.h"
#include "lolwatch/lolwatch.h"
#include "obsws/obsws.h"
#include "relay/context.h"
#include "relay/dialer.h"
#include "relay/ingest.h"
#include "relay/publisher.h"
#include "sysinfo/sysinfo.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core {

// OBSStream is one open connection to OBS as the game automation uses it:
// the stream's state, starting and stopping it. Requests end with the
// context.
class OBSStream {
 public:
  virtual ~OBSStream() = default;
  virtual boost::asio::awaitable<std::pair<bool, relay::Error>> Streaming(relay::Context ctx) = 0;
  virtual boost::asio::awaitable<relay::Error> StartStream(relay::Context ctx) = 0;
  virtual boost::asio::awaitable<relay::Error> StopStream(relay::Context ctx) = 0;
  virtual void Close() = 0;
};
// OBSConnector opens a connection to OBS within the context; on failure
// the stream is null and the error says why.
using OBSConnector =
    std::function<boost::asio::awaitable<std::pair<std::unique_ptr<OBSStream>, relay::Error>>(relay::Context ctx)>;

struct Options {
  config::Store* Store = nullptr;  // required; outlives the App
  std::shared_ptr<logs::Hub> Logs;  // none: no key redaction, no session logs
  std::string Version;
  std::string FallbackKey;  // used when a publish carries no stream key
  std::string IngestAddr;   // listening address in place of the settings rule
  relay::Dialer Dial;       // used by every destination publisher in place of relay::DialRTMP
  boost::asio::any_io_executor Executor;  // where the core's tasks run
  // Where each connection of the RTMP input runs, together with the
  // publisher of its session: a thread of a common::IOPool, so that a frame
  // read wakes its publisher on the same thread. Empty: a new strand of
  // Executor for each connection.
  std::function<boost::asio::any_io_executor()> StreamExecutor;
  // Whether a process with one of these executable names runs; empty: sysinfo::ProcessRunning.
  std::function<bool(const std::vector<std::string>&)> ProcessRunning;
  // Where the game automation's grace timers and the League of Legends
  // poller's reports act: they may save the settings, so not on the
  // network threads. Empty: Executor.
  boost::asio::any_io_executor Blocking;
  // The game automation's clock, also the time of the last manual delay
  // change; empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> Clock;
  // How the game automation reaches OBS to start and stop its stream;
  // empty: OBSConnect, the OBS WebSocket the settings name.
  OBSConnector OBS;
  // The League of Legends poller; none: lolwatch::New().
  std::optional<lolwatch::Poller> LoL;
  // OBS's settings folder; empty: obsws::ConfigDir() at each use.
  std::filesystem::path OBSConfigDir;
};

// Who asked for a delay change: printed in the log; changes that are not
// the automation's count as manual.
inline constexpr std::string_view SourceUser = "user";
inline constexpr std::string_view SourceHotkey = "hotkey";
inline constexpr std::string_view SourceAutomation = "automation";

inline constexpr int MinDelaySeconds = 1;
inline constexpr int MaxDelaySeconds = 600;

// RefusalLogInterval: a remote that has the same publish refused again and
// again gets one log line per interval, with the count of the others.
inline constexpr std::chrono::seconds RefusalLogInterval{10};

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
  std::chrono::steady_clock::time_point LastManual;  // the core's clock; epoch until the first manual change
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

using TimePoint = std::chrono::steady_clock::time_point;

// offTimer is a running grace timer of a delayed "off". gen tells it from
// a later timer of the same game: a timer that already fired when it was
// cancelled must not act.
struct offTimer {
  std::uint64_t gen = 0;
  const common::SignalPtr cancel = common::Signal::Make();
};

// offStep is one "off" decision: game left for phase at time at, under the
// rules as they were then.
struct offStep {
  std::string game;
  std::string phase;
  TimePoint at;
  config::GameRules rules;
  std::uint64_t gen = 0;  // the grace timer's; 0 when the step runs at once
};

// The OBS setup assistant's refusals; each error's text is its code, which
// the control API passes on as the detail.
enum class OBSErrc {
  AuthFailed = 1,  // "obs_auth_failed"
  Unreachable,     // "obs_unreachable"
  Streaming,       // "obs_streaming": the stream service is not changed while OBS is live
  ClosedOverlay,   // "obs_closed_overlay": no overlay while OBS is closed
  NoBackup,        // "no_backup"
  Running,         // "obs_running": OBS's config file is not edited while OBS runs
  NotPointedHere,  // "obs_not_pointed_here": OBS streams elsewhere; the recovery does not start it
};
const boost::system::error_category& OBSCategory();
inline boost::system::error_code make_error_code(OBSErrc e) { return {static_cast<int>(e), OBSCategory()}; }
inline const boost::system::error_code ErrOBSAuthFailed = make_error_code(OBSErrc::AuthFailed);
inline const boost::system::error_code ErrOBSUnreachable = make_error_code(OBSErrc::Unreachable);
inline const boost::system::error_code ErrOBSStreaming = make_error_code(OBSErrc::Streaming);
inline const boost::system::error_code ErrOBSClosedOverlay = make_error_code(OBSErrc::ClosedOverlay);
inline const boost::system::error_code ErrNoBackup = make_error_code(OBSErrc::NoBackup);
inline const boost::system::error_code ErrOBSRunning = make_error_code(OBSErrc::Running);
inline const boost::system::error_code ErrNotPointedHere = make_error_code(OBSErrc::NotPointedHere);

// OBSExes are the OBS programs looked for; "obs.exe" also matches Linux's obs.
inline const std::vector<std::string> OBSExes = {"obs64.exe", "obs32.exe", "obs.exe"};

// OBSStatus is what the setup assistant found out about OBS.
struct OBSStatus {
  bool Running = false;           // an OBS process runs
  bool WebSocketFound = false;    // OBS's WebSocket config file was read
  bool WebSocketEnabled = false;  // its server_enabled
  bool Connected = false;         // the WebSocket connection succeeded
  std::string Error;              // what stopped the inspection; left out when empty
  bool AuthFailed = false;        // OBS refused the password
  std::string Version;            // left out when empty, as are the three below
  bool Streaming = false;
  std::string ServiceType;
  std::string ServiceName;
  std::string Server;
  bool HasKey = false;
  bool PointsToZentu = false;  // Server is our RTMP input
  bool OverlayPresent = false;  // a browser source shows the overlay page
  bool HasBackup = false;       // automation.obs.backup holds a saved service
  std::string Mode;             // "websocket" when OBS runs, else "files"
  std::string OutputMode;       // lower-cased; left out when empty
  std::int64_t KeyframeSeconds = 0;  // left out when 0
  bool KeyframeConfigurable = false;
  bool KeyframeOK = false;  // configurable and 0 < seconds < 3
};
nlohmann::ordered_json ToJson(const OBSStatus& s);

// OBSSetupOptions is what an apply changes in OBS.
struct OBSSetupOptions {
  std::string Route;     // whose local URL OBS publishes to; empty: "twitch"
  bool Server = false;   // point the stream service at the local input
  bool Overlay = false;  // add the overlay page as a browser source
};

// PointsToZentu tells whether an OBS server URL names our RTMP input, for
// any route: rtmp://127.0.0.1:<port>/, rtmp://localhost:<port>/ or the
// start of LocalURL (the bind address with LAN on), exactly as written.
bool PointsToZentu(const config::Config& cfg, std::string_view server);

// automationState is what the core keeps of one game; application lock.
struct automationState {
  std::optional<TimePoint> lastUpdate;  // the last update
  gsi::Update game;                     // the last update received, also when ignored
  std::string phase;                    // the last phase acted on
  std::string lastAction;               // "on" or "off", ":" and the phase
  std::optional<TimePoint> lastActionAt;
  std::shared_ptr<offTimer> pendingOff;
  std::string pendingPhase;
  std::string hint;  // "on" or "off" while a hint is open
};

// procCheck is the last process check of a game.
struct procCheck {
  bool running = false;
  TimePoint at;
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
  // disconnected, draining tails and recoveries end; the League of Legends
  // poller and every grace timer of the game automation stop. Nothing is
  // awaited.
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

  // The OBS setup assistant. Every operation reads the settings afresh and
  // talks to OBS over a connection of its own, closed before it returns;
  // ctx bounds every OBS request. When OBS is closed the assistant works on
  // OBS's settings files. No core lock is held while OBS answers, and file
  // work (OBS's files, saving the settings) runs off the caller's thread.
  //
  //   relay::Context ctx(gone, relay::Context::Clock::now() + 15s);
  //   auto [st, err] = co_await app->OBSApply(ctx, {.Route = "twitch", .Server = true});
  //   if (err.Is(core::ErrOBSStreaming)) ...   // nothing was changed
  //
  // OBSConnect dials OBS with the configured host, and the port and
  // password of OBS's own config file when automation.obs.autoDetect is on
  // and the file exists, else the configured ones.
  boost::asio::awaitable<std::pair<obsws::Client, relay::Error>> OBSConnect(relay::Context ctx);
  // OBSInspect never fails; problems are reported in Error.
  boost::asio::awaitable<OBSStatus> OBSInspect(relay::Context ctx);
  // OBSApply points OBS's stream service at the local input (the service
  // it replaces is saved as the backup) and/or adds the overlay browser
  // source, then inspects. On error the status is all zero; changes made
  // before the failure stay.
  boost::asio::awaitable<std::pair<OBSStatus, relay::Error>> OBSApply(relay::Context ctx, OBSSetupOptions opt);
  // OBSRevert puts the saved service back and clears the backup.
  boost::asio::awaitable<std::pair<OBSStatus, relay::Error>> OBSRevert(relay::Context ctx);
  // OBSEnableWebSocket switches on OBS's WebSocket server in its config
  // file; ErrOBSRunning while OBS runs.
  boost::asio::awaitable<relay::Error> OBSEnableWebSocket();

  // HandleGame applies the rules of a game ("cs2", "dota2" or "lol"; any
  // other id is ignored) to one of its updates: the State shows it, and a
  // new phase switches the delay on or off (mode "auto"), opens a hint
  // ("hint") or, with a grace period, sets a timer that switches it off
  // later. It may save the delay seconds: run it off the network threads.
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

  // Delay. The switch's new position, and with next the next of the
  // sorted presets, is decided under the application lock from the one it
  // holds.
  enum class delaySwitch { off, on, flip, keep, next };
  std::error_code setDelay(delaySwitch sw, int seconds, std::string_view source,
                           const std::vector<std::int64_t>& presets = {});
  void applyTargetsLocked();
  std::chrono::nanoseconds targetForLocked(const config::Route& rc) const;

  // Publish handling and sessions.
  std::shared_ptr<route> resolveRouteLocked(const std::string& name, std::string& reason) const;
  static boost::asio::awaitable<void> publishTo(std::weak_ptr<App> app, relay::PublishRequest req);
  boost::asio::awaitable<void> handlePublish(relay::PublishRequest req);
  boost::asio::awaitable<void> rejectPublish(relay::PublishRequest& req, const std::string& reason);
  void logRefusal(const relay::PublishRequest& req, const std::string& reason);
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
  boost::asio::awaitable<bool> recoverTick(std::shared_ptr<route> r, std::shared_ptr<session> s,
                                           std::shared_ptr<recovery> rec);
  // endRecovery ends rec unless someone claimed it first; true when it did.
  bool endRecovery(const std::shared_ptr<route>& r, const std::shared_ptr<session>& s,
                   const std::shared_ptr<recovery>& rec, const std::string& reason);

  std::shared_ptr<session> clipSource() const;

  // Game automation.
  TimePoint clock() const { return opts_.Clock ? opts_.Clock() : std::chrono::steady_clock::now(); }
  // automationAct carries out ("auto") or suggests ("hint") one decision.
  void automationAct(const std::string& game, const config::GameRules& rules, const std::string& phase, bool on,
                     int seconds);
  // fire is the off step of a decision, at once or when its grace timer
  // ends; it acts only while the decision still holds.
  void fire(const offStep& step);
  static boost::asio::awaitable<void> graceTimer(std::weak_ptr<App> app, std::shared_ptr<offTimer> timer,
                                                 std::chrono::seconds grace, std::shared_ptr<offStep> step);
  static boost::asio::awaitable<void> fireLater(std::weak_ptr<App> app, std::shared_ptr<offStep> step);
  static boost::asio::awaitable<void> obsStreamControl(OBSConnector connect, std::shared_ptr<Hub> hub, bool start);
  void startOBSControl(bool start);
  boost::asio::any_io_executor blocking() const { return opts_.Blocking ? opts_.Blocking : opts_.Executor; }
  // gameStatus is one game's automation as the State shows it at now; the
  // caller holds the application lock.
  GameStatus gameStatus(const config::Config& cfg, std::string_view game, TimePoint now) const;
  // gameOpen tells whether the game's process runs, checked at most every
  // 5 s; the caller holds the application lock.
  bool gameOpen(std::string_view game, TimePoint now) const;
  // syncLoL starts or stops the League of Legends poller to match the
  // settings; it takes the application lock.
  void syncLoL(const config::Config& cfg);

  // OBS.
  bool obsRunning() const;
  std::filesystem::path obsDir() const;
  void fillOutputSettings(OBSStatus& st) const;  // reads files
  boost::asio::awaitable<void> inspectOBS(relay::Context ctx, const config::Config& cfg, OBSStatus& st);
  // pointOBS rewrites OBS's stream service to local, saving a foreign one.
  boost::asio::awaitable<relay::Error> pointOBS(relay::Context ctx, const obsws::Client& c, const config::Config& cfg,
                                                const std::string& local);
  // addOverlay adds the overlay browser source unless one shows it.
  boost::asio::awaitable<relay::Error> addOverlay(relay::Context ctx, const obsws::Client& c,
                                                  const config::Config& cfg);
  relay::Error applyToFiles(const OBSSetupOptions& opt, const std::string& local);  // reads and writes files
  relay::Error backupService(const obsws::StreamService& svc);  // saves the settings
  // obsResumeStream starts OBS's stream when its service points here.
  boost::asio::awaitable<relay::Error> obsResumeStream(relay::Context ctx, const obsws::Client& c);
  // offThread runs fn on the file pool and resumes on the caller's executor.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F>> offThread(F fn);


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
  logs::Repeats refusals_{RefusalLogInterval};  // the log lines of refused publishes
  bool closed_ = false;
  std::map<std::string, automationState, std::less<>> automation_;
  mutable std::map<std::string, procCheck, std::less<>> procCache_;
  std::uint64_t offGen_ = 0;     // the last grace timer's generation
  common::SignalPtr lolStop_;    // ends the running poller; none when none runs
  // clipBusy_ is the clip lock: only ever tried, held across a write.
  std::atomic<bool> clipBusy_{false};
  // files_ runs the OBS assistant's file work (OBS's files, the backup's
  // settings save, the process scan) off the network threads.
  boost::asio::thread_pool files_{1};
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
template <>
struct boost::system::is_error_code_enum<core::OBSErrc> : std::true_type {};
