#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# (the web UI's node and browser tests, the desktop app's display tests and
# the benchmarks' smoke runs), an ASan+UBSan build (every GoogleTest
# program: they are compiled only in the sanitizer builds, which run them;
# and the fuzz targets, which share its objects), a TSan build of the
# threaded tests, and a short run of every fuzz target on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")"
fuzz_seconds=${ZD_FUZZ_SECONDS:-10}
source scripts/build_flags.sh
# Sanitizer builds: not optimised, which compiles them in half the time
# (ASan's checks cost the most to optimise); the tests still run faster
# than their peers make them wait. Their programs, some hundreds of MB,
# are linked by lld, in a quarter of GNU ld's time, and position-dependent:
# no relocations to apply at each start (every test starts one anew).
sanitizer_flags=("${normal_flags[@]}" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -DZD_TEST_OPTIMIZE=-O0
  -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -no-pie")
# A key pair made by minisign at configure time, for the display test of an
# update install; the test serves the releases on a port of its own.
update_flags=(-DZD_UPDATE_PUBKEY=test)
# The tests' waits scale with ZD_TEST_SLOWDOWN (1 when unset); the
# sanitizer builds run several times slower and wait that much longer.
slowdown() { awk -v a="${ZD_TEST_SLOWDOWN:-1}" -v b="$1" 'BEGIN { print a * b }'; }
# Each stage's wall and CPU time, printed at the end (also after a failure).
source scripts/stages.sh
trap stage_table EXIT

stage set-up
bash scripts/deps.sh
jobs=$(bash scripts/jobs.sh)
# Tests spend much of their time waiting for their peers: two at a time per
# job keep the cores busy (the suite holds at three per core).
test_jobs=$((jobs * 2))

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DZD_LOCK_CHECKS=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

stage build
# gcc 12 destroys a lambda made inside a co_await expression twice: no
# source may have one that owns its captures.
perl scripts/coroutine_check.pl
configure build "${normal_flags[@]}" "${update_flags[@]}" -DZD_UNIT_TESTS=OFF
cmake --build build -j "$jobs"
stage tests
ctest --no-tests=error --test-dir build --output-on-failure -j "$test_jobs" --timeout 300 | tee build/ctest.log

stage "./run.sh as a new user runs it"
bash scripts/run_check.sh

stage ASan+UBSan
# clang, whose libFuzzer the fuzz targets need: one build compiles the
# tests and the fuzz targets (gcc builds the rest).
CC=clang CXX=clang++ configure build-asan -DZD_SANITIZE="address;undefined" -DZD_FUZZ=ON "${sanitizer_flags[@]}"
cmake --build build-asan -j "$jobs" --target zd_tests zd_fuzz_targets
ZD_TEST_SLOWDOWN=$(slowdown 2) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --no-tests=error --test-dir build-asan --output-on-failure -j "$test_jobs" --timeout 600 -LE "bench|node|display"

stage "TSan (threaded tests)"
configure build-tsan -DZD_SANITIZE=thread "${sanitizer_flags[@]}"
cmake --build build-tsan -j "$jobs" --target zd_threaded_tests
ZD_TEST_SLOWDOWN=$(slowdown 4) TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" ctest --no-tests=error --test-dir build-tsan --output-on-failure -j "$test_jobs" --timeout 600 -L threaded

stage "fuzz smoke (${fuzz_seconds}s each)"
ls build-asan/fuzz/fuzz_* | xargs -P "$jobs" -I{} bash scripts/fuzz_one.sh {} "$fuzz_seconds"

stage "summary of the normal build's tests"
grep -E 'tests passed|tests failed|^Total Test time' build/ctest.log
echo "disk used by the builds:"
du -sh build build-asan build-tsan build-run 2>/dev/null || true
