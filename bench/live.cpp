// The live socket under a busy delay switch: with 1, 20 and 100 connected
// clients while the delay toggles every 50 ms, the server's CPU time per
// second (the process's, less the clients' reading thread) and the state
// messages per second. Prints its figures; --smoke is short.
#include "api/live.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/live_client.h"
#include "config/store.h"
#include "core/app.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct figures {
  double cpuMsPerSecond = 0;
  double statesPerSecond = 0;  // all clients together
  int connected = 0;
};

figures run(std::shared_ptr<core::App> app, std::uint16_t port, int clients, std::chrono::milliseconds span) {
  std::vector<std::unique_ptr<api::testing::LiveClient>> cs;
  figures f;
  for (int i = 0; i < clients; i++) {
    auto c = std::make_unique<api::testing::LiveClient>(port);
    if (c->handshake() == 101 && c->next()) ++f.connected;
    cs.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (auto next = Clock::now(); !stop; next += 50ms) {
      app->ToggleDelay(core::SourceHotkey);
      std::this_thread::sleep_until(next + 50ms);
    }
  });
  long states = 0;
  double readerCPU = 0;
  const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::thread reader([&] {
    const double own0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::vector<pollfd> fds;
    for (auto& c : cs) fds.push_back({c->fd(), POLLIN, 0});
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        while (auto m = cs[i]->next(0ms))
          if (m->payload.rfind("{\"type\":\"state\"", 0) == 0) ++states;
      }
    }
    readerCPU = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - own0;
  });
  reader.join();
  const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - readerCPU;
  stop = true;
  toggler.join();
  const double secs = std::chrono::duration<double>(span).count();
  f.cpuMsPerSecond = cpu * 1000 / secs;
  f.statesPerSecond = static_cast<double>(states) / secs;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const auto span = smoke ? 300ms : 5000ms;

  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-live-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  // The core logs every toggle; the figures go to standard output.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, 2);
  int code = 0;
  {
    std::optional<config::StoreError> err;
    auto store = config::Store::Open(dir / "config.json", err);
    if (!store) {
      std::fprintf(stderr, "store: %s\n", err->message.c_str());
      return 1;
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    core::Options co;
    co.Store = store.get();
    co.IngestAddr = "127.0.0.1:0";
    co.Executor = io.get_executor();
    auto app = core::App::New(std::move(co));
    api::Options o;
    o.App = app;
    o.Store = store.get();
    o.Executor = io.get_executor();
    api::Router r;
    r.Add("GET", "/api/v1/live", api::liveHandler(app));
    auto srv = api::Server::New(std::move(o), std::move(r));
    if (auto ec = srv->Listen(0)) {
      std::fprintf(stderr, "listen: %s\n", ec.message().c_str());
      return 1;
    }
    asio::co_spawn(io, srv->Serve(), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) threads.emplace_back([&] { io.run(); });

    std::printf("live socket, delay toggled every 50 ms, %.1f s per row\n",
                std::chrono::duration<double>(span).count());
    for (int n : {1, 20, 100}) {
      const figures f = run(app, srv->Port(), n, span);
      std::printf("sockets %3d (connected %3d): server CPU %7.2f ms/s, states %7.1f/s (%5.2f/s per socket)\n", n,
                  f.connected, f.cpuMsPerSecond, f.statesPerSecond, f.statesPerSecond / n);
      if (f.connected != n) code = 1;
    }
    asio::co_spawn(io, srv->Shutdown(0ms), asio::use_future).wait();
    app->Close();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::filesystem::remove_all(dir);
  return code;
}
