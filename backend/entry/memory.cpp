// Memory tuning for glibc's allocator. Nothing here limits allocations:
// the ceiling only makes reclamation more eager.
#include "entry/entry.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace entry {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1024 * 1024;
// Below this much free heap a reclamation gives back too little to matter.
constexpr std::int64_t MinFree = 16 * MiB;

}  // namespace

void TuneMemory() {
  // A fixed mmap threshold stops glibc from raising it (up to 32 MiB) after
  // large frees, so big blocks keep going straight back to the system;
  // fixing it also fixes the trim threshold, set here to 1 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(MiB));
}

MemorySample SampleMemory() {
  MemorySample s;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) == 2) s.rss = static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
    std::fclose(f);
  }
  const struct mallinfo2 mi = ::mallinfo2();
  s.inUse = static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
  s.free = static_cast<std::int64_t>(mi.fordblks);
  return s;
}

bool Reclaimer::Due(MemorySample s, Clock::time_point now) {
  Clock::duration every;
  if (ceiling_ > 0 && s.rss >= ceiling_) {
    every = 1s;
  } else if (ceiling_ > 0 && s.rss >= ceiling_ / 10 * 9) {
    every = 2s;
  } else if (s.free >= std::max(s.inUse / 4, MinFree)) {
    every = 10s;
  } else {
    return false;
  }
  if (s.free < MiB || (reclaimed_ && now - last_ < every)) return false;
  reclaimed_ = true;
  last_ = now;
  return true;
}

}  // namespace entry
