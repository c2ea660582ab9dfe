#!/usr/bin/env bash
# Installs what is missing and builds the backend. The backend program is not
# there yet: for now this only builds the libraries, tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_LOCK_CHECKS=OFF -DZD_TESTS=OFF
cmake --build build-run -j "$(bash scripts/jobs.sh)"
if [[ -x build-run/backend/zentudelay ]]; then
  exec build-run/backend/zentudelay "$@"
fi
echo "built; the backend program does not exist yet"
