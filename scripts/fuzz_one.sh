#!/usr/bin/env bash
# Runs one libFuzzer target for a few seconds on a copy of its seed corpus:
#   fuzz_one.sh build-asan/fuzz/fuzz_NAME SECONDS
# Prints the fuzzer's last lines and fails when it finds something.
set -uo pipefail
bin=$1
seconds=$2
name=${bin##*/fuzz_}
# Memory per input: the parsers of a peer's AMF must stay within a small
# multiple of their input, references and all.
case $name in
  rtmp_amf0 | rtmp_amf3 | rtmp_server | media_analyzer) rss_mb=512 ;;
  *) rss_mb=2048 ;;
esac
corpus=$(mktemp -d)
cp -r "fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
if "$bin" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$corpus." -rss_limit_mb=$rss_mb \
  -print_final_stats=0 "$corpus" 2>"$corpus.log"; then
  echo "-- $name: clean"
  rm -rf "$corpus" "$corpus.log"
else
  echo "-- $name: FAILED"
  tail -50 "$corpus.log"
  exit 1
fi
