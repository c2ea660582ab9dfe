// Cost of a change signal and of an event for the sender, with listeners
// that read and one that never does. Prints its figures; --smoke is short.
#include "core/events.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 1000 : 200000;
  for (int n : {0, 10, 100}) {
    boost::asio::io_context io;
    auto hub = core::Hub::Make();
    std::vector<std::shared_ptr<core::Subscription>> subs;
    for (int i = 0; i < n; ++i) subs.push_back(hub->Subscribe(io.get_executor()));
    auto drain = [&] {  // every listener but the first reads
      for (std::size_t i = 1; i < subs.size(); ++i) {
        while (subs[i]->Changed.try_receive([](auto) {})) {
        }
        while (subs[i]->Events.try_receive([](auto, auto) {})) {
        }
      }
    };
    auto time = [&](auto send) {
      std::chrono::steady_clock::duration total{};
      for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        send();
        total += std::chrono::steady_clock::now() - t0;
        if (i % 16 == 0) drain();
      }
      return std::chrono::duration<double, std::nano>(total).count() / rounds;
    };
    const double notify = time([&] { hub->Notify(); });
    const double emit = time([&] { hub->Emit("source_connected", {{"route", "twitch"}}); });
    std::printf("%3d listeners: notify %.0f ns, emit %.0f ns\n", n, notify, emit);
  }
  return 0;
}
