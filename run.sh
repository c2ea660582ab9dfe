#!/usr/bin/env bash
# Installs what is missing, builds the backend and starts it with its
# settings and logs in ./data. Extra arguments go to the backend, e.g.
# ./run.sh -web backend/web to serve the web UI from the source folder.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
source scripts/build_flags.sh
cmake -S . -B build-run "${normal_flags[@]}" -DZD_LOCK_CHECKS=OFF -DZD_TESTS=OFF
cmake --build build-run -j "$(bash scripts/jobs.sh)" --target zentudelay
port=$(python3 scripts/http_port.py ./data "$@")
echo "control UI: http://127.0.0.1:${port}/"
echo "Ctrl+C stops the backend."
exec build-run/backend/zentudelay -data ./data "$@"
