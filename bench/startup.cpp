// Prints how long the zentudelay program takes from exec to its first
// answer of GET /api/v1/state (median of several starts over the same data
// folder, the first of which creates it), and its resident memory right
// after start and after a long idle (60 s; 1 s with --smoke).
#include "entry/testing/process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using entry::testing::Clock;
namespace fs = std::filesystem;

// rssMiB reads the resident size of a process.
double rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

struct Run {
  std::unique_ptr<entry::testing::Program> program;
  double ms = 0;
  int status = 0;
};

Run start(const fs::path& home) {
  const std::uint16_t http = entry::testing::FreePort(), rtmp = entry::testing::FreePort();
  Run r;
  const auto t0 = Clock::now();
  r.program = std::make_unique<entry::testing::Program>(entry::testing::Program::Options{
      {ZD_BINARY, "-http-port", std::to_string(http), "-rtmp-port", std::to_string(rtmp)},
      {{"HOME", home.string()}, {"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}},
      {},
      {},
      {}});
  if (auto a = entry::testing::WaitAnswer(http, "/api/v1/state", 10s)) {
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.status = a->status;
  }
  return r;
}

void stop(Run& r) {
  r.program->Signal(SIGTERM);
  r.program->Wait(5s);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  std::string tmpl = (fs::temp_directory_path() / "zd-startup-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  const int runs = smoke ? 2 : 9;
  std::vector<double> ms;
  int status = 0;
  for (int i = 0; i < runs; ++i) {
    Run r = start(home);
    stop(r);
    if (r.status == 0) {
      std::fprintf(stderr, "startup: the program did not answer\n");
      fs::remove_all(home);
      return 1;
    }
    ms.push_back(r.ms);
    status = r.status;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("exec to first answer of GET /api/v1/state (status %d): median %.1f ms, min %.1f ms, max %.1f ms (%d starts)\n",
              status, ms[ms.size() / 2], ms.front(), ms.back(), runs);

  Run r = start(home);
  const double atStart = rssMiB(r.program->Pid());
  const auto idle = smoke ? 1s : 60s;
  std::this_thread::sleep_for(idle);
  const double afterIdle = rssMiB(r.program->Pid());
  stop(r);
  std::printf("resident memory: %.1f MiB after start, %.1f MiB after %lld s idle\n", atStart, afterIdle,
              static_cast<long long>(idle.count()));
  fs::remove_all(home);
  return 0;
}
