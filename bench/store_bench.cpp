// Prints the cost of the settings store's two everyday operations: Get (a
// copy of the document under the read lock) and Update (normalise, validate
// and the atomic file write, flushed to disk).
#include "config/store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int gets = smoke ? 100 : 100000;
  const int updates = smoke ? 5 : 200;

  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-store-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("store_bench: mkdtemp");
    return EXIT_FAILURE;
  }
  const std::filesystem::path dir = tmpl;
  int rc = EXIT_SUCCESS;
  {
    std::optional<config::StoreError> err;
    auto store = config::Store::Open(dir / "config.json", err);
    if (!store) {
      std::fprintf(stderr, "store_bench: %s\n", err->message.c_str());
      rc = EXIT_FAILURE;
    } else {
      std::size_t sink = 0;
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < gets; ++i) sink += store->Get().routes->size();
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / gets;
      std::printf("store Get: %.3f us per call (%d calls)\n", us, gets);

      start = std::chrono::steady_clock::now();
      for (int i = 0; i < updates && rc == EXIT_SUCCESS; ++i) {
        if (auto e = store->Update([](config::Config& c) -> std::optional<config::StoreError> {
              c.delay.memoryMB += 1;
              return std::nullopt;
            })) {
          std::fprintf(stderr, "store_bench: %s\n", e->message.c_str());
          rc = EXIT_FAILURE;
        }
      }
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / updates;
      std::printf("store Update with fsync: %.3f ms per call (%d calls)\n", ms, updates);
      if (sink != 4u * gets) rc = EXIT_FAILURE;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
