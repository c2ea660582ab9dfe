// Package core is the backend's application: the route records kept in
// line with the settings, the local RTMP input, and the event hub through
// which every change reaches the listeners.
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
//   ...
//   app->Close();          // nothing is awaited
//
// Locks, outermost first: the application lock, then a route's lock; the
// settings store's and the event hub's locks are innermost. Nobody calls
// the store's Update while holding the application lock: the store calls
// back into the App.
#pragma once

#include "common/lock.h"
#include "config/config.h"
#include "config/store.h"
#include "core/events.h"
#include "core/tasks.h"
#include "logs/logs.h"
#include "relay/dialer.h"
#include "relay/ingest.h"
#include "sysinfo/sysinfo.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// IngestState is the RTMP input as the State shows it.
struct IngestState {
  bool Listening = false;
  std::string Addr;
  std::string Error;  // "port_in_use" or the listen error's text; empty while listening
  std::optional<sysinfo::PortOwner> Conflict;  // who holds the port, when known
};

// RouteView is one route record as the State lists it.
struct RouteView {
  config::Route Cfg;
  int Order = 0;
};

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> New(Options opts);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start opens the RTMP input. A failed listen does not fail Start.
  void Start();
  // RetryIngest opens the RTMP input when it is not listening and signals
  // the change.
  void RetryIngest();
  // Close stops listening and shuts every route down; nothing is awaited.
  void Close();

  std::shared_ptr<Subscription> Subscribe(boost::asio::any_io_executor ex) { return hub_->Subscribe(std::move(ex)); }
  void Emit(std::string type, nlohmann::ordered_json data = nlohmann::ordered_json::object()) {
    hub_->Emit(std::move(type), std::move(data));
  }

  IngestState Ingest() const;
  // Routes lists the route records in the settings' order.
  std::vector<RouteView> Routes() const;
  int RunningTasks() const { return tasks_.Count(); }
  std::chrono::system_clock::time_point Started() const { return started_; }

 private:
  struct route {
    int order = 0;  // written under the application lock
    mutable common::OrderedMutex mu{common::LockLevel::Route};
    config::Route cfg;  // written under both locks

    void setConfig(const config::Route& c);
  };

  explicit App(Options opts);
  void notify() { hub_->Notify(); }
  void onConfigChange(const config::Config& now);
  void syncRoutesLocked(const config::Config& cfg);
  std::string ingestAddr(const config::Config& cfg) const;
  void startIngestLocked();
  // resolveRouteLocked picks the route a publish to name feeds, or gives
  // the reason of the refusal.
  std::shared_ptr<route> resolveRouteLocked(const std::string& name, std::string& reason) const;
  boost::asio::awaitable<void> handlePublish(relay::PublishRequest req);
  static boost::asio::awaitable<void> publishTo(std::weak_ptr<App> app, relay::PublishRequest req);
  void rejectPublish(const relay::PublishRequest& req, const std::string& reason);

  const Options opts_;
  config::Store* const store_;
  const std::shared_ptr<Hub> hub_;
  const std::chrono::system_clock::time_point started_;
  Tasks tasks_;

  mutable common::OrderedMutex mu_{common::LockLevel::Application};
  std::map<std::string, std::shared_ptr<route>> routes_;
  std::shared_ptr<relay::IngestServer> ingest_;
  std::string ingestAddr_;
  std::string ingestErr_;
  std::optional<sysinfo::PortOwner> conflict_;
  bool closed_ = false;
};

// IngestAddr is the RTMP input's listening address for a settings
// document: 127.0.0.1, or with LAN on the bind address (every interface
// when empty; an IPv6 address in brackets), a colon and the port.
std::string IngestAddr(const config::Config& cfg);

}  // namespace core
