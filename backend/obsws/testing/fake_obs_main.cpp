// fake_obs runs a FakeOBS until SIGINT, SIGTERM or SIGHUP, or until its
// parent ends, for tests in other languages and for trying the setup
// assistant by hand:
//
//   fake_obs [--password PW] [--port N] [--ffmpeg] [--no-browser-source]
//
// It prints its port on the first line of standard output once it listens.
#include "obsws/testing/fake_obs.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  obsws::testing::FakeOptions opt;
  int port = 0;
  bool noBrowser = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--password" && i + 1 < argc) {
      opt.Password = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--ffmpeg") {
      opt.FFmpeg = true;
    } else if (a == "--no-browser-source") {
      noBrowser = true;
    } else {
      std::fprintf(stderr, "usage: fake_obs [--password PW] [--port N] [--ffmpeg] [--no-browser-source]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  obsws::testing::FakeOBS obs(opt);
  if (noBrowser) obs.SetFaults({.NoBrowserSource = true});
  if (!obs.Start(port)) {
    std::fprintf(stderr, "fake_obs: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("%d\n", obs.Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
