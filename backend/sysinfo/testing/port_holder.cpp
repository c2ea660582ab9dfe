// Test helper: listens on a loopback port, prints the port and holds it
// until its standard input closes. Tests copy it under other program names.
//   port_holder 4|6
// With 6 it listens on ::1 only, and keeps the same port number bound (not
// listening) on IPv4 as well, so no other program's IPv4 listener can share
// the number while a test looks the port up in both tables.
#include "common/testing/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// reserveV4 binds 0.0.0.0:port without listening; -1 when the number is taken.
int reserveV4(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const bool v6 = argc > 1 && std::strcmp(argv[1], "6") == 0;
  int port = 0;
  for (int tries = 0;; ++tries) {
    const int fd = common::testing::ListenLoopback(v6, 0, false, port);
    if (fd < 0 || tries == 100) return 1;
    if (!v6 || reserveV4(port) >= 0) break;
    ::close(fd);
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
