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
#include <cstring>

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

}  // namespace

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
