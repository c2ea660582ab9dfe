// The lock, the socket and the two sides of the hand-over.
#include "lib/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace lib {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view Magic = "zentu_delay 1\n";
constexpr const char* LockName = "zentu_delay.lock";
constexpr const char* SocketName = "zentu_delay.sock";

std::string errorText(int err) { return std::error_code(err, std::generic_category()).message(); }

// privateFolder: a folder (not a link) of this user that nobody else may
// enter or change.
bool privateFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<sockaddr_un> socketAddress(const fs::path& dir, std::string& err) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = (dir / SocketName).string();
  if (path.size() >= sizeof a.sun_path) {
    err = "socket path too long: " + path;
    return std::nullopt;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// client is one connection the first copy serves.
struct client {
  int fd;
  Clock::time_point deadline;
  std::string bytes;
};

}  // namespace

std::string EncodeInstanceMessage(const InstanceMessage& m) {
  std::string out(Magic);
  // Adds a field (up to a NUL byte) when it fits.
  auto field = [&](const std::string& s) {
    const std::string_view f = s.c_str();
    if (out.size() + f.size() + 1 > MaxInstanceMessage) return false;
    out.append(f);
    out.push_back('\0');
    return true;
  };
  if (!field(m.cwd)) field("");
  std::size_t n = 0;
  for (const auto& a : m.args)
    if (n++ == MaxInstanceArgs || !field(a)) break;
  return out;
}

std::optional<InstanceMessage> DecodeInstanceMessage(std::string_view bytes) {
  if (!bytes.starts_with(Magic)) return std::nullopt;
  bytes.remove_prefix(Magic.size());
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  InstanceMessage m;
  bool first = true;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    const std::string field(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (first) {
      m.cwd = field;
      first = false;
    } else {
      if (m.args.size() == MaxInstanceArgs) return std::nullopt;
      m.args.push_back(field);
    }
  }
  return m;
}

std::optional<fs::path> InstanceDir(const common::Getenv& getenv, std::string& err) {
  if (const char* run = getenv("XDG_RUNTIME_DIR"); run && run[0] == '/' && privateFolder(run)) return fs::path(run);
  const fs::path tmp = "/tmp/zentu_delay-" + std::to_string(::getuid());
  if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) {
    err = tmp.string() + ": " + errorText(errno);
    return std::nullopt;
  }
  if (!privateFolder(tmp)) {
    err = tmp.string() + ": not a private folder of this user";
    return std::nullopt;
  }
  return tmp;
}

std::unique_ptr<Instance> Instance::Claim(const fs::path& dir, OnMessage onMessage, std::string& err) {
  err.clear();
  const auto addr = socketAddress(dir, err);
  if (!addr) return nullptr;
  std::unique_ptr<Instance> in(new Instance);
  in->lock_ = ::open((dir / LockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (in->lock_ < 0) {
    err = (dir / LockName).string() + ": " + errorText(errno);
    return nullptr;
  }
  while (::flock(in->lock_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) err = "lock: " + errorText(errno);
    return nullptr;  // another copy runs, or the error says why not
  }
  // The lock is ours: a socket file left by a copy that crashed is stale.
  ::unlink(addr->sun_path);
  in->listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  in->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (in->listen_ < 0 || in->wake_ < 0 ||
      ::bind(in->listen_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(in->listen_, 16) != 0) {
    err = "socket: " + errorText(errno);
    return nullptr;
  }
  in->onMessage_ = std::move(onMessage);
  in->thread_ = std::thread([p = in.get()] { p->serve(); });
  return in;
}

Instance::~Instance() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  closeFD(listen_);
  closeFD(wake_);
  closeFD(lock_);
}

void Instance::serve() {
  std::vector<client> clients;
  std::vector<pollfd> fds;
  bool acceptFailed = false;
  for (;;) {
    // Sleep until input, the wake-up or the nearest deadline; after a
    // failed accept (no descriptors left) give the listener a rest.
    auto until = Clock::time_point::max();
    for (const auto& c : clients) until = std::min(until, c.deadline);
    if (acceptFailed) until = std::min(until, Clock::now() + std::chrono::milliseconds(100));
    const int timeout = until == Clock::time_point::max()
                            ? -1
                            : static_cast<int>(std::max<std::int64_t>(
                                  0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
    fds.assign({{wake_, POLLIN, 0}, {listen_, static_cast<short>(acceptFailed ? 0 : POLLIN), 0}});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    acceptFailed = false;

    // Read what arrived; a client is done at its end of input, on an
    // error, with too many bytes or at its deadline.
    const auto now = Clock::now();
    std::vector<client> open;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      client& c = clients[i];
      bool done = now >= c.deadline;
      std::optional<InstanceMessage> msg;
      if (!done && fds[i + 2].revents) {
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.bytes.append(buf, static_cast<std::size_t>(n));
          done = c.bytes.size() > MaxInstanceMessage;
        } else if (n == 0) {
          done = true;
          msg = DecodeInstanceMessage(c.bytes);
        } else {
          done = errno != EAGAIN && errno != EINTR;
        }
      }
      if (!done) {
        open.push_back(std::move(c));
        continue;
      }
      if (refusing_) msg.reset();
      if (msg) (void)::send(c.fd, &InstanceAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(c.fd);
      if (msg) onMessage_(std::move(*msg));
    }
    clients = std::move(open);

    if (fds[1].revents) {
      for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          acceptFailed = errno != EAGAIN && errno != EINTR && errno != ECONNABORTED;
          break;
        }
        if (clients.size() >= static_cast<std::size_t>(MaxInstanceClients)) {
          ::close(fd);
          continue;
        }
        clients.push_back({fd, Clock::now() + InstanceReadTimeout, {}});
      }
    }
  }
}

bool ForwardToFirst(const fs::path& dir, const InstanceMessage& m, std::chrono::milliseconds timeout,
                    std::string& err) {
  err.clear();
  const auto addr = socketAddress(dir, err);
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errorText(errno);
    return false;
  }
  const timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  const std::string bytes = EncodeInstanceMessage(m);
  for (std::string_view rest = bytes; ok && !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  char ack = 0;
  ssize_t got = -1;
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    do got = ::recv(fd, &ack, 1, 0);
    while (got < 0 && errno == EINTR);
  }
  if (!ok || got < 0) err = errorText(errno == EAGAIN ? ETIMEDOUT : errno);
  else if (got == 0 || ack != InstanceAck) err = "the running copy refused the message";
  ::close(fd);
  return err.empty();
}

}  // namespace lib
