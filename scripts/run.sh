#!/usr/bin/env bash
# Starts the service on loopback with its SQLite data in ./var, serving the built interface,
# and opens the desktop window when a display exists. Ctrl+C stops everything.
# MARKET=1 first starts the stand-in marketplace (tools/orv-market, seeded from
# tools/orv-market/seed.json) and hands its two platform addresses to the service.
# With a display the login machine is registered as the handler of orvagent://;
# AGENT=1 also starts it. An agent started later through the address keeps running
# until it is quit.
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

service_args=()
if [[ ${MARKET:-0} == 1 ]]; then
  market_out=$(mktemp)
  build/bin/orv-market --listen pangxie=127.0.0.1:0 --listen panzhi=127.0.0.1:0 --control 127.0.0.1:0 \
    --control-token "${ORV_MARKET_TOKEN:-orv-market}" --seed tools/orv-market/seed.json >"$market_out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -qx ready "$market_out" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$market_out" >&2; echo "orv-market did not start" >&2; exit 1; }
    sleep 0.1
  done
  for code in pangxie panzhi; do
    service_args+=(--platform-url "$code=$(awk -v c="$code" '$1 == c {print $2}' "$market_out")")
  done
  echo "交易平台替身：$(grep -E '^(pangxie|panzhi|control) ' "$market_out" | tr '\n' ' ')(控制令牌 ${ORV_MARKET_TOKEN:-orv-market})"
  rm -f "$market_out"
fi

build/bin/orv-service --listen "127.0.0.1:$port" --data "$data" --ui dist "${service_args[@]}" &
pids+=($!)
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/api/v1/auth/status" >/dev/null 2>&1 && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "orv-service did not start" >&2; exit 1; }
  sleep 0.1
done
echo "Orvane号商工作台: http://127.0.0.1:$port/  (data: $data)"

if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  if build/bin/orv-agent --register; then
    echo "登录机：build/bin/orv-agent（已注册 orvagent://）"
  fi
  ORV_SERVICE_ORIGIN="http://127.0.0.1:$port" build/bin/orv-workbench &
  pids+=($!)
  if [[ ${AGENT:-0} == 1 ]]; then
    build/bin/orv-agent --service "http://127.0.0.1:$port" &
    pids+=($!)
  fi
fi
wait -n "${pids[@]}" || true
