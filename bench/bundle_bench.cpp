// Prints what the file routes of the control API cost, through the whole
// path (guard, route table, the file pool, the answer written and read by
// a plain socket client):
// - the peak RSS of downloading a 16 MiB and a 512 MiB session log through
//   GET /api/v1/logs/{name} (--smoke: 1 and 8 MiB), which should not grow
//   with the file;
// - how long GET /api/v1/support-bundle takes and how much memory it needs,
//   for a log folder with a 5 MiB app.log and ten 1 MiB session logs
//   (--smoke: a tenth of that);
// - how long a stream deck's GET /api/v1/quick/toggle takes alone, and
//   while ten bundle downloads run at once.
#include "api/api.h"
#include "config/store.h"
#include "core/app.h"
#include "logs/logs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// writeLog fills path with bytes of log lines whose numbers vary, so that
// they compress about as well as real ones.
void writeLog(const fs::path& path, std::size_t bytes, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  char line[160];
  for (std::size_t written = 0; written < bytes;) {
    seed = seed * 1664525 + 1013904223;
    const int n = std::snprintf(line, sizeof line,
                                "2026/03/02 21:%02u:%02u.%06u [Publish:twitch] sent frame %u, %u bytes, %u kbps\n",
                                seed % 60, (seed >> 6) % 60, seed % 1000000, seed >> 8, (seed >> 4) % 90000,
                                5000 + (seed >> 20) % 3000);
    chunk.append(line, static_cast<std::size_t>(n));
    written += static_cast<std::size_t>(n);
    if (chunk.size() >= 65536) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk;
}

double rssMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double peakMB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

constexpr const char* token = "0123456789abcdef0123456789abcdef";

// fetch sends one GET on a fresh connection and reads to the end; the
// answer's size, or 0 when it was not a 200.
std::size_t fetch(std::uint16_t port, const char* target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string head;  // the status line; the rest is counted, not kept
  std::size_t size = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char b[65536];
      for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) {
        if (head.size() < 12) head.append(b, std::min<std::size_t>(12 - head.size(), static_cast<std::size_t>(n)));
        size += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  return head == "HTTP/1.1 200" ? size : 0;
}

// toggleMs times one quick toggle; a negative figure when it failed.
double toggleMs(std::uint16_t port) {
  static const std::string target = std::string("/api/v1/quick/toggle?token=") + token;
  const auto start = Clock::now();
  if (fetch(port, target.c_str()) == 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// quickToggles prints the toggle's answer time alone and while ten bundle
// downloads run at once.
bool quickToggles(std::uint16_t port, bool smoke) {
  // Each toggle logs a line to standard error; the figures would drown.
  std::fflush(stderr);
  const int savedErr = ::dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDERR_FILENO);
  const int rounds = smoke ? 5 : 50;
  std::vector<double> alone, busy;
  for (int i = 0; i < rounds; ++i) alone.push_back(toggleMs(port));
  std::atomic<int> running{10}, failed{0};
  std::vector<std::thread> bundles;
  for (int i = 0; i < 10; ++i) {
    bundles.emplace_back([&] {
      if (fetch(port, "/api/v1/support-bundle") == 0) ++failed;
      --running;
    });
  }
  while (running > 0) {
    const double t = toggleMs(port);
    if (running > 0) busy.push_back(t);
  }
  for (auto& t : bundles) t.join();
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(devNull);
  const auto bad = [](double t) { return t < 0; };
  if (failed > 0 || std::any_of(alone.begin(), alone.end(), bad) || std::any_of(busy.begin(), busy.end(), bad)) {
    std::fprintf(stderr, "bundle_bench: a toggle or a bundle failed\n");
    return false;
  }
  std::sort(alone.begin(), alone.end());
  std::sort(busy.begin(), busy.end());
  std::printf("quick toggle: %.2f ms median alone (%zu); while ten bundles download: ", alone[alone.size() / 2],
              alone.size());
  if (busy.empty()) {
    std::printf("none came in before they ended\n");
  } else {
    std::printf("%.2f ms median, %.2f ms max (%zu)\n", busy[busy.size() / 2], busy.back(), busy.size());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  std::string tmpl = (fs::temp_directory_path() / "zd-bundle-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("bundle_bench: mkdtemp");
    return EXIT_FAILURE;
  }
  const fs::path dir = tmpl;
  const std::size_t mib = smoke ? (1 << 20) / 10 : 1 << 20;
  fs::create_directories(dir / "logs");
  writeLog(dir / "logs" / "app.log", 5 * mib, 1);
  for (int i = 0; i < 10; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "session-20260302-2107%02d-twitch.log", i);
    writeLog(dir / "logs" / name, mib, 100 + i);
  }

  const std::size_t bigLog = smoke ? 8 << 20 : std::size_t{512} << 20;
  const std::size_t smallLog = smoke ? 1 << 20 : 16 << 20;
  writeLog(dir / "logs" / "session-20260302-200000-small.log", smallLog, 7);
  writeLog(dir / "logs" / "session-20260302-200000-big.log", bigLog, 8);

  int rc = EXIT_SUCCESS;
  {
    std::optional<config::StoreError> err;
    auto store = config::Store::Open(dir / "config.json", err);
    if (store) {
      err = store->Update([](config::Config& c) -> std::optional<config::StoreError> {
        c.api.token = token;
        return std::nullopt;
      });
    }
    std::error_code ec;
    auto hub = logs::Hub::Open(dir / "logs", ec);
    if (!store || err || !hub) {
      std::fprintf(stderr, "bundle_bench: %s\n", err ? err->message.c_str() : ec.message().c_str());
      fs::remove_all(dir);
      return EXIT_FAILURE;
    }
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    core::Options co;
    co.Store = store.get();
    co.Executor = io.get_executor();
    auto app = core::App::New(std::move(co));
    api::Options o;
    o.App = app;
    o.Store = store.get();
    o.Logs = hub;
    o.Executor = io.get_executor();
    auto srv = api::Server::New(std::move(o));
    if (auto lec = srv->Listen(0)) {
      std::fprintf(stderr, "bundle_bench: listen: %s\n", lec.message().c_str());
      rc = EXIT_FAILURE;
    } else {
      boost::asio::co_spawn(io, srv->Serve(), boost::asio::detached);
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
      const std::uint16_t port = srv->Port();
      const double idle = rssMB();

      // Log downloads first, while the peak is still the idle one.
      for (const auto& [name, bytes] : {std::pair{"small", smallLog}, std::pair{"big", bigLog}}) {
        const std::string target = std::string("/api/v1/logs/session-20260302-200000-") + name + ".log";
        const auto start = Clock::now();
        const std::size_t got = fetch(port, target.c_str());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (got < bytes) {
          std::fprintf(stderr, "bundle_bench: the download of %s failed\n", target.c_str());
          rc = EXIT_FAILURE;
          break;
        }
        std::printf("log download of %zu MiB: %.0f ms (%.0f MiB/s); RSS %.1f MB idle, peak %.1f MB (+%.1f MB)\n",
                    bytes >> 20, ms, static_cast<double>(bytes) / (1 << 20) / (ms / 1000), idle, peakMB(),
                    peakMB() - idle);
      }

      // The first bundle shows the memory one request needs; later ones
      // also show how the allocator keeps freed memory per thread.
      const double before = rssMB();
      std::vector<double> ms;
      std::size_t bytes = 0;
      double peak = 0;
      for (int run = 0; run < (smoke ? 1 : 5) && rc == EXIT_SUCCESS; ++run) {
        const auto start = Clock::now();
        bytes = fetch(port, "/api/v1/support-bundle");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (run == 0) peak = peakMB();
        if (bytes == 0) {
          std::fprintf(stderr, "bundle_bench: the bundle request failed\n");
          rc = EXIT_FAILURE;
        }
      }
      if (rc == EXIT_SUCCESS) {
        std::sort(ms.begin(), ms.end());
        std::printf("support bundle of %.1f MiB of logs: %.0f ms (median of %zu), %.2f MiB answer; "
                    "RSS %.1f MB before, peak %.1f MB (+%.1f MB) for the first\n",
                    15.0 * static_cast<double>(mib) / (1 << 20), ms[ms.size() / 2], ms.size(),
                    static_cast<double>(bytes) / (1 << 20), before, peak, peak - before);
      }
      if (rc == EXIT_SUCCESS && !quickToggles(port, smoke)) rc = EXIT_FAILURE;
      boost::asio::co_spawn(io, srv->Shutdown(std::chrono::seconds(1)), boost::asio::detached);
      app->Close();
      work.reset();
      for (auto& t : threads) t.join();
    }
    hub->Close();
  }
  fs::remove_all(dir);
  return rc;
}
