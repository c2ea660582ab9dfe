// Time and heap of clip::Save for a 60 s clip of a 6 Mbit/s stream held in
// a delay buffer, beside ffmpeg remuxing the same stream from FLV to MP4
// with -c copy. Prints both, their ratio and the heap bytes Save allocates
// per clip byte. --smoke clips 2 s once.
#include "clip/clip.h"
#include "clip/mp4.h"
#include "clip/testing/tags.h"
#include "engine/testing/stream.h"
#include "rtmp/testing/flv.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <new>

namespace {

std::atomic<std::int64_t> heapBytes{0};

}  // namespace

// Every allocation of the program is counted. gcc takes free() on what
// this operator new returned for a mismatch; it is the malloc it made.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  heapBytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n) {
  if (void* p = operator new(n, std::nothrow)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using clip::testing::Bytes;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// nalus is one length-prefixed NAL unit filling size bytes.
Bytes nalus(std::size_t size, bool key) {
  Bytes b(std::max<std::size_t>(size, 5), 0x5A);
  const auto len = static_cast<std::uint32_t>(b.size() - 4);
  b[0] = static_cast<std::uint8_t>(len >> 24);
  b[1] = static_cast<std::uint8_t>(len >> 16);
  b[2] = static_cast<std::uint8_t>(len >> 8);
  b[3] = static_cast<std::uint8_t>(len);
  b[4] = key ? 0x65 : 0x41;
  return b;
}

// fill pushes the stream pattern into buf as tags an encoder would send.
void fill(engine::Buffer& buf, std::int64_t seconds) {
  using namespace engine;
  int n = 0;
  for (const auto& t : testing::Pattern(seconds)) {
    const auto at = static_cast<std::uint32_t>(t.atMs);
    Bytes body;
    if (t.flags == (FlagVideo | FlagHeader)) {
      body = clip::testing::H264Header(clip::testing::AVCRecord(1920, 1080));
    } else if (t.flags == (FlagAudio | FlagHeader)) {
      body = clip::testing::AACHeader(clip::testing::ASC(3, 2));
    } else if (t.flags & FlagVideo) {
      body =
          clip::testing::H264Frame(t.flags & FlagKeyframe, (n++ % 3) * 33, nalus(t.size - 5, t.flags & FlagKeyframe));
    } else {
      body = clip::testing::AACFrame(Bytes(t.size - 2, 0x21));
    }
    buf.Push(clip::testing::Frame(static_cast<std::uint8_t>((t.flags & FlagVideo) ? 9 : 8), at, std::move(body),
                                  t.flags & (FlagKeyframe | FlagHeader)));
  }
}

// writeFLV writes the buffer's frames as an FLV file.
void writeFLV(const fs::path& path, const std::vector<engine::Frame>& headers,
              const std::vector<engine::Frame>& frames) {
  std::ofstream f(path, std::ios::binary);
  const char head[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  f.write(head, sizeof head);
  auto tag = [&](const engine::Frame& fr) {
    const auto size = static_cast<std::uint32_t>(fr.Data->size());
    const std::uint8_t h[11] = {fr.Type,
                                static_cast<std::uint8_t>(size >> 16),
                                static_cast<std::uint8_t>(size >> 8),
                                static_cast<std::uint8_t>(size),
                                static_cast<std::uint8_t>(fr.Time >> 16),
                                static_cast<std::uint8_t>(fr.Time >> 8),
                                static_cast<std::uint8_t>(fr.Time),
                                static_cast<std::uint8_t>(fr.Time >> 24),
                                0,
                                0,
                                0};
    const std::uint32_t prev = size + 11;
    const std::uint8_t p[4] = {static_cast<std::uint8_t>(prev >> 24), static_cast<std::uint8_t>(prev >> 16),
                               static_cast<std::uint8_t>(prev >> 8), static_cast<std::uint8_t>(prev)};
    f.write(reinterpret_cast<const char*>(h), sizeof h);
    f.write(reinterpret_cast<const char*>(fr.Data->data()), size);
    f.write(reinterpret_cast<const char*>(p), sizeof p);
  };
  for (const auto& fr : headers) tag(fr);
  for (const auto& fr : frames) tag(fr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const std::int64_t seconds = smoke ? 2 : 60;
  const int rounds = smoke ? 1 : 7;
  const fs::path dir = rtmp::testing::TempDir();
  if (dir.empty()) return 1;

  engine::Buffer buf(std::chrono::hours(1), 0);
  fill(buf, seconds);
  const auto headers = buf.Headers();
  const auto frames = buf.Since(0);

  std::vector<double> saveMs;
  clip::Info info;
  std::int64_t heap = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::int64_t before = heapBytes.load();
    const auto t0 = Clock::now();
    clip::Error err = clip::Save(dir / "clip.mp4", headers, frames, info);
    saveMs.push_back(ms(Clock::now() - t0));
    heap = heapBytes.load() - before;
    if (err) {
      std::fprintf(stderr, "save: %s\n", err.Message().c_str());
      fs::remove_all(dir);
      return 1;
    }
  }

  // Where the time goes: the in-memory part, then the same bytes written
  // and flushed without it.
  std::vector<double> memMs, writeMs, syncMs;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    clip::built built;
    clip::image img;
    if (clip::build(headers, frames, built) || clip::assemble(built.tracks, img)) return 1;
    const auto t1 = Clock::now();
    const std::string name = (dir / "plain.mp4").string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || clip::writeImage(fd, img, name)) return 1;
    const auto t2 = Clock::now();
    ::fsync(fd);
    ::close(fd);
    memMs.push_back(ms(t1 - t0));
    writeMs.push_back(ms(t2 - t1));
    syncMs.push_back(ms(Clock::now() - t2));
  }

  writeFLV(dir / "source.flv", headers, frames);
  std::vector<double> ffmpegMs;
  for (int r = 0; r < (smoke ? 1 : 3); ++r) {
    const auto t0 = Clock::now();
    auto res = rtmp::testing::Run({"ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", (dir / "source.flv").string(),
                                   "-map", "0", "-c", "copy", "-f", "mp4", (dir / "ffmpeg.mp4").string()},
                                  std::chrono::seconds(60));
    if (res.Status != 0) break;
    ffmpegMs.push_back(ms(Clock::now() - t0));
  }

  const double save = median(saveMs);
  std::printf("clip: %lld s of a 6 Mbit/s stream, %zu frames, %.1f MB file, %dx%d, audio %s\n",
              static_cast<long long>(seconds), frames.size(), static_cast<double>(info.Bytes) / 1e6, info.Width,
              info.Height, info.HasAudio ? "yes" : "no");
  std::printf("Save (write + fsync + rename): %.1f ms (median of %d)\n", save, rounds);
  std::printf("  parts: build + moov twice %.1f ms, writing %.1f ms, fsync %.1f ms\n", median(memMs), median(writeMs),
              median(syncMs));
  if (ffmpegMs.empty()) {
    std::printf("ffmpeg -c copy: not available\n");
  } else {
    const double ff = median(ffmpegMs);
    std::printf("ffmpeg -c copy FLV -> MP4: %.1f ms (median of %zu)\n", ff, ffmpegMs.size());
    std::printf("ratio Save / ffmpeg: %.3f (goal <= 0.3)\n", save / ff);
  }
  std::printf("heap: %lld bytes allocated by one Save, %.4f per clip byte\n", static_cast<long long>(heap),
              static_cast<double>(heap) / static_cast<double>(info.Bytes));
  fs::remove_all(dir);
  return 0;
}
