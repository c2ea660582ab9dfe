// Package api is the backend's control API: an HTTP/1.1 server on the
// loopback address, the access guard in front of it, and the route table
// whose handlers answer the web UI, the desktop shell, stream decks and
// games.
//
// One Server per process, made by the process entry:
//
//   api::Options o;
//   o.App = app;
//   o.Store = store.get();
//   o.Logs = hub;
//   o.Web = web::Embedded();
//   o.Executor = io.get_executor();
//   auto srv = api::Server::New(std::move(o));
//   co_spawn(io, [&]() -> asio::awaitable<void> {
//     if (auto ec = co_await srv->ListenAndServe(port)) exitCode = 3;  // a taken port comes back at once
//   }, detached);
//   ...
//   co_await srv->Shutdown(std::chrono::seconds(3));
//
// Every connection runs as one task on its own strand. A request's header
// must arrive within HeaderTimeout; a kept-alive connection may wait
// IdleTimeout for its next request; a body must arrive within BodyTimeout
// and an answer be taken within WriteTimeout. Handlers have no deadline of
// the server's. At most MaxConnections are open at once: a connection
// beyond that closes the one waiting longest for a request, or, when all
// are busy, is answered 503 and closed at once. Each request
// passes the guard (settings read per request), then the route table; the
// body is read only then, through the route's limit. Request targets are
// never logged: tokens travel in queries.
//
// Shutdown stops accepting, closes idle connections, lets running requests
// finish until its limit and then closes what is left; connections taken
// over by an upgrade are not waited for.
//
// File work (log downloads, the log list, support bundles) runs on a pool
// of FileWorkTurns threads of its own, apart from the blocking pool of the
// control path. At most FileWorkTurns log downloads and bundles run at
// once, each holding its turn until its answer is sent; a further one waits
// up to FileWorkWait for a turn and is then answered 503.
#pragma once

#include "api/handler.h"
#include "api/router.h"
#include "core/tasks.h"
#include "platform/platform.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace config {
class Store;
}
namespace core {
class App;
}
namespace logs {
class Hub;
}
namespace web {
class Tree;
}

namespace api {

inline constexpr std::size_t FileWorkTurns = 2;
inline constexpr std::chrono::seconds FileWorkWait{30};

// IngestList gives Twitch's ingest list; IngestProbe measures and sorts
// one. Both end early when the awaiting coroutine is cancelled.
using IngestList = std::function<boost::asio::awaitable<std::vector<platform::TwitchIngest>>()>;
using IngestProbe =
    std::function<boost::asio::awaitable<std::vector<platform::TwitchIngest>>(std::vector<platform::TwitchIngest>)>;

struct Options {
  std::shared_ptr<core::App> App;   // for the handlers; not owned by the server alone
  config::Store* Store = nullptr;   // required; outlives the server
  std::shared_ptr<logs::Hub> Logs;  // may be absent
  std::shared_ptr<const web::Tree> Web;  // the web UI's files; none: no static routes
  std::string Version;
  std::string DataDir;
  boost::asio::any_io_executor Executor;  // required; connections run on strands of it
  IngestList TwitchIngests = platform::TwitchIngests;            // tests serve their own list
  IngestProbe ProbeTwitchIngests = platform::ProbeTwitchIngests;  // tests probe loopback only
  std::chrono::milliseconds HeaderTimeout{5000};
  std::chrono::milliseconds IdleTimeout{120000};
  std::chrono::milliseconds BodyTimeout{30000};
  std::chrono::milliseconds WriteTimeout{30000};
  std::size_t MaxConnections = 256;
};

// routes fills r with the control API's route table for o, then, when o
// has a web file tree, with the static routes that serve it. connections
// counts the server's connection tasks for the system information.
void routes(Router& r, const Options& o, core::Tasks connections = {});

class Server {
 public:
  // New makes a server with the control API's route table.
  static std::shared_ptr<Server> New(Options opts);
  // New with a table of the caller's (tests).
  static std::shared_ptr<Server> New(Options opts, Router router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds 127.0.0.1:port (0 picks a free one); Serve accepts until
  // Shutdown, then returns no error. Transient accept failures (no
  // descriptors, an aborted connection) are retried after a short pause;
  // any other failure ends Serve with it.
  std::error_code Listen(std::uint16_t port);
  boost::asio::awaitable<std::error_code> Serve();
  // ListenAndServe is Listen then Serve; a listen failure returns at once.
  boost::asio::awaitable<std::error_code> ListenAndServe(std::uint16_t port);
  // Port is the bound port after a successful Listen.
  std::uint16_t Port() const;
  // ConnectionTasks is how many connection tasks run now, upgraded ones
  // included.
  int ConnectionTasks() const;

  // Shutdown returns once no connection but upgraded ones is left, or
  // after limit with std::errc::timed_out, having closed the rest.
  boost::asio::awaitable<std::error_code> Shutdown(std::chrono::milliseconds limit);

 private:
  struct impl;
  explicit Server(std::shared_ptr<impl> i) : impl_(std::move(i)) {}
  std::shared_ptr<impl> impl_;
};

}  // namespace api
