// The pending update, the check, the download and the start of the
// installer.
#include "update/update.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace update {
namespace {

using json = nlohmann::ordered_json;

// privateDir makes a new folder only this user can enter.
std::optional<std::filesystem::path> privateDir(std::string& err) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "zentudelay-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    err = std::string("could not make a folder for the download: ") + std::strerror(errno);
    return std::nullopt;
  }
  return std::filesystem::path(tmpl);
}

// fileWriter writes the package and closes it with the object.
struct fileWriter {
  int fd = -1;
  ~fileWriter() {
    if (fd >= 0) ::close(fd);
  }
  std::optional<std::string> write(std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string("could not write the download: ") + std::strerror(errno);
      b = b.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
};

// verifyMapped checks a legacy signature over the file, mapped, not copied.
std::optional<std::string> verifyMapped(const PublicKey& key, const Signature& sig, const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return std::string("could not read the download: ") + std::strerror(errno);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* m = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (m == MAP_FAILED) return std::string("could not read the download: ") + std::strerror(errno);
  auto err = Verify(key, sig, {}, {static_cast<const std::uint8_t*>(m), size});
  if (m) ::munmap(m, size);
  return err;
}

}  // namespace

std::filesystem::path ShellDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::optional<std::string> Launch(const std::filesystem::path& program, const std::filesystem::path& dir) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);  // the shell ignores it; the installer should not inherit that
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string prog = program.string(), arg = dir.string();
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string("the installer did not start: ") + std::strerror(rc);
  return std::nullopt;
}

Updater::Updater(Config c) : c_(std::move(c)) {}

std::string Updater::PendingVersion() const {
  std::lock_guard lk(mu_);
  return pending_ ? pending_->version : "";
}

std::optional<json> Updater::Check(std::string& err) {
  if (c_.endpoint.empty()) {
    err = "this build has no update server";
    return std::nullopt;
  }
  if (!ParsePublicKey(c_.publicKey, err)) return std::nullopt;
  const auto current = ParseSemVer(c_.currentVersion);
  if (!current) {
    err = "the running version is not a semantic version";
    return std::nullopt;
  }
  const std::string invalid = "the update server sent no valid release JSON";
  std::string body;
  auto fail = Get(
      c_.endpoint, "application/json", c_.manifestLimits,
      [&](const Head& h) -> std::optional<std::string> {
        if (h.status < 200 || h.status > 299) return invalid + " (" + StatusText(h.status) + ")";
        return std::nullopt;
      },
      [&](std::span<const std::uint8_t> b) -> std::optional<std::string> {
        if (b.size() > MaxManifestBytes - body.size()) return invalid + ": larger than 1 MiB";
        body.append(reinterpret_cast<const char*>(b.data()), b.size());
        return std::nullopt;
      });
  if (fail) {
    err = fail->starts_with(invalid) ? *fail : "the update check failed: " + *fail;
    return std::nullopt;
  }
  auto r = ParseManifest(body, err);
  if (!r) return std::nullopt;
  std::lock_guard lk(mu_);
  if (Precedence(r->semver, *current) <= 0) {
    pending_.reset();
    return json(nullptr);
  }
  json info = UpdateInfo(*r, c_.currentVersion);
  pending_ = std::move(*r);
  return info;
}

std::string Updater::Install() {
  std::optional<Release> r;
  {
    std::lock_guard lk(mu_);
    r.swap(pending_);
  }
  if (!r) return "no update pending";
  auto err = install(*r);
  if (!err) return "";  // only when started returned (a test's)
  putBack(std::move(*r));
  return *err;
}

void Updater::putBack(Release r) {
  std::lock_guard lk(mu_);
  // A check during the download may have found a newer release: keep it.
  if (pending_ && Precedence(pending_->semver, r.semver) > 0) return;
  pending_ = std::move(r);
}

std::optional<std::string> Updater::install(const Release& r) {
  std::string err;
  const auto key = ParsePublicKey(c_.publicKey, err);
  if (!key) return err;
  const auto sig = ParseSignature(r.signature, err);
  if (!sig) return err;
  const auto dir = privateDir(err);
  if (!dir) return err;
  bool keep = false;
  struct cleanup {
    const std::filesystem::path& dir;
    const bool& keep;
    ~cleanup() {
      std::error_code ec;
      if (!keep) std::filesystem::remove_all(dir, ec);
    }
  } gone{*dir, keep};

  const auto package = *dir / "installer";
  fileWriter out{::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700)};
  if (out.fd < 0) return std::string("could not write the download: ") + std::strerror(errno);
  Prehash hash;
  std::optional<std::uint64_t> total;
  std::uint64_t soFar = 0;
  auto fail = Get(
      r.url, "application/octet-stream", c_.packageLimits,
      [&](const Head& h) -> std::optional<std::string> {
        if (h.status < 200 || h.status > 299) return "Download request failed with status: " + StatusText(h.status);
        total = h.total;
        return std::nullopt;
      },
      [&](std::span<const std::uint8_t> b) -> std::optional<std::string> {
        if (auto e = out.write(b)) return e;
        if (sig->prehashed) hash.Add(b);
        soFar += b.size();
        if (c_.progress) c_.progress(soFar, total);
        return std::nullopt;
      });
  if (fail) return fail;
  if (::close(std::exchange(out.fd, -1)) != 0) return std::string("could not write the download: ") + std::strerror(errno);
  auto bad = sig->prehashed ? Verify(*key, *sig, hash.Final(), {}) : verifyMapped(*key, *sig, package);
  if (bad) return bad;
  if (c_.beforeInstaller) c_.beforeInstaller();
  if (auto e = Launch(package, c_.shellDir)) {
    if (c_.installerFailed) c_.installerFailed();
    return e;
  }
  keep = true;  // the installer runs from the folder and removes it
  if (c_.started) {
    c_.started();
    return std::nullopt;
  }
  ::_exit(0);
}

}  // namespace update
