// Test support: runs a copy of the port_holder program under another
// executable name, holding a loopback port until it is stopped. The test
// target defines PORT_HOLDER as the program's path.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace sysinfo::testing {

// Holder runs a copy of port_holder under another executable name.
struct Holder {
  Holder(const std::string& name, bool v6) {
    char tmpl[] = "/tmp/zd-sysinfo-XXXXXX";
    dir = mkdtemp(tmpl);
    const std::filesystem::path exe = std::filesystem::path(dir) / name;
    std::filesystem::copy_file(PORT_HOLDER, exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string e = exe.string();
    char* args[] = {const_cast<char*>(e.c_str()), const_cast<char*>(v6 ? "6" : "4"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, e.c_str(), &fa, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdinFD = in[1];
    char buf[16] = {};
    EXPECT_GT(read(out[0], buf, sizeof buf - 1), 0);
    close(out[0]);
    port = static_cast<std::uint16_t>(std::atoi(buf));
  }
  // Stop ends the holder and reaps it.
  void Stop() {
    if (stdinFD < 0) return;
    close(stdinFD);
    stdinFD = -1;
    waitpid(pid, nullptr, 0);
  }
  ~Holder() {
    Stop();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  pid_t pid = 0;
  int stdinFD = -1;
  std::uint16_t port = 0;
};

}  // namespace sysinfo::testing
