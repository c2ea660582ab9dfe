// Prints how many lines per second pass through the log hub's Write with 0
// and 3 registered secrets and 0 and 2 open session logs, and with the
// secrets of 100,000 publishes with distinct keys. Standard error is
// sent to /dev/null while it measures, so the figure is the hub's own cost
// plus the writes to "app.log" and the session logs.
#include "logs/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int lines = smoke ? 2000 : 300000;

  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-logs-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("logs_bench: mkdtemp");
    return EXIT_FAILURE;
  }
  const std::filesystem::path root = tmpl;
  const int savedErr = dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string line =
      logs::FormatLine(logs::Clock::now(), "[Publisher] twitch: frame sent, queue 12 of 600, bitrate 6000 kbit/s");

  for (int secrets : {0, 3, 100000}) {
    for (int sessions : {0, 2}) {
      std::error_code ec;
      std::filesystem::remove_all(root / "logs", ec);
      auto hub = logs::Hub::Open(root / "logs", ec);
      if (!hub) {
        std::fprintf(stderr, "logs_bench: open: %s\n", ec.message().c_str());
        return EXIT_FAILURE;
      }
      for (int i = 0; i < secrets; ++i) hub->AddSecret("live_" + std::to_string(i) + "_0123456789abcdef");
      std::vector<std::unique_ptr<logs::Session>> open;
      for (int i = 0; i < sessions; ++i) {
        open.push_back(hub->StartSession("route" + std::to_string(i), "# bench", logs::Clock::now(), ec));
      }
      dup2(devNull, STDERR_FILENO);
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < lines; ++i) hub->Write(line);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      dup2(savedErr, STDERR_FILENO);
      open.clear();
      hub->Close();
      std::printf("logs Write (%zu-byte line), %d secrets, %d sessions: %.0f lines/s (%d lines)\n", line.size(),
                  secrets, sessions, lines / secs, lines);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return EXIT_SUCCESS;
}
