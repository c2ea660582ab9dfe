#include "logs/logs.h"
#include "logs/names.h"

#include "common/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace logs {

namespace {

class category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "logs"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::InvalidName: return "invalid log name";
      case Errc::Closed: return "log hub closed";
      case Errc::WriteFailed: return "write failed";
      case Errc::TooLarge: return "zip too large";
      case Errc::NameTooLong: return "zip entry name too long";
      case Errc::Deflate: return "deflate failed";
      case Errc::ZipState: return "zip writer used out of order";
      case Errc::NotRegular: return "not a regular file";
    }
    return "unknown logs error";
  }
};

std::error_code lastError() { return {errno, std::system_category()}; }

// Logs hold what the streamer's setup reveals: only the owner reads them.
constexpr mode_t dirMode = 0700, fileMode = 0600;

const std::string sessionHeader = "# ZentuDelay stream session\n";

// cutLine ends a session log that reached SessionLimit.
std::string cutLine(Clock::time_point now) {
  return "# cut " + RFC3339(now, false) + ": the log reached " + std::to_string(SessionLimit >> 20) +
         " MiB, later lines are left out\n";
}

}  // namespace

const std::error_category& Category() {
  static const category c;
  return c;
}

std::shared_ptr<Hub> Hub::Open(const std::filesystem::path& dir, std::error_code& ec) {
  ec = common::MakeDirs(dir, dirMode);
  if (ec) return nullptr;
  std::shared_ptr<Hub> h(new Hub(dir));
  ec = h->openApp();
  if (ec) return nullptr;
  return h;
}

Hub::~Hub() { Close(); }

// openApp moves an "app.log" above the threshold aside and opens "app.log"
// for appending. Runs at Open and under mu_.
std::error_code Hub::openApp() {
  const std::filesystem::path path = dir_ / "app.log";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > MoveThreshold) {
    (void)::rename(path.c_str(), (dir_ / "app.previous.log").c_str());  // failing that, keep appending
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, fileMode);
  if (fd < 0) return lastError();
  (void)::fchmod(fd, fileMode);  // O_CREAT keeps the mode of a file written by an older version
  app_ = fd;
  appBytes_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return {};
}

Hub::Hub(std::filesystem::path dir) : dir_(std::move(dir)), secrets_(std::make_unique<secretSet>()) {}

std::string Hub::redactLocked(std::string_view line) const {
  return secrets_->empty() ? std::string(line) : secrets_->redact(line);
}

void Hub::AddSecret(std::string_view text) {
  std::lock_guard lk(mu_);
  secrets_->add(text);
}

std::string Hub::Redact(std::string_view text) const {
  std::lock_guard lk(mu_);
  return redactLocked(text);
}

std::size_t Hub::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  const std::string out = cleanLine(redactLocked(line));
  (void)writeAll(STDERR_FILENO, out);
  if (app_ >= 0) {
    appBytes_ += static_cast<std::int64_t>(writeAll(app_, out));
    if (appBytes_ > MoveThreshold) {
      ::close(app_);
      app_ = -1;
      (void)openApp();  // a failure leaves "app.log" closed for good
    }
  }
  for (Session* s : sessions_) writeSessionLocked(*s, out);
  return line.size();
}

void Hub::writeSessionLocked(Session& s, std::string_view line) {
  if (s.cut_) return;
  if (s.bytes_ + static_cast<std::int64_t>(line.size()) > SessionLimit) {
    s.cut_ = true;
    (void)writeAll(s.fd_, cutLine(Clock::now()));
    return;
  }
  s.bytes_ += static_cast<std::int64_t>(writeAll(s.fd_, line));
}

void Hub::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (Session* s : sessions_) ::close(std::exchange(s->fd_, -1));
  sessions_.clear();
  if (app_ >= 0) ::close(std::exchange(app_, -1));
}

std::unique_ptr<Session> Hub::StartSession(std::string_view routeID, std::string_view header, Clock::time_point now,
                                           std::error_code& ec) {
  ec.clear();
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      ec = make_error_code(Errc::Closed);
      return nullptr;
    }
  }
  std::string name = sessionName(routeID, now);
  // O_APPEND: a second session of the route started in the same second
  // empties the file, and both then add lines at its end instead of
  // writing over each other at their own offsets.
  int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, fileMode);
  if (fd < 0) {
    ec = lastError();
    return nullptr;
  }
  (void)::fchmod(fd, fileMode);
  std::string head = sessionHeader + "# started " + RFC3339(now, false) + "\n";
  {
    std::lock_guard lk(mu_);
    head.append(redactLocked(header));
  }
  head += '\n';
  const std::size_t written = writeAll(fd, head);

  std::unique_ptr<Session> s(new Session(shared_from_this(), std::move(name), fd));
  s->bytes_ = static_cast<std::int64_t>(written);
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      ::close(std::exchange(s->fd_, -1));
      ec = make_error_code(Errc::Closed);
      return nullptr;
    }
    sessions_.insert(s.get());
  }
  prune();
  return s;
}

void Hub::closeSession(Session& s, Clock::time_point now) {
  int fd;
  {
    std::lock_guard lk(mu_);
    if (sessions_.erase(&s) == 0) return;
    fd = std::exchange(s.fd_, -1);
  }
  (void)writeAll(fd, "# ended " + RFC3339(now, false) + "\n");
  ::close(fd);
}

Session::~Session() { Close(Clock::now()); }

void Session::Close(Clock::time_point now) { h_->closeSession(*this, now); }

std::vector<FileInfo> Hub::List() const {
  std::vector<FileInfo> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("session-") || !name.ends_with(".log")) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out.push_back(
        {std::move(name), st.st_size, Clock::time_point(std::chrono::duration_cast<Clock::duration>(mtime)), false});
  }
  {
    std::lock_guard lk(mu_);
    for (FileInfo& f : out) {
      f.Active = std::any_of(sessions_.begin(), sessions_.end(), [&](const Session* s) { return s->Name == f.Name; });
    }
  }
  // The start time in the name makes descending name order newest first.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name > b.Name; });
  return out;
}

// prune deletes the session logs past the 30 newest, except open ones.
void Hub::prune() const {
  std::vector<FileInfo> all = List();
  for (std::size_t i = KeptSessions; i < all.size(); ++i) {
    if (!all[i].Active) (void)::unlink((dir_ / all[i].Name).c_str());
  }
}

int OpenRegular(const std::filesystem::path& path, std::error_code& ec) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. It changes nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    ec = lastError();
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    ec = make_error_code(Errc::NotRegular);
    return -1;
  }
  ec.clear();
  return fd;
}

std::filesystem::path Hub::PathOf(std::string_view name, std::error_code& ec) const {
  if (!validName(name)) {
    ec = ErrInvalidName;
    return {};
  }
  ec.clear();
  return dir_ / name;
}

nlohmann::ordered_json ToJSON(const FileInfo& f) {
  return {{"name", f.Name}, {"bytes", f.Bytes}, {"modified", RFC3339(f.Modified, true)}, {"active", f.Active}};
}

}  // namespace logs
