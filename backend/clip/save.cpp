// Writing a clip: a temporary file beside the target, filled straight from
// the frame bodies, flushed and renamed into place.
#include "clip/mp4.h"

#include "common/dirs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace clip {

namespace {

Error systemError(const std::string& what) {
  // errno is copied first, because building the strings below may call library functions that
  // change it.
  const int e = errno;
  boost::system::error_code ec(e, boost::system::system_category());
  return Error(ec, what + ": " + ec.message());
}

// mkdirAll creates dir and its missing parents.
Error mkdirAll(const std::filesystem::path& dir) {
  if (std::error_code ec = common::MakeDirs(dir, 0755)) {
    boost::system::error_code bec(ec.value(), boost::system::system_category());
    return Error(bec, "mkdir " + dir.string() + ": " + bec.message());
  }
  return {};
}

// tempFile removes its file on every way out unless it was renamed.
struct tempFile {
  std::string name;
  int fd = -1;
  bool renamed = false;

  // name is set only once the file has been created, so a failed open unlinks nothing.
  ~tempFile() {
    if (fd >= 0) ::close(fd);
    if (!name.empty() && !renamed) ::unlink(name.c_str());
  }
};

}  // namespace

Error writeImage(int fd, const image& img, const std::string& name) {
  std::vector<iovec> iov;
  iov.reserve(img.payloads.size() + 1);
  // iovec has no const form; writev only reads through these pointers, so the frame bodies stay
  // unchanged.
  iov.push_back({const_cast<std::uint8_t*>(img.head.data()), img.head.size()});
  for (Payload p : img.payloads) {
    if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  for (std::size_t i = 0; i < iov.size();) {
    // writev rejects a call with more than IOV_MAX entries, so long lists go out in several calls.
    const int n = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
    const ssize_t w = ::writev(fd, &iov[i], n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return systemError("write " + name);
    }
    // Step past what was written; a short write resumes inside an entry.
    auto left = static_cast<std::size_t>(w);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    // With entries of 4, 3 and 5 bytes and 6 written, the first is used up, left is 2, and the
    // second is moved on by 2 with 1 byte still to write.
    if (left > 0) {
      iov[i].iov_base = static_cast<std::uint8_t*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return {};
}

Error Save(const std::filesystem::path& path, std::span<const engine::Frame> headers,
           std::span<const engine::Frame> frames, Info& out) {
  out = {};
  // Both steps work in memory, so a refusal returns before the disk is touched.
  built b;
  if (Error err = build(headers, frames, b)) return err;
  image img;
  if (Error err = assemble(b.tracks, img)) return err;

  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (Error err = mkdirAll(folder)) return err;
  tempFile tmp;
  std::string pattern = (folder / ".zentuclip-XXXXXX").string();
  // mkostemp replaces the X's in pattern itself, which then holds the real name. The file lies in
  // the target's folder because rename cannot cross file systems.
  tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (tmp.fd < 0) return systemError("open " + pattern);
  tmp.name = pattern;

  if (Error err = writeImage(tmp.fd, img, tmp.name)) return err;
  // The data is flushed before the rename, so that the final name does not appear ahead of its
  // contents after a crash.
  if (::fsync(tmp.fd) != 0) return systemError("sync " + tmp.name);
  const int fd = tmp.fd;
  // Cleared before closing, or the destructor would close the number a second time, when another
  // thread may already have been given it.
  tmp.fd = -1;
  if (::close(fd) != 0) return systemError("close " + tmp.name);
  if (::rename(tmp.name.c_str(), path.c_str()) != 0) return systemError("rename " + tmp.name + " " + path.string());
  // The temporary name is gone now, and the destructor must not unlink it.
  tmp.renamed = true;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return systemError("stat " + path.string());

  out.Path = path.string();
  out.DurationMs = b.durationMs;
  out.Bytes = st.st_size;
  out.Width = b.width;
  out.Height = b.height;
  out.HasAudio = b.hasAudio;
  return {};
}

}  // namespace clip
