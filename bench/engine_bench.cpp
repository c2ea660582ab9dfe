// Throughput and memory of the delay buffer and reader for a 6 Mbit/s-like
// stream. Prints its figures; --smoke runs a tiny version.
#include "engine/reader.h"
#include "engine/testing/stream.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace engine;
using namespace std::chrono_literals;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// residentBytes reads the resident set size of this process.
std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

std::vector<Frame> frames(const std::vector<testing::PatternTag>& tags) {
  std::vector<Frame> out;
  out.reserve(tags.size());
  for (const auto& t : tags) {
    out.push_back(Frame{.Type = static_cast<std::uint8_t>((t.flags & FlagVideo) ? 9 : 8),
                        .Flags = t.flags,
                        .Time = static_cast<std::uint32_t>(t.atMs),
                        .Recv = testing::Ms(t.atMs),
                        .Data = common::MakeBody(std::vector<std::uint8_t>(t.size, 0x5a))});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const std::int64_t streamSeconds = smoke ? 5 : 600;
  const int rounds = smoke ? 1 : 20;

  // Throughput: frames pushed at their receive time and released by a reader
  // at a 10 s delay, with the buffer trimming behind it. Bodies are made once.
  const auto tags = testing::Pattern(smoke ? 5 : 60);
  const auto fs = frames(tags);
  std::int64_t bodyBytes = 0;
  for (const auto& f : fs) bodyBytes += static_cast<std::int64_t>(f.Data->size());
  std::chrono::steady_clock::duration pushTime{}, nextTime{};
  std::int64_t released = 0, nexts = 0;
  for (int r = 0; r < rounds; ++r) {
    auto b = NewBuffer(10s, 0);
    Reader reader(b, 10s);
    for (const auto& f : fs) {
      auto t0 = std::chrono::steady_clock::now();
      b->Push(f);
      auto t1 = std::chrono::steady_clock::now();
      for (;;) {
        ++nexts;
        Step s = reader.Next(f.Recv);
        if (!s.OK) break;
        ++released;
      }
      auto t2 = std::chrono::steady_clock::now();
      pushTime += t1 - t0;
      nextTime += t2 - t1;
    }
  }
  const double total = seconds(pushTime + nextTime);
  std::printf("buffer+reader throughput: %.0f MB/s of tag bodies (%zu tags, %d rounds)\n",
              static_cast<double>(bodyBytes) * rounds / total / 1e6, fs.size(), rounds);
  std::printf("push: %.0f ns per frame\n", seconds(pushTime) * 1e9 / static_cast<double>(fs.size() * rounds));
  std::printf("next: %.0f ns per call (%lld calls, %lld frames released)\n",
              seconds(nextTime) * 1e9 / static_cast<double>(nexts), static_cast<long long>(nexts),
              static_cast<long long>(released));

  // Memory: the stream kept in full for its whole length.
  const auto longTags = testing::Pattern(streamSeconds);
  const std::int64_t before = residentBytes();
  {
    auto b = NewBuffer(std::chrono::seconds(streamSeconds + 10), 0);
    std::int64_t stored = 0;
    {
      auto all = frames(longTags);
      for (auto& f : all) {
        stored += static_cast<std::int64_t>(f.Data->size());
        b->Push(std::move(f));
      }
    }
    const std::int64_t grown = residentBytes() - before;
    std::printf("%lld s stored: %.1f MiB resident for %.1f MiB of bodies in %zu frames, overhead %.2f %%\n",
                static_cast<long long>(streamSeconds), static_cast<double>(grown) / (1 << 20),
                static_cast<double>(stored) / (1 << 20), longTags.size(),
                100.0 * static_cast<double>(grown - stored) / static_cast<double>(stored));
  }
  return 0;
}
