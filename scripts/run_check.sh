#!/usr/bin/env bash
# Runs the README's ./run.sh as a new user would, twice on one fresh data
# folder: each start must print the address it serves, answer GET
# /api/v1/state there and end with status 0 on a signal. The second start
# finds its port in the settings the first one saved.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
read -r http rtmp < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

# start OUT ARGS...: ./run.sh in the background; waits until the state
# answers on $http (the build comes first, so the wait is long).
start() {
  local out=$1
  shift
  ./run.sh "$@" >"$out" 2>&1 &
  pid=$!
  for ((i = 0; i < 3600; i++)); do
    if curl -sf -o /dev/null "http://127.0.0.1:$http/api/v1/state"; then
      grep -qx "control UI: http://127.0.0.1:$http/" "$out" && return 0
      echo "run.sh did not print its address"; cat "$out"; return 1
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run.sh ended before the backend answered"; cat "$out"; return 1
    fi
    sleep 0.5
  done
  echo "run.sh: no answer on port $http"; tail -n 40 "$out"; return 1
}

# stop SIGNAL OUT: the backend must end with status 0.
stop() {
  kill -"$1" "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=
  if ((status != 0)); then echo "run.sh ended with status $status after SIG$1"; tail -n 40 "$2"; return 1; fi
}

start "$tmp/first.out" -data "$tmp/data" -http-port "$http" -rtmp-port "$rtmp"
stop INT "$tmp/first.out"
start "$tmp/second.out" -data "$tmp/data"
stop TERM "$tmp/second.out"
echo "run.sh: started and stopped twice on port $http"
