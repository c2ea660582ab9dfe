#!/usr/bin/env bash
# Installs what is missing and builds the backend. The backend program is not
# there yet: for now this only builds the libraries, tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(bash scripts/jobs.sh)"
if [[ -x build/backend/zentudelay ]]; then
  exec build/backend/zentudelay "$@"
fi
echo "built; the backend program does not exist yet"
