// Prints the chunk-stream decode rate (MB/s) of a 6 Mbit/s-like stream in
// 4096-byte chunks read 64 KiB at a time, the time per Classify, and the AMF
// decode rate and bytes allocated per input byte of an ordinary onMetaData
// and of the worst reference bomb of the tests (connect commands of 60 KB,
// metadata tags of 260 KiB and 1 MiB). --smoke runs a short pass only.
#include "media/analyzer.h"
#include "media/classify.h"
#include "rtmp/amf.h"
#include "rtmp/chunk.h"
#include "rtmp/testing/amf_bombs.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Every allocation is counted: all bytes handed out, and the most held at once.
std::size_t allocated = 0, live = 0, peak = 0;

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  std::size_t got = malloc_usable_size(p);
  allocated += got;
  live += got;
  if (live > peak) peak = live;
  return p;
}
void operator delete(void* p) noexcept {
  if (p) live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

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

// onMetaData as an encoder sends it: a dozen numbers and strings.
std::vector<std::uint8_t> ordinaryMetadata() {
  using rtmp::Value;
  Value m{rtmp::AMFType::EcmaArray};
  m.Props = {{"duration", Value::Num(0)},          {"width", Value::Num(1920)},
             {"height", Value::Num(1080)},         {"videodatarate", Value::Num(6000)},
             {"framerate", Value::Num(60)},        {"videocodecid", Value::Num(7)},
             {"audiodatarate", Value::Num(160)},   {"audiosamplerate", Value::Num(48000)},
             {"audiosamplesize", Value::Num(16)},  {"stereo", Value::Boolean(true)},
             {"audiocodecid", Value::Num(10)},     {"encoder", Value::Str("obs-output module (libobs version 30.1.2)")},
             {"filesize", Value::Num(0)}};
  std::vector<std::uint8_t> b;
  rtmp::EncodeAMF0(b, Value::Str("@setDataFrame"));
  rtmp::EncodeAMF0(b, Value::Str("onMetaData"));
  rtmp::EncodeAMF0(b, m);
  return b;
}

struct amfFigures {
  double mbPerSec;
  double allocPerByte;  // all bytes allocated per input byte
  double peakPerByte;   // the most held at once per input byte
};

// decodeAMF decodes `in` `rounds` times as its receiver does: a command
// through the decoder, a data tag (type 18) through the analyzer.
amfFigures decodeAMF(const std::vector<std::uint8_t>& in, bool tag, int rounds) {
  std::size_t before = allocated, base = live;
  peak = live;
  auto start = Clock::now();
  for (int r = 0; r < rounds; r++) {
    if (tag) {
      media::Analyzer an;
      an.Observe(18, in, media::Classify(18, in), 0, 1);
    } else {
      std::vector<rtmp::Value> out;
      rtmp::AMFDecoder(in.data(), in.size()).DecodeAll(out);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double n = static_cast<double>(in.size());
  return {n * rounds / secs / 1e6, static_cast<double>(allocated - before) / rounds / n,
          static_cast<double>(peak - base) / n};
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

  auto meta = ordinaryMetadata();
  auto f = decodeAMF(meta, false, smoke ? 2000 : 200000);
  std::printf("amf decode, ordinary onMetaData (%zu bytes): %.0f MB/s, %.1f bytes allocated per input byte\n",
              meta.size(), f.mbPerSec, f.allocPerByte);
  namespace b = rtmp::testing::bombs;
  struct bomb {
    const char* name;
    std::vector<std::uint8_t> whole;  // for a connect command
    std::vector<std::uint8_t> perProperty;  // for each property of a metadata tag
  };
  std::vector<bomb> bombs = {{"shared string", b::SharedString(60000), b::SharedString(3000)},
                             {"nested references", b::NestedRefs(30000), b::NestedRefs(2000)},
                             {"wide references", b::WideRefs(60000), b::WideRefs(3000)}};
  amfFigures worst{};
  std::string worstName;
  auto measure = [&](const std::string& name, const std::vector<std::uint8_t>& in, bool tag) {
    auto g = decodeAMF(in, tag, smoke ? 1 : 5);
    if (g.allocPerByte > worst.allocPerByte) {
      worst = g;
      worstName = name;
    }
  };
  for (const auto& bm : bombs) {
    measure(std::string("connect with ") + bm.name, b::Connect(bm.whole), false);
    for (std::size_t size : {std::size_t{260} << 10, std::size_t{1} << 20}) {
      measure("onMetaData of " + std::to_string(size >> 10) + " KiB with " + bm.name, b::Metadata(bm.perProperty, size), true);
    }
  }
  std::printf("amf decode, worst bomb (%s): %.0f MB/s, %.1f bytes allocated per input byte, %.1f held at most\n",
              worstName.c_str(), worst.mbPerSec, worst.allocPerByte, worst.peakPerByte);
  return 0;
}
