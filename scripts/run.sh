#!/usr/bin/env bash
# Starts the service on loopback with its SQLite data in ./var, serving the built interface,
# and opens the desktop window when a display exists. Ctrl+C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${PORT:-8080}
data=${ORV_DATA:-$PWD/var}
mkdir -p "$data"
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

build/bin/orv-service --listen "127.0.0.1:$port" --data "$data" --ui dist &
pids+=($!)
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/api/v1/auth/status" >/dev/null 2>&1 && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "orv-service did not start" >&2; exit 1; }
  sleep 0.1
done
echo "Orvane号商工作台: http://127.0.0.1:$port/  (data: $data)"

if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  ORV_SERVICE_ORIGIN="http://127.0.0.1:$port" build/bin/orv-workbench &
  pids+=($!)
fi
wait -n "${pids[@]}" || true
