#!/usr/bin/env bash
# Reliability under a connection flood (run by hand; not part of make test or
# make bench). Starts the built service on SQLite with a connection cap, holds
# 1.2 x the cap of idle connections (each one reopened when the service closes
# it), makes 1,000 normal requests meanwhile, each on a new connection, and
# prints how many were answered, plus the service's CPU use while only the
# idle flood was held.
#
# Env: BUILD (default build), CAP (default 1000; 0: the service derives it from
#      its file limit), FLOOD_FACTOR (1.2), REQUESTS (1000), FILE_LIMIT (the
#      service's file limit, default 20000), REOPEN (1; 0 leaves the flood
#      connections the service closed closed, to see its CPU use at rest).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
CAP=${CAP:-1000}
FILE_LIMIT=${FILE_LIMIT:-20000}
WORK=$(mktemp -d /tmp/orv-reliability-XXXXXX)
SVC=""
cleanup() {
  if [[ -n $SVC ]]; then kill "$SVC" 2>/dev/null || true; wait "$SVC" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
args=(--listen "127.0.0.1:$port" --data "$WORK/data" --admin-username admin --admin-password Init-reliability-1 --phone-listen off)
((CAP > 0)) && args+=(--max-connections "$CAP")
(ulimit -n "$FILE_LIMIT" && exec "$BUILD/bin/orv-service" "${args[@]}") >"$WORK/service.log" 2>&1 &
SVC=$!
for _ in $(seq 1 200); do grep -q "listening on" "$WORK/service.log" && break; sleep 0.1; done
grep -q "listening on" "$WORK/service.log" || { cat "$WORK/service.log" >&2; exit 1; }
cap=$(sed -n 's/.*accepts at most \([0-9]*\) connections.*/\1/p' "$WORK/service.log")
echo "service: file limit $FILE_LIMIT, connection cap $cap"

# The flood needs 1.2 x the cap of descriptors in the client as well.
ulimit -n "$(ulimit -Hn)"
node bench/service/reliability.mjs "http://127.0.0.1:$port" "$cap" "$SVC"

