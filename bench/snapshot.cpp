// Cost of the State snapshot with 8 routes streaming, how long the
// application lock is held while snapshots and delay toggles compete for
// it, and the snapshot with the game automation on and no game running. Encoders and the destination run in-process on 127.0.0.1. Prints its
// figures; --smoke is short.
#include "core/app.h"
#include "relay/testing/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace core {

// testPeer takes the application lock from outside, to time how long
// others hold it.
struct testPeer {
  static common::OrderedMutex& AppLock(App& a) { return a.mu_; }
};

}  // namespace core

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rtmp::testing::Bytes;
using rtmp::testing::ClientBytes;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// encoder publishes a 25 fps stream (a keyframe a second, audio between)
// from a thread of its own.
class encoder {
 public:
  encoder(int port, const std::string& route) : peer_(port) {
    Bytes s;
    peer_.Send(ClientBytes::C0C1());
    peer_.Read(s, 3073, 5s);
    peer_.Send(ClientBytes::C2());
    ClientBytes c;
    c.Connect(route, "rtmp://127.0.0.1/" + route);
    c.Publish(route + "-key");
    peer_.Send(c.Take());
    thread_ = std::thread([this] {
      send(9, 0, {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x1f, 1, 0, 4, 0x68, 0xee, 0x3c, 0x80});
      send(8, 0, {0xaf, 0, 0x12, 0x10});
      const auto begin = Clock::now();
      for (int n = 0; !stop_; ++n) {
        const auto ts = static_cast<std::uint32_t>(n * 40);
        const bool key = n % 25 == 0;
        Bytes v = {static_cast<std::uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 8, key ? std::uint8_t{0x65} : std::uint8_t{0x41}};
        v.resize(key ? 20000 : 3000, 0x5a);
        if (!send(9, ts, v) || !send(8, ts + 20, Bytes(300, 0x21))) break;
        std::this_thread::sleep_until(begin + (n + 1) * 40ms);
      }
    });
  }
  ~encoder() {
    stop_ = true;
    thread_.join();
  }

 private:
  bool send(std::uint8_t type, std::uint32_t ts, const Bytes& body) {
    ClientBytes c;
    c.Tag(type, ts, body);
    return peer_.Send(c.Take());
  }
  relay::testing::Peer peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// destination accepts every publish and reads it away.
class destination {
 public:
  destination() {
    srv_ = std::make_unique<relay::IngestServer>(
        io_.get_executor(), "127.0.0.1:0",
        [](relay::PublishRequest req) -> asio::awaitable<void> {
          if (co_await req.Accept()) co_return;
          rtmp::Message m;
          while (!co_await req.Conn->ReadTag(m)) {
          }
        },
        relay::IngestOptions{5000ms, 64, [](const std::string&) {}, {}, {}});
    if (auto err = srv_->Listen()) std::fprintf(stderr, "destination: %s\n", err.Message().c_str());
    asio::co_spawn(io_, srv_->Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~destination() {
    srv_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string Server() const { return "rtmp://127.0.0.1:" + std::to_string(srv_->Port()) + "/dest"; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<relay::IngestServer> srv_;
  std::thread thread_;
};

struct timing {
  std::vector<double> us;
  void add(Clock::duration d) { us.push_back(::us(d)); }
  double mean() const {
    double s = 0;
    for (double v : us) s += v;
    return us.empty() ? 0 : s / static_cast<double>(us.size());
  }
  double pct(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto warm = smoke ? 500ms : 3s;
  const auto measure = smoke ? 500ms : 5s;
  constexpr int kRoutes = 8;

  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-snapshot-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  // The core logs every toggle; the figures go to standard output.
  const int savedErr = ::dup(2);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 2);

  destination dest;
  std::optional<config::StoreError> err;
  auto store = config::Store::Open(dir / "config.json", err);
  if (!store) return 1;
  store->Update([&](config::Config& c) -> std::optional<config::StoreError> {
    c.routes = std::vector<config::Route>{};
    for (int i = 0; i < kRoutes; ++i) {
      const std::string id = "r" + std::to_string(i);
      c.routes->push_back({id, "Route " + id, "custom", true, dest.Server(), true});
    }
    return std::nullopt;
  });
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  core::Options o;
  o.Store = store.get();
  o.IngestAddr = "127.0.0.1:0";
  o.Executor = io.get_executor();
  auto app = core::App::New(std::move(o));
  app->Start();
  {
    std::vector<std::unique_ptr<encoder>> encs;
    for (int i = 0; i < kRoutes; ++i) encs.push_back(std::make_unique<encoder>(app->Ingest().Port, "r" + std::to_string(i)));
    std::this_thread::sleep_for(warm);
    int streaming = 0;
    for (const auto& r : app->Snapshot().Routes) streaming += r.Source && r.Output ? 1 : 0;

    // Alone: one thread building snapshots.
    timing alone;
    for (auto end = Clock::now() + measure; Clock::now() < end;) {
      const auto t0 = Clock::now();
      const core::State st = app->Snapshot();
      alone.add(Clock::now() - t0);
    }

    // Contended: two snapshot threads, one toggling the delay, and a prober
    // that takes the application lock itself: its longest wait bounds the
    // longest hold by anyone else.
    std::atomic<bool> run{true};
    timing snaps, toggles, waits;
    std::mutex mu;
    auto loop = [&](timing& into, Clock::duration pause, auto fn) {
      timing mine;
      while (run) {
        const auto t0 = Clock::now();
        fn();
        mine.add(Clock::now() - t0);
        if (pause > 0ns) std::this_thread::sleep_for(pause);
      }
      std::lock_guard lk(mu);
      into.us.insert(into.us.end(), mine.us.begin(), mine.us.end());
    };
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i) load.emplace_back([&] { loop(snaps, 0ns, [&] { (void)app->Snapshot(); }); });
    load.emplace_back([&] { loop(toggles, 1ms, [&] { app->ToggleDelay(core::SourceUser); }); });
    load.emplace_back([&] { loop(waits, 0ns, [&] { std::lock_guard lk(core::testPeer::AppLock(*app)); }); });
    std::this_thread::sleep_for(measure);
    run = false;
    for (auto& t : load) t.join();

    ::dup2(savedErr, 2);
    std::printf("%d routes, %d streaming\n", kRoutes, streaming);
    std::printf("Snapshot alone:      mean %.1f us, p99 %.1f us, max %.1f us (%zu calls)\n", alone.mean(),
                alone.pct(0.99), alone.pct(1), alone.us.size());
    std::printf("Snapshot contended:  mean %.1f us, p99 %.1f us, max %.1f us (%zu calls)\n", snaps.mean(),
                snaps.pct(0.99), snaps.pct(1), snaps.us.size());
    std::printf("ToggleDelay (1 ms apart): mean %.1f us, max %.1f us (%zu calls; toggling hands the targets to every route under the lock)\n",
                toggles.mean(), toggles.pct(1), toggles.us.size());
    std::printf("application lock, longest wait of a prober: %.1f us (p99 %.1f us): the longest hold by Snapshot or ToggleDelay\n",
                waits.pct(1), waits.pct(0.99));
    ::dup2(devNull, 2);
  }
  app->Close();

  // The game automation's share: no routes, every game switched to a mode
  // and silent, so each snapshot asks for the game processes (a real scan
  // of the process list at most every 5 s, else the cache).
  auto gameSnapshots = [&](const char* mode) {
    store->Update([&](config::Config& c) -> std::optional<config::StoreError> {
      for (auto& r : *c.routes) r.enabled = false;
      c.automation.cs2.mode = c.automation.dota2.mode = c.automation.lol.mode = mode;
      return std::nullopt;
    });
    core::Options go;
    go.Store = store.get();
    go.IngestAddr = "127.0.0.1:0";
    go.Executor = io.get_executor();
    auto games = core::App::New(std::move(go));  // not started: no input, no poller
    timing t;
    for (auto end = Clock::now() + measure; Clock::now() < end;) {
      const auto t0 = Clock::now();
      (void)games->Snapshot();
      t.add(Clock::now() - t0);
    }
    games->Close();
    return t;
  };
  timing gamesOff = gameSnapshots("off");
  timing gamesAuto = gameSnapshots("auto");
  ::dup2(savedErr, 2);
  std::printf("Snapshot, no routes, games off:        mean %.1f us (%zu calls)\n", gamesOff.mean(), gamesOff.us.size());
  std::printf("Snapshot, no routes, 3 games in auto:  mean %.1f us, max %.1f us (%zu calls; process check cached 5 s)\n",
              gamesAuto.mean(), gamesAuto.pct(1), gamesAuto.us.size());
  ::dup2(devNull, 2);

  work.reset();
  for (auto& t : threads) t.join();
  ::dup2(savedErr, 2);
  std::filesystem::remove_all(dir);
  return 0;
}
