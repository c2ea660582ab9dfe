// Test support for the ingest tests: a blocking loopback TCP peer with
// bounded waits, and a child process runner.
#pragma once

#include "common/testing/net.h"
#include "common/testing/slowdown.h"
#include "rtmp/testing/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace relay::testing {

using rtmp::testing::Bytes;
using Clock = std::chrono::steady_clock;

class Peer {
 public:
  explicit Peer(int port) {
    fd_ = common::testing::DialLoopback(static_cast<std::uint16_t>(port), connected_);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Connected() const { return connected_; }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // Send writes all bytes; false when the server already hung up.
  bool Send(const Bytes& b) {
    for (std::size_t pos = 0; pos < b.size();) {
      auto n = ::send(fd_, b.data() + pos, b.size() - pos, MSG_NOSIGNAL);
      if (n <= 0) return false;
      pos += static_cast<std::size_t>(n);
    }
    return true;
  }
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Reset drops the connection with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  // Read appends what arrives within `wait` until `enough` bytes are there;
  // returns false once the server closed (EOF or reset).
  bool Read(Bytes& out, std::size_t enough, std::chrono::milliseconds wait) {
    auto end = Clock::now() + common::testing::Scaled(wait);
    while (out.size() < enough) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buf[65536];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.insert(out.end(), buf, buf + n);
    }
    return true;
  }
  // WaitClosed reads and drops bytes until the server closes; false when it
  // is still open after `wait`.
  bool WaitClosed(std::chrono::milliseconds wait) {
    Bytes sink;
    auto end = Clock::now() + common::testing::Scaled(wait);
    while (Clock::now() < end) {
      sink.clear();
      if (!Read(sink, SIZE_MAX, std::chrono::milliseconds(50))) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Process runs a program with arguments, its standard output going to
// stdoutPath when one is given, and its standard error to stderrPath;
// Wait gives its exit status, or -1 after killing it when it outlives the
// wait.
class Process {
 public:
  explicit Process(std::vector<std::string> args, const std::string& stdoutPath = "",
                   const std::string& stderrPath = "") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdoutPath.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!stderrPath.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  void Signal(int sig) {
    if (pid_ > 0 && !done_) ::kill(pid_, sig);
  }
  ~Process() {
    if (pid_ > 0 && !done_) Wait(std::chrono::milliseconds(0));
  }
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  int Wait(std::chrono::milliseconds wait) {
    auto end = Clock::now() + common::testing::Scaled(wait);
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (Clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        done_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

}  // namespace relay::testing
