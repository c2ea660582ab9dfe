// What a flood of refused publishes does to the logs: one client publishes
// 10,000 times (--smoke: 200) in a row to a route that does not exist,
// under a 30,000-byte name, into a real App whose log hub has a session
// log open (as while a stream runs). Prints how much the session log and
// "app.log" grew and how fast the refusals went; then the same with a new
// name for every publish, which no repeat rule holds back, where the
// session log's own limit is what bounds it.
#include "core/app.h"
#include "logs/logs.h"
#include "publish.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using relay::testing::Peer;
using Clock = std::chrono::steady_clock;

// refused publishes app and says whether the input refused it.
bool refused(int port, const std::string& app) {
  Peer p(port);
  return publishCode(p, app, "rtmp://127.0.0.1/bench", "benchkey") == "NetStream.Publish.Failed";
}

std::uintmax_t sizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// flood refuses count publishes and prints what the logs grew by.
bool flood(int port, const fs::path& logDir, const std::string& sessionLog, int count, bool newNames) {
  const std::string name(30000, 'a');
  const std::uintmax_t session0 = sizeOf(logDir / sessionLog);
  const std::uintmax_t app0 = sizeOf(logDir / "app.log") + sizeOf(logDir / "app.previous.log");
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!refused(port, newNames ? std::to_string(i) + name : name)) {
      std::fprintf(stderr, "publish_refusals: publish %d was not refused\n", i);
      return false;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uintmax_t session = sizeOf(logDir / sessionLog) - session0;
  const std::uintmax_t app = sizeOf(logDir / "app.log") + sizeOf(logDir / "app.previous.log") - app0;
  std::printf("%d refused publishes of a 30000-byte name, %s: session log +%ju bytes (%.1f per refusal; "
              "limit %lld), app.log +%ju bytes; %.0f refusals/s\n",
              count, newNames ? "a new name each" : "the same name", session,
              static_cast<double>(session) / count, static_cast<long long>(logs::SessionLimit), app, count / secs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int count = smoke ? 200 : 10000;
  std::string tmpl = (fs::temp_directory_path() / "zd-refusals-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("publish_refusals: mkdtemp");
    return EXIT_FAILURE;
  }
  const fs::path dir = tmpl;
  bool ok = false;
  {
    std::optional<config::StoreError> err;
    auto store = config::Store::Open(dir / "config.json", err);
    std::error_code ec;
    auto hub = logs::Hub::Open(dir / "logs", ec);
    if (!store || !hub) {
      std::fprintf(stderr, "publish_refusals: %s\n", err ? err->message.c_str() : ec.message().c_str());
      fs::remove_all(dir, ec);
      return EXIT_FAILURE;
    }
    // Standard error would only slow the flood down: the files are measured.
    std::fflush(stderr);
    const int savedErr = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDERR_FILENO);
    logs::SetOutput(hub);
    auto session = hub->StartSession("twitch", "# route=twitch (bench)", logs::Clock::now(), ec);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    core::Options o;
    o.Store = store.get();
    o.Logs = hub;
    o.IngestAddr = "127.0.0.1:0";
    o.Executor = io.get_executor();
    auto app = core::App::New(std::move(o));
    app->Start();
    ok = session && app->Ingest().Listening;
    if (ok) ok = flood(app->Ingest().Port, dir / "logs", session->Name, count, false);
    if (ok) ok = flood(app->Ingest().Port, dir / "logs", session->Name, count, true);
    app->Close();
    app.reset();
    work.reset();
    for (auto& t : threads) t.join();
    session.reset();
    logs::SetOutput(nullptr);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    ::close(devNull);
    if (!ok) std::fprintf(stderr, "publish_refusals: the flood did not run\n");
    hub->Close();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
