#!/usr/bin/env bash
# The workbench's data calls on a dealer-sized tenant: the dashboard for every range (with and
# without a game), the team feed's first and a deep page and the to-dos, under load against
# orv-bench-floor. Runs on SQLite, then on a throw-away PostgreSQL cluster;
# BENCH_DATABASE=postgresql://... runs on that database only.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${BENCH_DATABASE:-} ]]; then
  exec node bench/workbench/workbench-bench.mjs "$@"
fi
status=0
echo "-- SQLite"
node bench/workbench/workbench-bench.mjs "$@" || status=1
pgdir=$(mktemp -d /tmp/orv-bench-pg.XXXXXX)
if url=$(scripts/pg-temp.sh start "$pgdir"); then
  echo "-- PostgreSQL"
  BENCH_DATA= BENCH_DATABASE=$url node bench/workbench/workbench-bench.mjs "$@" || status=1
  scripts/pg-temp.sh stop "$pgdir"
else
  echo "PostgreSQL not available: skipped"
  rm -rf "$pgdir"
fi
exit $status
