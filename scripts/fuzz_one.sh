#!/usr/bin/env bash
# Runs one libFuzzer target for a few seconds on a copy of its seed corpus:
#   fuzz_one.sh build-fuzz/fuzz/fuzz_NAME SECONDS
# Prints the fuzzer's last lines and fails when it finds something.
set -uo pipefail
bin=$1
seconds=$2
name=${bin##*/fuzz_}
corpus=$(mktemp -d)
cp -r "fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
if "$bin" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$corpus." -rss_limit_mb=2048 \
  -print_final_stats=0 "$corpus" 2>"$corpus.log"; then
  echo "-- $name: clean"
  rm -rf "$corpus" "$corpus.log"
else
  echo "-- $name: FAILED"
  tail -50 "$corpus.log"
  exit 1
fi
