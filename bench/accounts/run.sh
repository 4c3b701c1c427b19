#!/usr/bin/env bash
# Inventory list latency on a tenant with 1,000,000 accounts (game filter, price
# range, sort) at 16 connections, the throughput of encrypted, idempotent
# account creation, and the inventory page painting 100 rows in Chromium
# against a plain-table floor (inventory-page.mjs). Runs on SQLite, then on a throw-away PostgreSQL cluster;
# BENCH_DATABASE=postgresql://... runs on that database only.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${BENCH_DATABASE:-} ]]; then
  exec node bench/accounts/accounts-list.mjs "$@"
fi
status=0
echo "-- SQLite"
node bench/accounts/accounts-list.mjs "$@" || status=1
node bench/accounts/inventory-page.mjs || status=1
pgdir=$(mktemp -d /tmp/orv-bench-pg.XXXXXX)
if url=$(scripts/pg-temp.sh start "$pgdir"); then
  echo "-- PostgreSQL"
  # The cluster is new: nothing kept from an earlier run applies to it.
  BENCH_DATA= BENCH_DATABASE=$url node bench/accounts/accounts-list.mjs "$@" || status=1
  # A second throw-away database for the page benchmark's own tenant.
  if psql "$url" -qAtc 'CREATE DATABASE orv_bench_page' >/dev/null; then
    BENCH_DATA= BENCH_DATABASE=${url%/*}/orv_bench_page node bench/accounts/inventory-page.mjs || status=1
  fi
  scripts/pg-temp.sh stop "$pgdir"
else
  echo "PostgreSQL not available: skipped"
  rm -rf "$pgdir"
fi
exit $status
