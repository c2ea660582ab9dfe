// Package entry is the process entry of the backend program zentudelay: its
// command line, its data folder, the memory tuning, and Run, which starts
// the settings, the log hub, the application core and the control API in a
// fixed order, waits for a signal, the end of the desktop app that started
// it or the end of the API server, and shuts down in a fixed order.
//
//   int main(int argc, char** argv) { entry::Run(argc, argv); }
//
// Exit codes: 0 after -version, -h or -help, a signal, the parent's end or
// an API server that ended without error; 1 when a start-up step fails; 2
// when the command line does not parse; 3 when the API server fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace entry {

enum ExitCode : int { ExitOK = 0, ExitStartup = 1, ExitUsage = 2, ExitAPI = 3 };

// BuildVersion is the version text when no -app-version is given.
inline constexpr std::string_view BuildVersion = "dev";

// Flags is the command line. A flag has one or two leading dashes; its
// value follows after "=" or as the next argument (a boolean takes one
// only after "=", alone it means true). Parsing stops at the first
// argument that is not a flag, or after "--".
struct Flags {
  std::string Data;  // the default data folder unless given
  std::string Web;
  std::int64_t ParentPID = 0;
  std::int64_t HTTPPort = 0;
  std::int64_t RTMPPort = 0;
  std::string AppVersion;
  bool Version = false;
};

struct Parsed {
  enum Outcome : std::uint8_t {
    Run,   // flags holds the command line
    Help,  // -h or -help: print the usage, exit 0
    Bad,   // print problem and the usage, exit 2
  } outcome = Run;
  Flags flags;
  std::string problem;
};

// Parse reads args (without the program name); defaultData is the data
// folder used when -data is not given.
Parsed Parse(const std::vector<std::string>& args, std::string defaultData);

// Usage lists every flag with its usage text.
std::string Usage(std::string_view defaultData);

// TuneMemory sets the allocator's thresholds so that freed memory goes
// back to the system early instead of staying cached in the heap.
void TuneMemory();

// MemorySample is the process's resident memory, the heap's bytes in live
// allocations and its free bytes not yet given back, in bytes.
struct MemorySample {
  std::int64_t rss = 0;
  std::int64_t inUse = 0;
  std::int64_t free = 0;
};
MemorySample SampleMemory();

// Reclaimer decides when to hand cached free heap memory back to the
// system: when it reaches a quarter of what is in use (at most every
// 10 s), and more often as the resident size nears the soft ceiling (every
// 2 s above 90 %, every second above it). The ceiling never makes an
// allocation fail.
class Reclaimer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Reclaimer(std::int64_t ceilingBytes) : ceiling_(ceilingBytes) {}
  // Due says whether to reclaim now, and counts it as done when it does.
  bool Due(MemorySample s, Clock::time_point now);

 private:
  std::int64_t ceiling_;
  bool reclaimed_ = false;
  Clock::time_point last_{};
};

// Run is the whole life of the program; it ends the process with the exit
// code (tasks still running are abandoned).
[[noreturn]] void Run(int argc, char** argv);

}  // namespace entry
