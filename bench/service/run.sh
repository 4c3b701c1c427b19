#!/usr/bin/env bash
# Service throughput and latency with wrk on loopback (wrk is a second process):
#   floor         a bare Beast server answering a fixed JSON body
#   /auth/me      with a session (identity of the signed-in operator)
#   /common/jwe/public_keys
# on SQLite and, when PostgreSQL is available, on PostgreSQL; plus the p50 of
# sign-in (argon2id + RSA). Targets: /auth/me >= 50% of the floor's
# throughput, p99 < 5 ms at 64 connections; sign-in p50 < 250 ms.
#
# Env: BUILD (default build), DURATION (seconds, default 8), CONNECTIONS (64),
#      ORV_BENCH_DATABASE=postgresql://... (else a throw-away cluster is started
#      when initdb is available).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
BIN=$BUILD/bin
DURATION=${DURATION:-8}
CONNECTIONS=${CONNECTIONS:-64}
WORK=$(mktemp -d /tmp/orv-bench-XXXXXX)
chmod 711 "$WORK"  # the throw-away PostgreSQL cluster runs as postgres below it
PIDS=()
PG_STARTED=""
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [[ -n $PG_STARTED ]]; then
    runuser -u postgres -- "$PG_STARTED/pg_ctl" -D "$WORK/pg/data" -m fast stop >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wrk_run URL [header] -> "rps p99ms"
wrk_run() {
  local url=$1; shift
  local out
  out=$(wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" "$url")
  local rps p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [[ -n $non2xx ]] && echo "warning: $non2xx non-2xx answers for $url" >&2
  # p99 to milliseconds
  p99=$(python3 -c "import re,sys; v='$p99'; m=re.match(r'([0-9.]+)(us|ms|s)',v); n=float(m.group(1)); print(round(n/1000 if m.group(2)=='us' else n*1000 if m.group(2)=='s' else n,3))")
  echo "$rps $p99"
}

wait_listening() {
  for _ in $(seq 1 200); do grep -q "listening on" "$1" && return 0; sleep 0.1; done
  echo "not started: $(cat "$1")" >&2; return 1
}

FLOOR_PORT=$(free_port)
"$BIN/orv-bench-floor" "$FLOOR_PORT" >"$WORK/floor.log" 2>&1 &
PIDS+=($!)
wait_listening "$WORK/floor.log"

report() { printf '%-12s %-28s %12s %10s %s\n' "$@"; }
report backend endpoint "req/s" "p99 ms" "notes"

bench_backend() {
  local name=$1 database=$2
  local port data log
  port=$(free_port); data="$WORK/data-$name"; log="$WORK/service-$name.log"
  local args=(--listen "127.0.0.1:$port" --data "$data" --admin-username admin --admin-password Init-bench-1 --phone-listen off)
  [[ -n $database ]] && args+=(--database "$database")
  "$BIN/orv-service" "${args[@]}" >"$log" 2>&1 &
  PIDS+=($!)
  wait_listening "$log"
  local out cookie signin
  out=$(node bench/service/signin.mjs "http://127.0.0.1:$port" admin Init-bench-1 20)
  signin=$(head -1 <<<"$out")
  cookie=$(tail -1 <<<"$out")
  # the floor is measured right before, so both see the same machine load
  local floor_rps floor_p99 me_rps me_p99 key_rps key_p99
  read -r floor_rps floor_p99 <<<"$(wrk_run "http://127.0.0.1:$FLOOR_PORT/")"
  report "$name" "floor (fixed body)" "$floor_rps" "$floor_p99" ""
  read -r me_rps me_p99 <<<"$(wrk_run "http://127.0.0.1:$port/api/v1/auth/me" -H "Cookie: $cookie")"
  read -r key_rps key_p99 <<<"$(wrk_run "http://127.0.0.1:$port/api/v1/common/jwe/public_keys")"
  local share
  share=$(python3 -c "print(f'{100*$me_rps/$floor_rps:.0f}% of floor')")
  report "$name" "GET /auth/me" "$me_rps" "$me_p99" "$share"
  report "$name" "GET /common/jwe/public_keys" "$key_rps" "$key_p99" ""
  report "$name" "POST /auth/login" "-" "-" "$signin"
}

bench_backend sqlite ""

PGDB=${ORV_BENCH_DATABASE:-}
if [[ -z $PGDB ]]; then
  PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
  if [[ -n $PGBIN && -x $PGBIN/initdb ]] && id postgres >/dev/null 2>&1 && [[ $(id -u) == 0 ]]; then
    mkdir -p "$WORK/pg" && chown postgres "$WORK/pg"
    runuser -u postgres -- "$PGBIN/initdb" -D "$WORK/pg/data" -A trust -U postgres >/dev/null
    PGPORT=$(free_port)
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$WORK/pg/data" -o "-p $PGPORT -k $WORK/pg -c listen_addresses=127.0.0.1" -l "$WORK/pg/log" -w start >/dev/null
    PG_STARTED=$PGBIN
    PGDB="postgresql://postgres@127.0.0.1:$PGPORT/postgres"
  fi
fi
if [[ -n $PGDB ]]; then
  name="orv_bench_$$"
  psql "$PGDB" -qc "CREATE DATABASE $name" >/dev/null
  bench_backend postgresql "$(python3 -c "import sys,urllib.parse as u; p=u.urlparse('$PGDB'); print(p._replace(path='/$name').geturl())")"
else
  echo "PostgreSQL not available: set ORV_BENCH_DATABASE to include it" >&2
fi
