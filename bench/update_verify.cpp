// The updater's signature checks and download: MB/s of the "ED" (hashed
// while it arrives) and legacy "Ed" (the whole file) checks of a 256 MiB
// package, and the peak RSS of 256 MiB loopback HTTPS downloads, which
// must not grow with the package. --smoke runs it with 4 MiB.
#include "update/testing/testing.h"
#include "update/update.h"

#include "rtmp/testing/flv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // The package: an installer script whose 64 KiB pieces are all alike.
  const std::string piece = "#!/bin/sh\n#" + std::string(65536 - 12, 'x') + "\n";
  const std::uint64_t pieces = smoke ? 64 : 4096;
  const double mib = static_cast<double>(pieces * piece.size()) / (1 << 20);
  const fs::path dir = rtmp::testing::TempDir();
  const fs::path file = dir / "package";
  {
    std::ofstream f(file, std::ios::binary);
    for (std::uint64_t i = 0; i < pieces; ++i) f << piece;
  }
  update::testing::Keys keys;
  const std::string ed = keys.SignFile(file, false), legacy = keys.SignFile(file, true);
  if (!keys.Ok() || ed.empty() || legacy.empty()) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }

  // Downloads first, before anything here holds the package in memory.
  update::testing::UpdateServer srv;
  if (!srv.Ok()) return 1;
  ::setenv("TMPDIR", dir.c_str(), 1);
  std::printf("peak RSS before downloading: %ld KiB\n", peakRSSKiB());
  for (std::uint64_t n : {pieces / 8, pieces}) {
    const std::string pieceSig = n == pieces ? ed : [&] {
      const fs::path part = dir / "part";
      std::ofstream f(part, std::ios::binary);
      for (std::uint64_t i = 0; i < n; ++i) f << piece;
      f.close();
      return keys.SignFile(part);
    }();
    srv.Set("/pkg", {200, piece, n});
    srv.Set("/latest.json",
            {200, nlohmann::json{{"version", "9.0.0"},
                                 {"platforms", {{"linux-x86_64", {{"url", srv.URL("/pkg")}, {"signature", pieceSig}}}}}}
                      .dump()});
    update::Config c;
    c.endpoint = srv.URL("/latest.json");
    c.publicKey = keys.PublicKey();
    c.currentVersion = "0.3.1";
    c.shellDir = dir;
    c.started = [] {};
    update::Updater u(c);
    std::string err;
    if (!u.Check(err)) {
      std::fprintf(stderr, "check: %s\n", err.c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    err = u.Install();
    if (!err.empty()) {
      std::fprintf(stderr, "install: %s\n", err.c_str());
      return 1;
    }
    const double got = static_cast<double>(n * piece.size()) / (1 << 20);
    std::printf("download of %.1f MiB (ED check while it arrives): %.0f MB/s, peak RSS %ld KiB\n", got,
                got * 1.048576 / seconds(t0), peakRSSKiB());
  }

  // The checks alone, over the file mapped.
  const int fd = ::open(file.c_str(), O_RDONLY);
  const std::size_t size = fs::file_size(file);
  auto* m = static_cast<const std::uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
  ::close(fd);
  std::string err;
  const auto key = update::ParsePublicKey(keys.PublicKey(), err);
  for (const auto& [name, text] : {std::pair{"ED", ed}, std::pair{"Ed", legacy}}) {
    const auto sig = update::ParseSignature(text, err);
    const auto t0 = Clock::now();
    std::optional<std::string> bad;
    if (sig->prehashed) {
      update::Prehash h;
      for (std::size_t at = 0; at < size; at += 1 << 16) h.Add({m + at, std::min<std::size_t>(1 << 16, size - at)});
      bad = update::Verify(*key, *sig, h.Final(), {});
    } else {
      bad = update::Verify(*key, *sig, {}, {m, size});
    }
    if (bad) {
      std::fprintf(stderr, "%s: %s\n", name, bad->c_str());
      return 1;
    }
    std::printf("\"%s\" check of %.0f MiB: %.0f MB/s\n", name, mib, mib * 1.048576 / seconds(t0));
  }
  ::munmap(const_cast<std::uint8_t*>(m), size);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
