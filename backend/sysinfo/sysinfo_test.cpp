#include "sysinfo/sysinfo.h"
#include "sysinfo/testing/port_holder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace sysinfo {
namespace {

using testing::Holder;

namespace fs = std::filesystem;

// listenLocal opens a listener of this process on 127.0.0.1.
int listenLocal(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(Sysinfo, PortOwnerOfOtherPrograms) {
  struct Case {
    std::string exe;
    bool v6;
    std::string ask;       // the name ProcessRunning is asked for
    std::string friendly;  // FriendlyName of the found process
    bool own;              // a name no other program runs: its end can be seen
  };
  // Other tests run programs called obs64.exe or cs2 at the same time, so
  // only a name of this run's own tells that a process is gone.
  const std::string game = "zd-game-" + std::to_string(getpid());
  const std::vector<Case> cases = {
      {"obs64.exe", false, "OBS64.EXE", "OBS Studio", false},
      {"MediaMTX.exe", true, "mediamtx.exe", "MediaMTX", false},  // IPv6 only: the second table
      {game, false, game + ".exe", game, true},                   // a Windows name matches the Linux one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    Holder h(c.exe, c.v6);
    auto owner = FindPortOwner(h.port);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->PID, h.pid);
    EXPECT_EQ(owner->Process, c.exe);
    EXPECT_FALSE(owner->Self);
    EXPECT_EQ(FriendlyName(owner->Process), c.friendly);
    EXPECT_TRUE(ProcessRunning({"nothing-like-it.exe", c.ask}));
    EXPECT_TRUE(ProcessAlive(h.pid));
    h.Stop();
    EXPECT_FALSE(FindPortOwner(h.port));
    if (c.own) {
      EXPECT_FALSE(ProcessRunning({c.ask}));
    }
    EXPECT_FALSE(ProcessAlive(h.pid));  // reaped
  }
}

TEST(Sysinfo, OwnListenerAndPortsNobodyListensOn) {
  std::uint16_t port;
  int fd = listenLocal(port);
  auto owner = FindPortOwner(port);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->Self);
  EXPECT_EQ(owner->PID, getpid());
  EXPECT_EQ(ToJson(*owner).dump(), R"({"pid":)" + std::to_string(getpid()) + R"(,"process":")" + owner->Process +
                                       R"(","self":true})");

  // The listener closes while an accepted connection stays open.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int conn = accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  close(fd);
  EXPECT_FALSE(FindPortOwner(port));
  close(conn);
  close(client);
}

TEST(Sysinfo, FriendlyNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"obs64.exe", "OBS Studio"},    {"OBS32.EXE", "OBS Studio"},       {"zentudelay.exe", "ZentuDelay"},
      {"zentu-delay", "ZentuDelay"},  {"nginx", "nginx"},                {"MediaMTX.exe", "MediaMTX"},
      {"rtsp-simple-server.exe", "MediaMTX"}, {"slobs.exe", "Streamlabs"}, {"Streamlabs OBS.exe", "Streamlabs"},
      {"Other.EXE", "Other.EXE"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FriendlyName(in), want) << in;
}

TEST(Sysinfo, ProcessAliveRefusals) {
  EXPECT_TRUE(ProcessAlive(getpid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  std::ifstream maxFile("/proc/sys/kernel/pid_max");
  int pidMax = 0;
  maxFile >> pidMax;
  EXPECT_FALSE(ProcessAlive(pidMax + 1));

  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  EXPECT_FALSE(ProcessAlive(zombie));
  waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(ProcessAlive(zombie));
}

// niceOf reads the nice value of one thread.
int niceOf(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) rest >> field;  // field 19 is the nice value
  return std::stoi(field);
}

TEST(Sysinfo, RaisePriorityReachesEveryThread) {
  if (geteuid() != 0) GTEST_SKIP() << "raising the priority needs root";
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread other([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  });
  EXPECT_FALSE(RaisePriority());
  std::vector<std::string> tids;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') tids.push_back(e->d_name);
  }
  closedir(d);
  EXPECT_GE(tids.size(), 2u);
  for (const auto& t : tids) EXPECT_LT(niceOf(t), 0) << "thread " << t;
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
}

}  // namespace
}  // namespace sysinfo
