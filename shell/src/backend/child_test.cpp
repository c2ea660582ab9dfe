// The child facility with real programs: exit codes, a kill, files that
// cannot be started, and what the child inherits of our descriptors.
#include "backend/supervisor.h"
#include "common/testing/files.h"
#include "common/testing/slowdown.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <map>

namespace backend {
namespace {

using namespace std::chrono_literals;

struct ChildTest : ::testing::Test {
  boost::asio::thread_pool pool{1};

  Started start(std::vector<std::string> args, const std::filesystem::path& exe = "/bin/sh") {
    return StartChild(exe, args, pool);
  }
  // end waits (bounded) for the watcher's report of the end.
  static std::optional<int> end(Process& p) {
    std::promise<std::optional<int>> code;
    p.Watch([&](std::optional<int> c) { code.set_value(c); });
    auto f = code.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
};

TEST_F(ChildTest, ReportsTheExitCodeOrNoneAfterAKill) {
  for (int code : {0, 1, 3, 255}) {
    auto s = start({"-c", "exit " + std::to_string(code)});
    ASSERT_TRUE(s.process) << s.error;
    EXPECT_EQ(end(*s.process), code);
    EXPECT_TRUE(s.process->WaitEnd(0ms));
    s.process->Terminate();  // after the reap: reaches nobody
  }
  auto s = start({"-c", "sleep 30"});
  ASSERT_TRUE(s.process) << s.error;
  EXPECT_FALSE(s.process->WaitEnd(50ms));
  s.process->Terminate();
  EXPECT_TRUE(s.process->WaitEnd(5s));
  EXPECT_EQ(end(*s.process), std::nullopt);
}

TEST_F(ChildTest, FilesThatCannotRunAreRefusedWithTheSystemsText) {
  common::testing::TempDir dir("zd-child");
  common::testing::WriteFile(dir / "plain", "#!/bin/sh\nexit 0\n");
  const struct {
    std::filesystem::path exe;
    const char* error;
  } rows[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "plain", "Permission denied"},
      {dir.path(), "Permission denied"},
  };
  for (const auto& r : rows) {
    auto s = start({}, r.exe);
    EXPECT_FALSE(s.process) << r.exe;
    EXPECT_EQ(s.error, r.error) << r.exe;
  }
}

// childOf is the pid of a child of this process (the one the test started).
pid_t childOf(pid_t parent) {
  DIR* d = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string stat = common::testing::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      found = std::atoi(e->d_name);
  }
  ::closedir(d);
  return found;
}

TEST_F(ChildTest, TheChildGetsDevNullAndNoneOfOurDescriptors) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // not close-on-exec
  auto s = start({"-c", "exec sleep 30"});
  ASSERT_TRUE(s.process) << s.error;
  const pid_t pid = childOf(::getpid());
  ASSERT_GT(pid, 0);
  std::map<std::string, std::string> fds;
  // Read once sleep sleeps: before that it may still be the shell, or the
  // loader may still hold open the libraries it maps.
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto sleeping = [&] {
    const std::string stat = common::testing::ReadFile(proc + "/stat");
    const auto close = stat.rfind(')');
    return common::testing::ReadFile(proc + "/comm") == "sleep\n" && close != std::string::npos &&
           stat.compare(close, 4, ") S ") == 0;
  };
  for (const auto end = std::chrono::steady_clock::now() + common::testing::Scaled(20s); !sleeping();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "sleep never slept";
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds[e.path().filename().string()] = std::filesystem::read_symlink(e.path()).string();
  EXPECT_EQ(fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  s.process->Terminate();
  EXPECT_EQ(end(*s.process), std::nullopt);
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(BackendOf, MatchesTheProgramAndItsDataFolder) {
  using namespace std::string_literals;
  const struct {
    std::string cmdline;
    bool is;
  } rows[] = {
      {"zentudelay\0-data\0/d x\0-parent-pid\0042\0"s, true},
      {"/opt/app/zentudelay\0--data\0/d x\0"s, true},
      {"zentudelay\0-data=/d x\0"s, true},
      {"zentudelay\0--data=/d x\0"s, true},
      {"zentudelay\0-data\0/d\0"s, false},         // another folder
      {"zentudelay\0-data\0/d x/\0"s, false},      // another text
      {"zentudelay\0-data\0"s, false},              // no folder after the flag
      {"zentudelay\0-data\0/d x"s, false},          // cut short
      {"zentu_delay\0-data\0/d x\0"s, false},      // the shell
      {"sh\0zentudelay\0-data\0/d x\0"s, false},  // another program
      {""s, false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsBackendOf(r.cmdline, "/d x"), r.is) << r.cmdline;
}

// A backend of the folder that is not our child is found, and its end seen.
TEST_F(ChildTest, FindsARunningBackendOfTheFolder) {
  const common::testing::TempDir dir;
  const auto exe = dir / "zentudelay";
  std::filesystem::copy_file("/bin/sh", exe);
  // A shell named so that stops itself, holding its arguments.
  auto s = start({"-c", "kill -STOP $$", "-data", (dir / "data").string()}, exe);
  ASSERT_TRUE(s.process) << s.error;
  std::shared_ptr<Process> found;
  for (int i = 0; i < 500 && !found; ++i) {
    found = FindBackendOf(dir / "data", 1, pool);
    if (!found) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(found);
  EXPECT_FALSE(FindBackendOf(dir / "data", ::getpid(), pool)) << "our own child";
  EXPECT_FALSE(FindBackendOf(dir / "other", 1, pool));
  EXPECT_FALSE(found->WaitEnd(0ms));
  s.process->Terminate();
  EXPECT_TRUE(found->WaitEnd(10s));
  EXPECT_EQ(end(*s.process), std::nullopt);
}

TEST(Sidecar, LiesBesideTheProgram) {
  std::string err;
  const auto p = SidecarPath(err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->filename(), "zentudelay");
  EXPECT_EQ(p->parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace backend
