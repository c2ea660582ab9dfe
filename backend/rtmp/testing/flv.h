// Test support for tests that check our readers against real encoder
// output: run ffmpeg and ffprobe into a temporary folder and read the FLV
// files they write. Header-only.
#pragma once

#include "common/testing/slowdown.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace rtmp::testing {

struct FLVTag {
  std::uint8_t Type = 0;
  std::uint32_t Timestamp = 0;
  std::vector<std::uint8_t> Body;
};

// ReadFLV reads the tags of an FLV file; empty when it is not one.
inline std::vector<FLVTag> ReadFLV(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<FLVTag> out;
  if (b.size() < 13 || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') return out;
  std::size_t pos = (std::size_t{b[5]} << 24 | b[6] << 16 | b[7] << 8 | b[8]) + 4;  // header, PreviousTagSize0
  while (pos <= b.size() && b.size() - pos >= 11) {
    std::size_t size = b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
    std::uint32_t ts = (b[pos + 4] << 16 | b[pos + 5] << 8 | b[pos + 6]) | std::uint32_t{b[pos + 7]} << 24;
    if (b.size() - pos - 11 < size) break;
    auto body = b.begin() + static_cast<std::ptrdiff_t>(pos + 11);
    out.push_back({static_cast<std::uint8_t>(b[pos] & 0x1F), ts, {body, body + static_cast<std::ptrdiff_t>(size)}});
    pos += 11 + size + 4;
  }
  return out;
}

// TempDir makes a fresh folder under the system's temporary folder.
inline std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-test-XXXXXX").string();
  return mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
}

struct RunResult {
  int Status = -1;  // exit code; -1 when it could not start or outlived the wait
  std::string Out;  // standard output
};

// Run starts a program, collects its standard output and waits for it to
// end; after `wait` (scaled) it is killed. The default allows an encode on
// a machine busy with other tests.
inline RunResult Run(std::vector<std::string> args, std::chrono::milliseconds wait = std::chrono::minutes(5)) {
  RunResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return res;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  auto end = std::chrono::steady_clock::now() + common::testing::Scaled(wait);
  bool killed = false;
  for (char buf[4096]; pid > 0;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    res.Out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && !killed && WIFEXITED(status)) res.Status = WEXITSTATUS(status);
  return res;
}

// ProbeSize asks ffprobe for the first video stream's width and height, as
// "W,H".
inline std::string ProbeSize(const std::filesystem::path& file) {
  auto r = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                "csv=p=0", file.string()});
  while (!r.Out.empty() && (r.Out.back() == '\n' || r.Out.back() == '\r' || r.Out.back() == ',')) r.Out.pop_back();
  return r.Out;
}

}  // namespace rtmp::testing
