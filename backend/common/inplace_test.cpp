#include "common/inplace.h"

#include "common/testing/files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace common {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct stat statOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

TEST(WriteInPlace, ReplacesTheContentOfTheSameFile) {
  struct Case {
    const char* name;
    const char* old;  // nullptr: no file
    std::string data;
    mode_t mode;      // of the old file
    InPlace how;
    mode_t want;      // mode afterwards
  } cases[] = {
      {"grows", "old", std::string(100000, 'n'), 0644, {}, 0644},
      {"shrinks", "a much longer old content", "new", 0644, {}, 0644},
      {"empties", "old", "", 0600, {}, 0600},
      {"created owner-only", nullptr, "new", 0, {}, 0600},
      {"SetMode restricts an existing file", "old", "token", 0644, {.SetMode = true}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zd-inplace");
    const fs::path p = dir / "f";
    if (c.old) {
      WriteFile(p, c.old);
      ::chmod(p.c_str(), c.mode);
    }
    const ino_t ino = statOf(p).st_ino;
    WriteError err = WriteInPlace(p, c.data, c.how);
    ASSERT_FALSE(err) << err.Text(p);
    EXPECT_EQ(ReadFile(p), c.data);
    EXPECT_EQ(statOf(p).st_mode & 0777, c.want);
    if (c.old) {
      EXPECT_EQ(statOf(p).st_ino, ino);
    }
  }

  // A link's target is rewritten; the link stays a link.
  TempDir dir("zd-inplace");
  WriteFile(dir / "target", "old");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_FALSE(WriteInPlace(dir / "link", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(ReadFile(dir / "target"), "new");

  // Only regular files.
  fs::create_directory(dir / "folder");
  EXPECT_EQ(WriteInPlace(dir / "folder", "x").Code, std::errc::is_a_directory);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  WriteError fifo = WriteInPlace(dir / "fifo", "x");
  EXPECT_EQ(fifo.Code, std::errc::invalid_argument);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_EQ(WriteInPlace(dir / "missing" / "f", "x").Text(dir / "missing" / "f"),
            "open " + (dir / "missing" / "f").string() + ": No such file or directory");
}

TEST(WriteInPlace, FileSizeLimitKeepsTheOldBytes) {
  TempDir dir("zd-inplace");
  const fs::path p = dir / "f";
  const std::string old(1000, 'o');
  WriteFile(p, old);
  const ino_t ino = statOf(p).st_ino;
  testing::FileSizeLimit limit(4096);
  WriteError err = WriteInPlace(p, std::string(10000, 'n'));
  EXPECT_EQ(err.Code, std::errc::file_too_large) << err.Text(p);
  EXPECT_EQ(err.Text(p), "write " + p.string() + ": File too large");
  EXPECT_EQ(ReadFile(p), old);
  EXPECT_EQ(statOf(p).st_ino, ino);
  // A file that was not there is not left behind.
  EXPECT_TRUE(WriteInPlace(dir / "new", std::string(10000, 'n')));
  EXPECT_FALSE(fs::exists(dir / "new"));
  // Below the limit all is well.
  EXPECT_FALSE(WriteInPlace(p, "short"));
  EXPECT_EQ(ReadFile(p), "short");
}

// inSmallFS runs check in a child process with a mount namespace of its
// own, where a 64 KiB tmpfs is mounted on a fresh folder; check gives ""
// when everything held, else what did not. The outcome starts with "skip:"
// where no file system can be mounted.
std::string inSmallFS(const std::function<std::string(const fs::path&)>& check) {
  TempDir dir("zd-inplace");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      out = std::string("skip: cannot mount a file system here: ") + std::strerror(errno);
    } else {
      out = check(dir.path());
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
  return out;
}

TEST(WriteInPlace, FullAndReadOnlyDisksKeepTheOldBytes) {
  const std::string outcome = inSmallFS([](const fs::path& root) -> std::string {
    const fs::path p = root / "f";
    const std::string old(8192, 'o');
    WriteFile(p, old);
    const ino_t ino = statOf(p).st_ino;
    // Fill the disk.
    const int fill = ::open((root / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (::write(fill, block.data(), block.size()) > 0) {
    }
    ::close(fill);

    WriteError err = WriteInPlace(p, std::string(16384, 'n'));
    if (err.Code != std::errc::no_space_on_device) return "growing on a full disk: " + err.Text(p);
    if (ReadFile(p) != old) return "growing on a full disk changed the file";
    if (statOf(p).st_ino != ino) return "growing on a full disk made another file";
    if (WriteInPlace(root / "new", "x").Code != std::errc::no_space_on_device || fs::exists(root / "new")) {
      return "a new file on a full disk was left behind";
    }
    // Shrinking needs no room.
    if (auto e = WriteInPlace(p, "short")) return "shrinking on a full disk: " + e.Text(p);
    if (ReadFile(p) != "short") return "shrinking on a full disk wrote " + ReadFile(p);

    if (::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "remount failed";
    err = WriteInPlace(p, "other");
    if (err.Code != std::errc::read_only_file_system) return "read-only: " + err.Text(p);
    if (ReadFile(p) != "short") return "read-only changed the file";
    return "";
  });
  if (outcome.starts_with("skip:")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace common
