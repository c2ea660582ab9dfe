// Test helper: listens on a loopback port, prints the port and holds it
// until its standard input closes. Tests copy it under other program names.
//   port_holder 4|6
#include "common/testing/net.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool v6 = argc > 1 && std::strcmp(argv[1], "6") == 0;
  int port = 0;
  if (common::testing::ListenLoopback(v6, 0, false, port) < 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
