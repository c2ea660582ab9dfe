// The life cycle of the backend process: start-up in a fixed order, the
// wait, and shutdown in a fixed order.
#include "entry/entry.h"

#include "api/api.h"
#include "common/datadir.h"
#include "common/dirs.h"
#include "common/iopool.h"
#include "config/store.h"
#include "core/app.h"
#include "logs/logs.h"
#include "sysinfo/sysinfo.h"
#include "web/tree.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace entry {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto ParentPoll = 2s;
constexpr auto MemoryPoll = 1s;
constexpr auto ShutdownLimit = 3s;

[[noreturn]] void exitWith(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// earlyFail reports a start-up failure from before the log hub exists,
// stamped with the local date and time to the second.
[[noreturn]] void earlyFail(const std::string& text) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::fprintf(stderr, "%s%s\n", stamp, text.c_str());
  exitWith(ExitStartup);
}

// makeDataDir creates the data folder for the owner alone: it holds the
// stream keys (settings) and the logs. One made by an older version is
// closed to others too.
std::error_code makeDataDir(const fs::path& path) {
  if (auto ec = common::MakeDirs(path, 0700)) return ec;
  if (::chmod(path.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

// Reason is why the process shuts down; the first one counts.
struct Reason {
  enum Kind : std::uint8_t { Server, Parent, Signal } kind = Server;
  std::error_code err;  // Server
  std::string what;     // Server: the failure's context; Signal: its name
};

class Ending {
 public:
  void Set(Reason r) {
    std::lock_guard lk(mu_);
    if (!reason_) reason_ = std::move(r);
    cv_.notify_all();
  }
  Reason Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reason_.has_value(); });
    return *reason_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reason> reason_;
};

bool parentAlive(std::int64_t pid) { return pid <= INT_MAX && sysinfo::ProcessAlive(static_cast<int>(pid)); }

asio::awaitable<void> watchParent(std::int64_t pid, std::shared_ptr<Ending> end) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(ParentPoll);
    co_await timer.async_wait(asio::use_awaitable);
    if (!parentAlive(pid)) co_return end->Set({Reason::Parent, {}, {}});
  }
}

asio::awaitable<void> reclaimMemory(std::int64_t ceiling) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Reclaimer r(ceiling);
  for (;;) {
    timer.expires_after(MemoryPoll);
    co_await timer.async_wait(asio::use_awaitable);
    if (r.Due(SampleMemory(), Reclaimer::Clock::now())) ::malloc_trim(0);
  }
}

asio::awaitable<void> serveAPI(std::shared_ptr<api::Server> srv, std::uint16_t port, std::shared_ptr<Ending> end) {
  logs::Printf("[Main] control UI on http://127.0.0.1:%d/", port);
  const std::error_code ec = co_await srv->ListenAndServe(port);
  const bool listened = srv->Port() != 0;
  end->Set({Reason::Server, ec, listened ? "serve" : "listen tcp 127.0.0.1:" + std::to_string(port)});
}

std::string versionText(const Flags& f) { return f.AppVersion.empty() ? std::string(BuildVersion) : f.AppVersion; }

std::optional<config::StoreError> overridePorts(config::Store& store, const Flags& f, config::Config& cfg) {
  if (f.HTTPPort <= 0 && f.RTMPPort <= 0) return std::nullopt;
  return store.Update(
      [&](config::Config& c) -> std::optional<config::StoreError> {
        if (f.HTTPPort > 0) c.network.httpPort = f.HTTPPort;
        if (f.RTMPPort > 0) c.network.rtmpPort = f.RTMPPort;
        return std::nullopt;
      },
      &cfg);
}

}  // namespace

void Run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  const std::string defaultData = common::DefaultDataDir([](const char* name) { return std::getenv(name); });
  const Parsed parsed = Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), defaultData);
  if (parsed.outcome != Parsed::Run) {
    if (!parsed.problem.empty()) std::fprintf(stderr, "%s\n", parsed.problem.c_str());
    std::fputs(Usage(defaultData).c_str(), stderr);
    exitWith(parsed.outcome == Parsed::Help ? ExitOK : ExitUsage);
  }
  const Flags& flags = parsed.flags;
  const std::string version = versionText(flags);
  if (flags.Version) {
    std::printf("%s\n", version.c_str());
    exitWith(ExitOK);
  }

  const fs::path dataDir = flags.Data;
  if (auto ec = makeDataDir(dataDir)) earlyFail("data dir: mkdir " + dataDir.string() + ": " + ec.message());
  std::error_code ec;
  std::shared_ptr<logs::Hub> hub = logs::Hub::Open(dataDir / "logs", ec);
  if (!hub) earlyFail("logs: " + ec.message());
  logs::SetOutput(hub);
  logs::Printf("[Main] ZentuDelay backend %s starting (pid %d)", version.c_str(), static_cast<int>(::getpid()));

  std::optional<config::StoreError> err;
  std::unique_ptr<config::Store> store = config::Store::Open(dataDir / "config.json", err);
  if (!store) {
    logs::Printf("[Main] config: %s", err->message.c_str());
    exitWith(ExitStartup);
  }
  config::Config cfg = store->Get();
  if (auto e = overridePorts(*store, flags, cfg)) {
    logs::Printf("[Main] port override: %s", e->message.c_str());
    exitWith(ExitStartup);
  }

  TuneMemory();
  if (auto e = sysinfo::RaisePriority()) logs::Printf("[Main] could not raise process priority: %s", e.message().c_str());

  const char* key = std::getenv("TWITCH_STREAM_KEY");
  const std::string fallbackKey = key ? key : "";
  if (!fallbackKey.empty()) hub->AddSecret(fallbackKey);

  // Everything below lives until _exit: the I/O threads are never joined.
  auto* io = new asio::io_context();
  new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < threads; ++i) std::thread([io] { io->run(); }).detach();
  // Encoder connections and their publishers, each pinned to one thread.
  auto* streams = new common::IOPool(threads);
  asio::co_spawn(*io, reclaimMemory(config::MemoryCeilingBytes(cfg.delay)), asio::detached);

  core::Options co;
  co.Store = store.get();
  co.Logs = hub;
  co.Version = version;
  co.FallbackKey = fallbackKey;
  co.Executor = io->get_executor();
  co.StreamExecutor = [streams] { return streams->Next(); };
  // The game automation's timers and poller reports may save the settings.
  co.Blocking = (new asio::thread_pool(1))->get_executor();
  std::shared_ptr<core::App> app = core::App::New(std::move(co));
  app->Start();

  std::shared_ptr<const web::Tree> tree = web::Embedded();
  if (!flags.Web.empty()) {
    tree = web::Disk(flags.Web);
    logs::Printf("[Main] serving web UI from %s", flags.Web.c_str());
  }

  api::Options ao;
  ao.App = app;
  ao.Store = store.get();
  ao.Logs = hub;
  ao.Web = tree;
  ao.Version = version;
  ao.DataDir = dataDir.string();
  ao.Executor = io->get_executor();
  std::shared_ptr<api::Server> srv = api::Server::New(std::move(ao));

  // Signals are taken before the server can answer anyone, so a client
  // that saw an answer may signal and be heard.
  auto end = std::make_shared<Ending>();
  auto* signals = new asio::signal_set(*io, SIGINT, SIGTERM, SIGHUP);
  signals->async_wait([end](const boost::system::error_code& e, int signo) {
    if (!e) end->Set({Reason::Signal, {}, signo == SIGINT ? "interrupt" : "terminated"});
  });
  asio::co_spawn(*io, serveAPI(srv, static_cast<std::uint16_t>(cfg.network.httpPort), end), asio::detached);
  if (flags.ParentPID > 0) asio::co_spawn(*io, watchParent(flags.ParentPID, end), asio::detached);

  const Reason why = end->Wait();
  int code = ExitOK;
  switch (why.kind) {
    case Reason::Parent:
      logs::Log("[Main] desktop app exited - shutting down");
      break;
    case Reason::Signal:
      logs::Printf("[Main] %s - shutting down", why.what.c_str());
      break;
    case Reason::Server:
      if (why.err) {
        logs::Printf("[Main] API server failed: %s: %s", why.what.c_str(), why.err.message().c_str());
        code = ExitAPI;
      }
      break;
  }
  if (srv->Port() != 0) {
    // Shutdown keeps to its limit; the wait has a margin in case the I/O
    // threads are stuck.
    auto done = asio::co_spawn(*io, srv->Shutdown(ShutdownLimit), asio::use_future);
    done.wait_for(ShutdownLimit + 1s);
  }
  app->Close();
  hub->Close();
  exitWith(code);
}

}  // namespace entry
