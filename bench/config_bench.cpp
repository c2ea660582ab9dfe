// Prints the cost of one encode + decode of the normalised default settings
// document (the JSON round trip behind every file read and settings patch),
// and for comparison a plain copy of the record, which is already deep.
#include "config/config.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 50 : 20000;

  config::Config doc = config::Default();
  config::Normalize(doc);
  const std::size_t bytes = config::Encode(doc).size();

  std::size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::string text = config::Encode(doc);
    config::Config copy{};
    if (config::Decode(text, copy, config::DecodeMode::Lenient)) {
      std::fprintf(stderr, "config_bench: the default document does not decode\n");
      return EXIT_FAILURE;
    }
    sink += copy.routes->size();
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
  std::printf("config encode+decode of the default document (%zu bytes): %.2f us per round trip (%d rounds)\n", bytes,
              us, rounds);

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    config::Config copy = doc;
    sink += copy.routes->size();
  }
  us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
  std::printf("config copy of the default document: %.3f us per copy\n", us);
  return sink == 8u * rounds ? EXIT_SUCCESS : EXIT_FAILURE;
}
