// Prints requests per second and the median and 99th-percentile latency of
// a small JSON GET through the whole control API path (guard, route table,
// JSON answer) with 1 and with 32 kept-alive connections; then the same
// for the legacy status GET /api/status and the stream-deck address
// GET /api/v1/quick/toggle (token check, delay switch on the blocking pool,
// its log line, a fresh State) on the real route table over a core. The
// clients are plain blocking sockets, one thread each.
#include "api/api.h"
#include "config/store.h"
#include "core/app.h"
#include "loopback.h"
#include "logs/logs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* token = "0123456789abcdef0123456789abcdef";

// runClient sends count GETs of req on one connection and records each
// latency in microseconds; false when the connection fails.
bool runClient(std::uint16_t port, std::string_view req, int count, std::vector<double>& lat) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  std::string buf;
  char b[4096];
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const auto start = Clock::now();
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
    // One answer: header, then Content-Length bytes.
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buf.find("Content-Length: ");
        std::size_t len = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
        if (buf.size() >= end + 4 + len) {
          ok = buf.compare(0, 12, "HTTP/1.1 200") == 0;
          buf.erase(0, end + 4 + len);
          break;
        }
      }
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      buf.append(b, static_cast<std::size_t>(n));
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  return ok && static_cast<int>(lat.size()) == count;
}

bool measure(std::uint16_t port, int conns, int perConn, const char* label = "small JSON GET",
             const std::string& target = "/api/v1/state") {
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::vector<double>> lats(conns);
  std::vector<char> oks(conns, 0);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&, i] { oks[i] = runClient(port, req, perConn, lats[i]); });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : lats) all.insert(all.end(), l.begin(), l.end());
  if (all.empty() || std::count(oks.begin(), oks.end(), 0) > 0) {
    std::fprintf(stderr, "http_bench: a client failed\n");
    return false;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  std::printf("%-20s %2d keep-alive connection%s: %8.0f requests/s, p50 %7.1f us, p99 %7.1f us (%zu requests)\n",
              label, conns, conns == 1 ? " " : "s", all.size() / secs, pct(0.50), pct(0.99), all.size());
  return true;
}

boost::asio::awaitable<void> state(const api::Request&, api::Response& w) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["delay"] = {{"enabled", true}, {"seconds", 120}};
  v["routes"] = nlohmann::ordered_json::array({{{"id", "twitch"}, {"state", "live"}}});
  api::writeJSON(w, 200, v);
  co_return;
}

// measureRoutes runs the legacy status and the quick toggle on the control
// API's own route table over a core that is not started (no stream). The
// core logs each toggle: the lines go to a log hub in dir and standard
// error is muted meanwhile.
bool measureRoutes(config::Store& store, const std::filesystem::path& dir, bool smoke) {
  auto err = store.Update([](config::Config& c) -> std::optional<config::StoreError> {
    c.api.token = token;
    return std::nullopt;
  });
  if (err) {
    std::fprintf(stderr, "http_bench: %s\n", err->message.c_str());
    return false;
  }
  std::error_code ec;
  auto hub = logs::Hub::Open(dir / "logs", ec);
  if (!hub) {
    std::fprintf(stderr, "http_bench: logs: %s\n", ec.message().c_str());
    return false;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  core::Options co;
  co.Store = &store;
  co.Logs = hub;
  co.Executor = io.get_executor();
  auto app = core::App::New(std::move(co));
  api::Options o;
  o.App = app;
  o.Store = &store;
  o.Logs = hub;
  o.Executor = io.get_executor();
  auto srv = api::Server::New(std::move(o));
  if (auto lec = srv->Listen(0)) {
    std::fprintf(stderr, "http_bench: listen: %s\n", lec.message().c_str());
    return false;
  }
  boost::asio::co_spawn(io, srv->Serve(), boost::asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  logs::SetOutput(hub);
  std::fflush(stderr);
  const int savedErr = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  const std::string quick = std::string("/api/v1/quick/toggle?token=") + token;
  bool ok = true;
  for (int conns : {1, 32}) {
    const int n = conns == 1 ? (smoke ? 200 : 20000) : (smoke ? 20 : 2000);
    ok = ok && measure(srv->Port(), conns, n, "GET /api/status", "/api/status") &&
         measure(srv->Port(), conns, n, "GET quick/toggle", quick);
  }
  std::fflush(stderr);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  logs::SetOutput(nullptr);
  boost::asio::co_spawn(io, srv->Shutdown(std::chrono::seconds(1)), boost::asio::detached);
  app->Close();
  work.reset();
  for (auto& t : threads) t.join();
  hub->Close();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-http-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("http_bench: mkdtemp");
    return EXIT_FAILURE;
  }
  const std::filesystem::path dir = tmpl;
  int rc = EXIT_SUCCESS;
  {
    std::optional<config::StoreError> err;
    auto store = config::Store::Open(dir / "config.json", err);
    if (!store) {
      std::fprintf(stderr, "http_bench: %s\n", err->message.c_str());
      std::filesystem::remove_all(dir);
      return EXIT_FAILURE;
    }
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    api::Options o;
    o.Store = store.get();
    o.Executor = io.get_executor();
    api::Router r;
    r.Add("GET", "/api/v1/state", state);
    auto srv = api::Server::New(std::move(o), std::move(r));
    if (auto ec = srv->Listen(0)) {
      std::fprintf(stderr, "http_bench: listen: %s\n", ec.message().c_str());
      rc = EXIT_FAILURE;
    } else {
      boost::asio::co_spawn(io, srv->Serve(), boost::asio::detached);
      const unsigned n = 4;
      std::vector<std::thread> threads;
      for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
      std::printf("server on %u threads\n", n);
      if (!measure(srv->Port(), 1, smoke ? 200 : 20000) || !measure(srv->Port(), 32, smoke ? 20 : 2000))
        rc = EXIT_FAILURE;
      boost::asio::co_spawn(io, srv->Shutdown(std::chrono::seconds(1)), boost::asio::detached);
      work.reset();
      for (auto& t : threads) t.join();
    }
    if (rc == EXIT_SUCCESS && !measureRoutes(*store, dir, smoke)) rc = EXIT_FAILURE;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
