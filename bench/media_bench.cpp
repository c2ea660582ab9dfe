// Prints the time per Analyzer::Observe over a 6 Mbit/s-like stream (30 fps
// video, AAC audio, a metadata tag) and per platform::Check of its
// snapshot. --smoke runs a short pass only.
#include "media/analyzer.h"
#include "platform/platform.h"
#include "rtmp/amf.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct tag {
  std::uint8_t type;
  std::uint32_t ts;
  std::vector<std::uint8_t> body;
  media::Info info;
};

std::vector<tag> stream(int seconds) {
  std::vector<tag> tags;
  std::vector<std::uint8_t> meta;
  rtmp::EncodeAMF0(meta, rtmp::Value::Str("onMetaData"));
  rtmp::EncodeAMF0(meta, rtmp::Value::Object({{"width", rtmp::Value::Num(1920)},
                                              {"height", rtmp::Value::Num(1080)},
                                              {"framerate", rtmp::Value::Num(30)},
                                              {"encoder", rtmp::Value::Str("obs-output module")}}));
  tags.push_back({18, 0, meta, {}});
  for (int f = 0; f < seconds * 30; f++) {
    bool key = f % 60 == 0;
    std::vector<std::uint8_t> v(key ? 150000 : 22000);
    v[0] = key ? 0x17 : 0x27;
    v[1] = 1;
    v[4] = 33;  // composition offset: B-frames
    tags.push_back({9, static_cast<std::uint32_t>(f * 1000 / 30), std::move(v), {}});
    for (int a = f * 47 / 30; a < (f + 1) * 47 / 30; a++) {
      std::vector<std::uint8_t> s(380);
      s[0] = 0xAF;
      s[1] = 1;
      tags.push_back({8, static_cast<std::uint32_t>(a * 1000 / 47), std::move(s), {}});
    }
  }
  for (auto& t : tags) t.info = media::Classify(t.type, t.body);
  return tags;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  auto tags = stream(smoke ? 2 : 60);
  int rounds = smoke ? 2 : 20;
  std::size_t observed = 0;
  media::Snapshot snap;
  auto start = Clock::now();
  for (int r = 0; r < rounds; r++) {
    media::Analyzer an;
    for (const auto& t : tags) {
      an.Observe(t.type, t.body, t.info, t.ts, 1'000'000'000 + std::int64_t{t.ts} * 1'000'000);
      observed++;
    }
    snap = an.Snapshot(1'000'000'000 + std::int64_t{tags.back().ts} * 1'000'000);
  }
  double observeNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / observed;

  const char* ids[] = {"twitch", "youtube", "kick", "tiktok", "facebook", "restream", "custom"};
  int checks = smoke ? 1000 : 200000;
  std::size_t found = 0;
  start = Clock::now();
  for (int i = 0; i < checks; i++) found += platform::Check(ids[i % 7], snap).size();
  double checkUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / checks;

  std::printf("observe: %.1f ns per tag (%zu tags)\n", observeNs, observed);
  std::printf("check: %.3f us per snapshot (%d checks, %zu issues)\n", checkUs, checks, found);
  return 0;
}
