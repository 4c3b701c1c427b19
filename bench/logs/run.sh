#!/usr/bin/env bash
# Logs benchmarks (the operation-log page over 10,000,000 rows) on SQLite, then on a throw-away
# PostgreSQL cluster; BENCH_DATABASE=postgresql://... runs on that database only. BENCH_DATA keeps
# the generated SQLite data between runs; BENCH_ROWS sets the number of rows.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${BENCH_DATABASE:-} ]]; then
  exec node bench/logs/bench.mjs "$@"
fi
status=0
echo "-- SQLite"
node bench/logs/bench.mjs "$@" || status=1
pgdir=$(mktemp -d /tmp/orv-bench-pg.XXXXXX)
if url=$(scripts/pg-temp.sh start "$pgdir"); then
  echo "-- PostgreSQL"
  BENCH_DATABASE=$url BENCH_DATA= node bench/logs/bench.mjs "$@" || status=1
  scripts/pg-temp.sh stop "$pgdir"
else
  echo "PostgreSQL not available: skipped"
  rm -rf "$pgdir"
fi
exit $status
