// Prints the chunk-stream decode rate (MB/s) of a 6 Mbit/s-like stream in
// 4096-byte chunks read 64 KiB at a time, and the time per Classify.
// --smoke runs a short pass only.
#include "media/classify.h"
#include "rtmp/chunk.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Tag {
  std::uint8_t type;
  std::uint32_t ts;
  std::vector<std::uint8_t> body;
};

// stream makes `seconds` of 30 fps video (150 KB keyframes every 2 s, 22 KB
// otherwise: about 6 Mbit/s) and AAC audio (47 frames/s of 380 bytes).
std::vector<Tag> stream(int seconds) {
  std::mt19937 rng(1);
  std::vector<Tag> tags;
  for (int f = 0; f < seconds * 30; f++) {
    bool key = f % 60 == 0;
    std::vector<std::uint8_t> v(key ? 150000 : 18000 + rng() % 8000);
    v[0] = key ? 0x17 : 0x27;
    v[1] = 1;
    tags.push_back({9, static_cast<std::uint32_t>(f * 1000 / 30), std::move(v)});
    for (int a = f * 47 / 30; a < (f + 1) * 47 / 30; a++) {
      std::vector<std::uint8_t> s(380);
      s[0] = 0xAF;
      s[1] = 1;
      tags.push_back({8, static_cast<std::uint32_t>(a * 1000 / 47), std::move(s)});
    }
  }
  return tags;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  auto tags = stream(smoke ? 2 : 10);
  rtmp::ChunkWriter w;
  w.SetChunkSize(4096);
  std::vector<std::uint8_t> wire;
  wire.push_back(0x02);  // Set Chunk Size 4096 first, as an encoder does
  wire.insert(wire.end(), {0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x10, 0});
  for (const auto& t : tags) w.Write(wire, t.type == 9 ? 6 : 4, t.type, t.ts, 1, t.body);

  int rounds = smoke ? 3 : 40;
  std::size_t messages = 0;
  auto start = Clock::now();
  for (int r = 0; r < rounds; r++) {
    rtmp::ChunkReader rd;
    std::vector<std::uint8_t> buf(64 << 10);
    std::size_t have = 0;
    boost::system::error_code ec;
    for (std::size_t pos = 0; pos < wire.size() || have > 0;) {
      std::size_t take = std::min(buf.size() - have, wire.size() - pos);
      std::memcpy(buf.data() + have, wire.data() + pos, take);  // the socket read
      pos += take;
      have += take;
      std::size_t used = 0;
      rtmp::Message m;
      while (rd.Next(buf.data(), have, used, m, ec)) messages++;
      if (ec) {
        std::fprintf(stderr, "decode failed: %s\n", ec.message().c_str());
        return 1;
      }
      std::memmove(buf.data(), buf.data() + used, have - used);
      have -= used;
      if (take == 0 && used == 0) break;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("chunk decode: %.0f MB/s (%zu messages, %.1f MB per round, %d rounds)\n",
              static_cast<double>(wire.size()) * rounds / secs / 1e6, messages, wire.size() / 1e6, rounds);

  std::size_t n = smoke ? 200000 : 5000000;
  std::uint64_t sink = 0;
  start = Clock::now();
  for (std::size_t i = 0; i < n; i++) {
    const auto& t = tags[i % tags.size()];
    auto in = media::Classify(t.type, t.body);
    sink += static_cast<std::uint64_t>(in.BodyOffset) + in.Keyframe;
  }
  secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("classify: %.1f ns per tag (checksum %llu)\n", secs * 1e9 / static_cast<double>(n),
              static_cast<unsigned long long>(sink));
  return 0;
}
