#!/usr/bin/env bash
# Inventory list latency on a tenant with 1,000,000 accounts (game filter, price
# range, sort) at 16 connections, the throughput of encrypted, idempotent
# account creation, the global search and batch changes over as many accounts, and the inventory
# page painting 100 rows in Chromium against a plain-table floor (inventory-page.mjs), the import
# of a 100,000-row workbook (import.mjs) and the export of the whole stock (export.mjs). Runs on SQLite,
# then on throw-away PostgreSQL clusters; BENCH_DATABASE=postgresql://... runs
# the list benchmark on that database only.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${BENCH_DATABASE:-} ]]; then
  exec node bench/accounts/accounts-list.mjs "$@"
fi
status=0
echo "-- SQLite"
node bench/accounts/accounts-list.mjs "$@" || status=1
BENCH_DATA= node bench/accounts/search.mjs "$@" || status=1
BENCH_DATA= node bench/accounts/batch.mjs "$@" || status=1
node bench/accounts/inventory-page.mjs || status=1
node bench/accounts/import.mjs || status=1
BENCH_DATA= node bench/accounts/export.mjs "$@" || status=1
for script in accounts-list search batch inventory-page import export; do
  pgdir=$(mktemp -d /tmp/orv-bench-pg.XXXXXX)
  if url=$(scripts/pg-temp.sh start "$pgdir"); then
    echo "-- PostgreSQL ($script)"
    # The cluster is new: nothing kept from an earlier run applies to it.
    BENCH_DATA= BENCH_DATABASE=$url node "bench/accounts/$script.mjs" "$@" || status=1
    scripts/pg-temp.sh stop "$pgdir"
  else
    echo "PostgreSQL not available: skipped"
    rm -rf "$pgdir"
  fi
done
exit $status
