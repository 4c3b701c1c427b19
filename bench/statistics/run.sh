#!/usr/bin/env bash
# Statistics on a tenant with 1,000,000 accounts and 200,000 sales over two years: the span
# rebuild, warm report and sales-detail calls under load against orv-bench-floor, and every call
# of the rotation cold (answer cache off). Runs on SQLite, then on a throw-away PostgreSQL
# cluster; BENCH_DATABASE=postgresql://... runs on that database only.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${BENCH_DATABASE:-} ]]; then
  exec node bench/statistics/stats-bench.mjs "$@"
fi
status=0
echo "-- SQLite"
node bench/statistics/stats-bench.mjs "$@" || status=1
pgdir=$(mktemp -d /tmp/orv-bench-pg.XXXXXX)
if url=$(scripts/pg-temp.sh start "$pgdir"); then
  echo "-- PostgreSQL"
  BENCH_DATA= BENCH_DATABASE=$url node bench/statistics/stats-bench.mjs "$@" || status=1
  scripts/pg-temp.sh stop "$pgdir"
else
  echo "PostgreSQL not available: skipped"
  rm -rf "$pgdir"
fi
exit $status
