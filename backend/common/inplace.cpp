#include "common/inplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common {

namespace {

std::error_code sys(int err) { return {err, std::system_category()}; }

// writeAll writes data at offset 0; 0 or the system's error.
int writeAll(int fd, std::string_view data) {
  off_t at = 0;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return 0;
}

// readHead reads up to n bytes from offset 0; 0 or the system's error.
int readHead(int fd, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return 0;
}

// writer is one WriteInPlace on an open file.
struct writer {
  writer(const std::filesystem::path& p, int f, bool c) : path(p), fd(f), created(c) {}

  const std::filesystem::path& path;
  const int fd;
  const bool created;
  off_t oldSize = 0;
  std::string head;    // the old bytes the new content overwrites
  bool wrote = false;  // content bytes may have changed

  // fail puts the old state back as far as it can and reports err.
  WriteError fail(const char* op, int err) {
    if (created) {
      ::unlink(path.c_str());
    } else {
      if (wrote) (void)writeAll(fd, head);
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size != oldSize) (void)::ftruncate(fd, oldSize);
      if (wrote) (void)::fsync(fd);
    }
    ::close(fd);
    return {sys(err), op};
  }

  WriteError run(std::string_view data, const InPlace& how) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("open", errno);
    if (!S_ISREG(st.st_mode)) return fail("open", EINVAL);
    oldSize = st.st_size;
    if (how.SetMode && !created && ::fchmod(fd, how.Mode) != 0) return fail("chmod", errno);
    const auto size = static_cast<off_t>(data.size());
    if (int err = readHead(fd, static_cast<std::size_t>(std::min(oldSize, size)), head)) return fail("read", err);
    // Reserve the room first: a full disk or the file-size limit refuses
    // it before any byte changes. A file system that cannot reserve is
    // written all the same; its failures are undone below.
    if (size > oldSize) {
      const int err = ::posix_fallocate(fd, 0, size);
      if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) return fail("write", err);
    }
    wrote = true;
    if (int err = writeAll(fd, data)) return fail("write", err);
    if (size < oldSize && ::ftruncate(fd, size) != 0) return fail("write", errno);
    if (::fsync(fd) != 0) return fail("sync", errno);
    // The content is on disk: a failing close changes nothing about it.
    ::close(fd);
    return {};
  }
};

}  // namespace

std::string WriteError::Text(const std::filesystem::path& path) const {
  return std::string(Op) + " " + path.string() + ": " + Code.message();
}

WriteError WriteInPlace(const std::filesystem::path& path, std::string_view data, InPlace how) {
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, how.Mode);
    created = fd >= 0;
  }
  if (fd < 0) return {sys(errno), "open"};
  return writer(path, fd, created).run(data, how);
}

}  // namespace common
