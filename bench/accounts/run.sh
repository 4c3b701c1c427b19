#!/usr/bin/env bash
# Inventory list latency on a tenant with 1,000,000 accounts (game filter, price
# range, sort) at 16 connections, and the throughput of encrypted, idempotent
# account creation. SQLite by default; BENCH_DATABASE=postgresql://... for PostgreSQL.
set -euo pipefail
cd "$(dirname "$0")/../.."
node bench/accounts/accounts-list.mjs "$@"
