#include "config/store.h"

#include "common/dirs.h"
#include "common/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

namespace config {

namespace {

namespace fs = std::filesystem;

std::error_code lastError() { return {errno, std::system_category()}; }

StoreError fileError(StoreError::Kind kind, std::string_view op, const std::string& file, std::error_code ec) {
  return StoreError{kind, ec, Error{}, std::string(op) + " " + file + ": " + ec.message()};
}

// readAll reads the whole file; a missing file gives ENOENT from open.
std::error_code readAll(const fs::path& path, std::string& out, std::string_view& op) {
  op = "open";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastError();
  op = "read";
  std::error_code ec;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = lastError();
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ec;
}

// putFile creates or truncates name with mode 0600 and writes bytes, flushed
// to disk when sync is set. The mode is set again because O_CREAT keeps the
// mode of a file left behind earlier, and these files hold secrets.
std::error_code putFile(const std::string& name, std::string_view bytes, bool sync, std::string_view& op) {
  op = "open";
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) {
    op = "chmod";
    ec = lastError();
  }
  while (!ec && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      op = "write";
      ec = lastError();
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (!ec && sync && ::fsync(fd) != 0) {
    op = "sync";
    ec = lastError();
  }
  if (::close(fd) != 0 && !ec) {
    op = "close";
    ec = lastError();
  }
  return ec;
}

// writeFile replaces the file at path in one step: a crash leaves the old
// file or the new one, never a part. A failure before the rename leaves
// "<path>.tmp" behind and the file untouched.
std::optional<StoreError> writeFile(const fs::path& path, const Config& cfg) {
  const std::string text = Encode(cfg);
  // A bare file name lives in the working folder, which is there already.
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto ec = common::MakeDirs(dir, 0755)) return fileError(StoreError::Kind::Write, "mkdir", dir.string(), ec);
  }
  const std::string tmp = path.string() + ".tmp";
  std::string_view op;
  if (auto ec = putFile(tmp, text, true, op)) return fileError(StoreError::Kind::Write, op, tmp, ec);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fileError(StoreError::Kind::Write, "rename", tmp + " " + path.string(), lastError());
  }
  return std::nullopt;
}

}  // namespace

Store::Store(fs::path path, Config cfg) : path_(std::move(path)), cfg_(std::move(cfg)) {}

std::unique_ptr<Store> Store::Open(fs::path path, std::optional<StoreError>& err) {
  err.reset();
  Config cfg = Default();
  std::string text;
  std::string_view op;
  if (auto ec = readAll(path, text, op); ec == std::errc::no_such_file_or_directory && op == "open") {
    // No file yet: the defaults.
  } else if (ec) {
    err = fileError(StoreError::Kind::Read, op, path.string(), ec);
    return nullptr;
  } else {
    // The file's route list is taken exactly: without one, normalisation
    // brings the default routes back.
    cfg.routes.reset();
    if (Decode(text, cfg, DecodeMode::Lenient)) {
      // Keep what the user had for repair by hand; the defaults take over.
      // Losing this copy must not stop the start, so its error is ignored.
      std::string_view ignored;
      putFile(path.string() + ".broken", text, false, ignored);
      cfg = Default();
    }
  }
  Normalize(cfg);
  if (auto werr = writeFile(path, cfg)) {
    err = std::move(werr);
    return nullptr;
  }
  return std::unique_ptr<Store>(new Store(std::move(path), std::move(cfg)));
}

Config Store::Get() const {
  std::shared_lock lk(mu_);
  return cfg_;
}

std::uint64_t Store::Rev() const {
  std::shared_lock lk(mu_);
  return rev_;
}

void Store::Subscribe(Subscriber fn) {
  auto sub = std::make_shared<const Subscriber>(std::move(fn));
  std::unique_lock lk(mu_);
  subs_.push_back(std::move(sub));
}

std::optional<StoreError> Store::Update(const UpdateFn& fn, Config* updated) {
  // A subscriber may take the application lock, so holding any outer lock
  // here would invert the lock order.
  if (common::HoldsOuterLock()) {
    std::fprintf(stderr, "lock order violation: config store updated while holding an outer lock\n");
    std::abort();
  }
  Config old, now;
  std::vector<std::shared_ptr<const Subscriber>> subs;
  {
    std::unique_lock lk(mu_);
    Config next = cfg_;
    if (auto err = fn(next)) return err;
    Normalize(next);
    if (auto bad = Validate(next)) {
      std::string message = bad->message;
      return StoreError{StoreError::Kind::Invalid, {}, std::move(*bad), std::move(message)};
    }
    if (auto err = writeFile(path_, next)) return err;
    now = next;
    old = std::exchange(cfg_, std::move(next));
    ++rev_;
    subs = subs_;
  }
  for (const auto& sub : subs) (*sub)(old, now);  // by value: each gets its own copies
  if (updated) *updated = std::move(now);
  return std::nullopt;
}

}  // namespace config
