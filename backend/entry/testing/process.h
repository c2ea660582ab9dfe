// Test support for running the zentudelay program itself: a child process
// with its own environment, working folder and output files, free loopback
// ports, and a plain HTTP GET. Shared by the process tests and the start-up
// benchmark, so it uses no test framework.
#pragma once

#include "common/testing/net.h"
#include "common/testing/slowdown.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace entry::testing {

using Clock = std::chrono::steady_clock;

// FreePort is a loopback TCP port nobody listened on a moment ago.
inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Env changes the inherited environment: a value sets, nullopt removes.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Program is one child process. It is killed and reaped when dropped.
class Program {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0]: the program, looked up on PATH without a slash
    Env env;
    std::filesystem::path cwd;  // empty: the caller's
    std::filesystem::path out, err;  // empty: /dev/null
  };

  // A program with the caller's environment and working folder.
  explicit Program(std::vector<std::string> argv, std::filesystem::path err = {})
      : Program(Options{std::move(argv), {}, {}, {}, std::move(err)}) {}
  explicit Program(Options o) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& [k, v] : o.env) replaced = replaced || (kv.starts_with(k) && kv.size() > k.size() && kv[k.size()] == '=');
      if (!replaced) env.emplace_back(kv);
    }
    for (const auto& [k, v] : o.env)
      if (v) env.push_back(k + "=" + *v);
    std::vector<char*> argv, envp;
    for (auto& a : o.argv) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = o.out.empty() ? "/dev/null" : o.out.string();
    const std::string err = o.err.empty() ? "/dev/null" : o.err.string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0 && !code_) ::kill(pid_, sig);
  }
  // Wait gives the exit code (128 + the signal for a killed process), or
  // nullopt while it still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + common::testing::Scaled(limit);
    while (pid_ > 0 && !code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

struct Answer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;

  // Header is the value of the first field called name (exact case as
  // sent by the server is not assumed).
  std::string Header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      std::string_view line = std::string_view(head).substr(pos + 2, next - pos - 2);
      const std::size_t colon = line.find(':');
      if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      pos = next;
    }
    return "";
  }
};

// Get asks 127.0.0.1:port for target on a connection of its own and reads
// the answer until the server closes; nullopt when nothing answers within
// the timeout.
inline std::optional<Answer> Get(std::uint16_t port, const std::string& target,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  bool connected = false;
  int fd = common::testing::DialLoopback(port, connected, common::testing::Scaled(timeout));
  std::string raw;
  if (connected) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char b[65536];
      for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) raw.append(b, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return std::nullopt;
  Answer ans;
  ans.status = std::atoi(raw.c_str() + 9);
  ans.head = raw.substr(0, end);
  ans.body = raw.substr(end + 4);
  return ans;
}

// WaitAnswer asks until the program answers target, for at most limit.
inline std::optional<Answer> WaitAnswer(std::uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + common::testing::Scaled(limit);
  for (;;) {
    if (auto a = Get(port, target)) return a;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace entry::testing
