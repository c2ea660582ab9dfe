// The backend as a child process: posix_spawn, then a pidfd that the
// process is held by from then on.
#include "backend/supervisor.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
// glibc 2.36's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace backend {
namespace {

namespace asio = boost::asio;

std::string errorText(int err) { return std::strerror(err); }

// reap reads the end of the child from its pidfd and reaps it: the
// code of a normal exit, none after a signal (or when nothing could be read).
std::optional<int> reap(int pidfd) {
  siginfo_t info{};
  int rc;
  do rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
  while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_code == CLD_EXITED) return info.si_status;
  return std::nullopt;
}

class pidfdProcess final : public Process, public std::enable_shared_from_this<pidfdProcess> {
 public:
  pidfdProcess(int pidfd, asio::thread_pool& pool) : pidfd_(pidfd), pool_(pool) {}
  ~pidfdProcess() override { ::close(pidfd_); }

  void Terminate() override { ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0); }

  bool WaitEnd(std::chrono::milliseconds limit) override {
    pollfd p{pidfd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
      if (rc > 0) return true;
      if (rc == 0 || errno != EINTR) return false;
    }
  }

  void Watch(std::function<void(std::optional<int>)> onEnd) override {
    // The descriptor closes its own copy of the pidfd when it goes.
    const int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "pidfd");
    auto d = std::make_shared<asio::posix::stream_descriptor>(pool_, fd);
    d->async_wait(asio::posix::descriptor_base::wait_read,
                  [self = shared_from_this(), d, onEnd = std::move(onEnd)](const boost::system::error_code& ec) {
                    // A pidfd is readable once the process has ended, so
                    // waitid does not wait (after a failed wait it would).
                    (void)ec;
                    onEnd(reap(self->pidfd_));
                  });
  }

 private:
  const int pidfd_;
  asio::thread_pool& pool_;
};

// fileActions and spawnAttr free what they set up.
struct fileActions {
  posix_spawn_file_actions_t fa;
  fileActions() { ::posix_spawn_file_actions_init(&fa); }
  ~fileActions() { ::posix_spawn_file_actions_destroy(&fa); }
};
struct spawnAttr {
  posix_spawnattr_t attr;
  spawnAttr() { ::posix_spawnattr_init(&attr); }
  ~spawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

// readSmall reads at most max bytes of a file ("" when it cannot be read).
std::string readSmall(const std::filesystem::path& file, std::size_t max) {
  std::ifstream in(file, std::ios::binary);
  std::string text(max, '\0');
  in.read(text.data(), static_cast<std::streamsize>(max));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// parentAndState reads a process's parent and state letter from its stat
// line, whose command name may hold blanks and parentheses.
std::optional<std::pair<pid_t, char>> parentAndState(const std::filesystem::path& proc) {
  const std::string stat = readSmall(proc / "stat", 1024);
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  const char state = stat[close + 2];
  const pid_t ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return std::pair{ppid, state};
}

}  // namespace

bool IsBackendOf(std::string_view cmdline, const std::filesystem::path& dataDir) {
  std::vector<std::string_view> args;
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    if (end == std::string_view::npos) break;  // cut short: not a whole argument
    args.push_back(cmdline.substr(0, end));
    cmdline.remove_prefix(end + 1);
  }
  if (args.empty() || std::filesystem::path(args[0]).filename() != "zentudelay") return false;
  const std::string dir = dataDir.string();
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-data") {
      if (i + 1 < args.size() && args[i + 1] == dir) return true;
    } else if (a.starts_with("-data=") && a.substr(6) == dir) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<Process> FindBackendOf(const std::filesystem::path& dataDir, pid_t parent, asio::thread_pool& pool) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto ps = parentAndState(entry.path());
    if (!ps || ps->first == parent || ps->second == 'Z' || ps->second == 'X') continue;
    if (!IsBackendOf(readSmall(entry.path() / "cmdline", 64 << 10), dataDir)) continue;
    const int pidfd = ::pidfd_open(static_cast<pid_t>(std::stol(name)), 0);
    if (pidfd < 0) continue;
    auto p = std::make_shared<pidfdProcess>(pidfd, pool);
    // Read again now that the pidfd holds the process: the number may have
    // gone to another one in between.
    if (IsBackendOf(readSmall(entry.path() / "cmdline", 64 << 10), dataDir)) return p;
  }
  return nullptr;
}

std::optional<std::filesystem::path> SidecarPath(std::string& err) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    err = ec.message();
    return std::nullopt;
  }
  return self.parent_path() / "zentudelay";
}

Started StartChild(const std::filesystem::path& exe, const std::vector<std::string>& args, asio::thread_pool& pool) {
  fileActions f;
  int rc = ::posix_spawn_file_actions_addopen(&f.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&f.fa, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&f.fa, 1, 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&f.fa, 3);
  spawnAttr a;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&a.attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&a.attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return {nullptr, errorText(rc)};

  const std::string path = exe.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path.c_str(), &f.fa, &a.attr, argv.data(), environ);
  if (rc != 0) return {nullptr, errorText(rc)};

  // Nobody else reaps our children, so until we do the pid is still this
  // child's: the one moment a signal by pid is safe.
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {nullptr, errorText(err)};
  }
  return {std::make_shared<pidfdProcess>(pidfd, pool), {}};
}

Started StartSidecar(const std::vector<std::string>& args, asio::thread_pool& pool) {
  std::string err;
  const auto exe = SidecarPath(err);
  if (!exe) return {nullptr, "sidecar missing: " + err};
  Started s = StartChild(*exe, args, pool);
  if (!s.process) s.error = "could not start relay: " + s.error;
  return s;
}

}  // namespace backend
