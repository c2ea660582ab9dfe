// Time of the process look-ups. Prints its figures; --smoke runs a few.
#include "sysinfo/sysinfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 3 : 200;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 1) != 0) return 1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);

  auto time = [&](auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
  };
  std::printf("FindPortOwner (found): %.3f ms\n", time([&] { (void)sysinfo::FindPortOwner(port); }));
  std::printf("FindPortOwner (free port): %.3f ms\n", time([&] { (void)sysinfo::FindPortOwner(1); }));
  std::printf("ProcessRunning (no match): %.3f ms\n",
              time([&] { (void)sysinfo::ProcessRunning({"obs64.exe", "obs.exe", "cs2.exe"}); }));
  std::printf("ProcessAlive: %.4f ms\n", time([&] { (void)sysinfo::ProcessAlive(getpid()); }));
  close(fd);
  return 0;
}
