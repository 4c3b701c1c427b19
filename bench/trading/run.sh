#!/usr/bin/env bash
# Trading benchmarks: concurrent settlements (settlements.mjs), on SQLite, then on a throw-away
# PostgreSQL cluster; BENCH_DATABASE=postgresql://... runs them on that database only.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${BENCH_DATABASE:-} ]]; then
  exec node bench/trading/settlements.mjs "$@"
fi
status=0
echo "-- SQLite"
node bench/trading/settlements.mjs "$@" || status=1
pgdir=$(mktemp -d /tmp/orv-bench-pg.XXXXXX)
if url=$(scripts/pg-temp.sh start "$pgdir"); then
  echo "-- PostgreSQL"
  BENCH_DATABASE=$url node bench/trading/settlements.mjs "$@" || status=1
  scripts/pg-temp.sh stop "$pgdir"
else
  echo "PostgreSQL not available: skipped"
  rm -rf "$pgdir"
fi
exit $status
