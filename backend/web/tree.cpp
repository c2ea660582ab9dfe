// The two forms of the web file tree: the table built into the program and
// a folder on disk.
#include "web/tree.h"

#include "web/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace web {
namespace {

void sortEntries(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
}

class embeddedTree final : public Tree {
 public:
  Node Open(std::string_view name) const override {
    Node n;
    if (!ValidName(name)) return n;
    if (const files::File* f = find(name); f != end() && std::string_view(f->name) == name) {
      n.kind = Kind::File;
      n.data.assign(reinterpret_cast<const char*>(f->data), f->size);
      return n;
    }
    // A folder is every name below prefix; sorting keeps them together.
    const std::string prefix = name.empty() ? std::string() : std::string(name) + "/";
    for (const files::File* f = find(prefix); f != end() && std::string_view(f->name).starts_with(prefix); ++f) {
      std::string_view rest = std::string_view(f->name).substr(prefix.size());
      const auto slash = rest.find('/');
      Entry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
      if (n.entries.empty() || n.entries.back().Name != e.Name) n.entries.push_back(std::move(e));
    }
    if (!n.entries.empty() || name.empty()) n.kind = Kind::Dir;
    return n;
  }

 private:
  static const files::File* end() { return files::All + files::Count; }
  // find is the first row whose name is not below key.
  static const files::File* find(std::string_view key) {
    return std::lower_bound(files::All, end(), key,
                            [](const files::File& f, std::string_view k) { return std::string_view(f.name) < k; });
  }
};

// fd closes a descriptor when it goes.
struct fd {
  int v = -1;
  explicit fd(int x) : v(x) {}
  ~fd() {
    if (v >= 0) ::close(v);
  }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
};

// openBeneath opens name below the folder dir, refusing any path (through
// ".." or a symbolic link) that leads out of it.
int openBeneath(int dir, const std::string& name) {
  const char* rel = name.empty() ? "." : name.c_str();
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long r = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
  if (r >= 0 || errno != ENOSYS) return static_cast<int>(r);
  // Kernels before 5.6: resolve fully, then check where it led.
  char base[PATH_MAX], target[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(self.c_str(), base, sizeof base - 1);
  if (n <= 0) return -1;
  base[n] = 0;
  const std::string full = std::string(base) + "/" + name;
  if (!::realpath(full.c_str(), target)) return -1;
  const std::string_view t(target), b(base, static_cast<std::size_t>(n));
  if (t != b && !(t.starts_with(b) && (b == "/" || t[b.size()] == '/'))) {
    errno = EXDEV;
    return -1;
  }
  return ::open(target, O_RDONLY | O_CLOEXEC);
}

class diskTree final : public Tree {
 public:
  explicit diskTree(std::filesystem::path root) : root_(std::move(root)) {}

  Node Open(std::string_view name) const override {
    Node n;
    if (!ValidName(name)) return n;
    fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.v < 0) return n;
    fd f(openBeneath(root.v, std::string(name)));
    if (f.v < 0) {
      n.failed = errno != ENOENT && errno != ENOTDIR && errno != EXDEV && errno != ELOOP;
      return n;
    }
    struct stat st {};
    if (::fstat(f.v, &st) != 0) {
      n.failed = true;
      return n;
    }
    n.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (S_ISDIR(st.st_mode)) {
      if (!readDir(f, n)) return Node{Kind::Missing, {}, {}, {}, true};
      return n;
    }
    if (!S_ISREG(st.st_mode)) return Node{};  // devices, sockets and pipes are not served
    n.kind = Kind::File;
    n.data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t got = ::read(f.v, buf, sizeof buf);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        return Node{Kind::Missing, {}, {}, {}, true};
      }
      n.data.append(buf, static_cast<std::size_t>(got));
    }
    return n;
  }

 private:
  static bool readDir(fd& f, Node& n) {
    DIR* d = ::fdopendir(f.v);
    if (!d) return false;
    f.v = -1;  // closedir closes it
    n.kind = Kind::Dir;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st {};
        dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      n.entries.push_back(Entry{std::string(name), dir});
    }
    ::closedir(d);
    sortEntries(n.entries);
    return true;
  }

  const std::filesystem::path root_;
};

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty()) return true;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= name.size()) {
    auto j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view seg = name.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::shared_ptr<const Tree> Embedded() {
  static const auto tree = std::make_shared<const embeddedTree>();
  return tree;
}

std::shared_ptr<const Tree> Disk(std::filesystem::path root) { return std::make_shared<const diskTree>(std::move(root)); }

}  // namespace web
