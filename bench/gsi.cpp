// Game-state posts: the CPU time of Parse on a CS2 "live" payload as the
// game sends it, posts per second with their latency through the whole
// endpoint (guard, route table, token check, parse, hand-over to the core
// on the blocking pool) on one kept-alive connection, as a game posts, and
// the automation's turn-around: from a post that changes the phase to the
// game_action event it causes on the live socket. Prints its figures;
// --smoke is short.
#include "api/api.h"
#include "api/live_client.h"
#include "config/store.h"
#include "core/app.h"
#include "loopback.h"
#include "gsi/gsi.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* Token = "fixture-token-7Hq2";  // the fixture's own

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool parse(const std::string& body, int count) {
  gsi::Update u;
  if (gsi::Parse(body, Token, u) || u.Phase != gsi::PhaseLive) {
    std::fprintf(stderr, "gsi_bench: the fixture does not parse\n");
    return false;
  }
  const auto start = Clock::now();
  long sink = 0;
  for (int i = 0; i < count; ++i) {
    gsi::Parse(body, Token, u);
    sink += u.Round;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
  std::printf("Parse, CS2 live payload of %zu bytes: %.2f us per post (%d posts, check %ld)\n", body.size(), us, count,
              sink / count);
  return true;
}

// post sends count posts on one connection and records each latency in
// microseconds.
bool post(std::uint16_t port, const std::string& body, int count, std::vector<double>& lat) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  // The header a game's HTTP client sends.
  const std::string req = "POST /api/v1/gsi/cs2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUser-Agent: Valve/Steam HTTP Client 1.0 (730)\r\nContent-Type: application/json\r\n"
                          "Accept: text/html,*/*;q=0.9\r\nAccept-Encoding: gzip,identity,*;q=0\r\n"
                          "Accept-Charset: ISO-8859-1,utf-8,*;q=0.7\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buf;
  char b[4096];
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const auto start = Clock::now();
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
    for (;;) {  // one empty answer: its header only
      const auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        ok = buf.compare(0, 12, "HTTP/1.1 200") == 0;
        buf.erase(0, end + 4);
        break;
      }
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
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

// actions alternates "gameover" and "live" posts, each on a connection of
// its own, and records in microseconds how long each takes from its send to
// the game_action event on the live socket.
bool actions(std::uint16_t port, const std::string& over, const std::string& live, int count, std::vector<double>& lat) {
  api::testing::LiveClient ws(port);
  if (ws.handshake() != 101) return false;
  // The socket gets events once its first state went out: an event of a
  // post sent before that would not reach it.
  for (;;) {
    auto m = ws.next(std::chrono::seconds(10));
    if (!m) return false;
    if (m->payload.starts_with("{\"type\":\"state\"")) break;
  }
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    std::vector<double> one;
    if (!post(port, i % 2 ? live : over, 1, one)) return false;
    for (;;) {
      auto m = ws.next(std::chrono::seconds(10));
      if (!m) return false;
      if (m->payload.find("\"game_action\"") != std::string::npos) break;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return true;
}

bool endpoint(const std::filesystem::path& dir, const std::string& body, const std::string& over, int count) {
  std::optional<config::StoreError> err;
  auto store = config::Store::Open(dir / "config.json", err);
  if (!store) {
    std::fprintf(stderr, "gsi_bench: %s\n", err->message.c_str());
    return false;
  }
  // Automatic mode without a grace: every phase change acts at once.
  err = store->Update([](config::Config& c) -> std::optional<config::StoreError> {
    c.automation.cs2.token = Token;
    c.automation.cs2.mode = "auto";
    c.automation.cs2.offGraceSeconds = 0;
    return std::nullopt;
  });
  if (err) {
    std::fprintf(stderr, "gsi_bench: %s\n", err->message.c_str());
    return false;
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
  auto srv = api::Server::New(std::move(o));
  if (auto ec = srv->Listen(0)) {
    std::fprintf(stderr, "gsi_bench: listen: %s\n", ec.message().c_str());
    return false;
  }
  asio::co_spawn(io, srv->Serve(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::vector<double> lat;
  const auto start = Clock::now();
  const bool ok = post(srv->Port(), body, count, lat);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> turns;
  const bool acted = ok && actions(srv->Port(), over, body, count / 100 + 20, turns);
  const bool shown = core::ToJson(app->Snapshot())["automation"]["cs2"]["game"]["map"] == "de_dust2";
  asio::co_spawn(io, srv->Shutdown(std::chrono::seconds(1)), asio::use_future).wait();
  app->Close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (!ok || !shown || !acted) {
    std::fprintf(stderr, "gsi_bench: a post or its event failed\n");
    return false;
  }
  auto pct = [](std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
  };
  std::printf("POST /api/v1/gsi/cs2, one keep-alive connection, server on 2 threads: %.0f posts/s, p50 %.1f us, "
              "p99 %.1f us (%zu posts)\n",
              lat.size() / secs, pct(lat, 0.50), pct(lat, 0.99), lat.size());
  std::printf("automation, a phase change posted to its game_action event on the live socket: p50 %.1f us, "
              "p99 %.1f us, max %.1f us (%zu changes)\n",
              pct(turns, 0.50), pct(turns, 0.99), *std::max_element(turns.begin(), turns.end()), turns.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const std::string body = readFile(std::filesystem::path(ZD_GSI_TESTDATA) / "cs2-live-own.json");
  const std::string over = readFile(std::filesystem::path(ZD_GSI_TESTDATA) / "cs2-gameover.json");
  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-gsi-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("gsi_bench: mkdtemp");
    return EXIT_FAILURE;
  }
  const std::filesystem::path dir = tmpl;
  const bool ok = parse(body, smoke ? 200 : 100000) && endpoint(dir, body, over, smoke ? 200 : 20000);
  std::filesystem::remove_all(dir);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
