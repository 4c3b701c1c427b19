#!/usr/bin/env bash
# Organisation benchmarks (the role editor's catalogue, the user list over 10,000 users, the cost
# of an API key against a session) on SQLite, then on a throw-away PostgreSQL cluster;
# BENCH_DATABASE=postgresql://... runs on that database only.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${BENCH_DATABASE:-} ]]; then
  exec node bench/organisation/bench.mjs "$@"
fi
status=0
echo "-- SQLite"
node bench/organisation/bench.mjs "$@" || status=1
pgdir=$(mktemp -d /tmp/orv-bench-pg.XXXXXX)
if url=$(scripts/pg-temp.sh start "$pgdir"); then
  echo "-- PostgreSQL"
  BENCH_DATABASE=$url node bench/organisation/bench.mjs "$@" || status=1
  scripts/pg-temp.sh stop "$pgdir"
else
  echo "PostgreSQL not available: skipped"
  rm -rf "$pgdir"
fi
exit $status
