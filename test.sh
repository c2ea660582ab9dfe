#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, an
# ASan+UBSan build, a TSan build of the threaded tests, and a short run of
# every fuzz target on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
jobs=$(bash scripts/jobs.sh)
fuzz_seconds=${ZD_FUZZ_SECONDS:-10}

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_LOCK_CHECKS=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

echo "== build"
configure build
cmake --build build -j "$jobs"
echo "== tests"
ctest --no-tests=error --test-dir build --output-on-failure -j "$jobs" --timeout 300 | tee build/ctest.log

echo "== ASan+UBSan"
configure build-asan -DZD_SANITIZE="address;undefined"
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --no-tests=error --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE bench

echo "== TSan (threaded tests)"
configure build-tsan -DZD_SANITIZE=thread
cmake --build build-tsan -j "$jobs" --target zd_threaded_tests
TSAN_OPTIONS=halt_on_error=1 ctest --no-tests=error --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L threaded

echo "== fuzz smoke (${fuzz_seconds}s each)"
CC=clang CXX=clang++ configure build-fuzz -DZD_FUZZ=ON -DZD_TESTS=OFF
cmake --build build-fuzz -j "$jobs" --target zd_fuzz_targets
for bin in build-fuzz/fuzz/fuzz_*; do
  [[ -x "$bin" ]] || continue
  name=${bin##*/fuzz_}
  corpus=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
  echo "-- $name"
  "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -artifact_prefix="$corpus." -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>"$corpus.log" ||
    { tail -50 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done

echo "== summary of the normal build's tests"
grep -E 'tests passed|tests failed|^Total Test time' build/ctest.log
