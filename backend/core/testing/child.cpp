#include "core/testing/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace core::testing {

Child::Child(std::vector<std::string> args, const fs::path& errLog, bool pipeOut) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Close-on-exec, so a child started by another thread does not hold this
  // pipe open and hide the end of the stream.
  int fds[2] = {-1, -1};
  if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipeOut) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Nothing else of the test's: Asio's sockets are not close-on-exec, and a
  // child holding a test server's listening socket keeps its port taken
  // after the server closed it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pipeOut) {
    ::close(fds[1]);
    if (pid_ > 0) {
      out_ = fds[0];
    } else {
      ::close(fds[0]);
    }
  }
}

Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (out_ >= 0) ::close(out_);
}

void Child::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

bool Child::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return true;
  status_ = r != pid_ ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  auto end = Clock::now() + common::testing::Scaled(limit);
  while (Running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return status_;
}

std::optional<int> Child::Stop(int sig, std::chrono::milliseconds limit) {
  Signal(sig);
  if (!Wait(limit)) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  return status_;
}

}  // namespace core::testing
