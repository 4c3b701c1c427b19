#!/usr/bin/env bash
# Reliability through a PostgreSQL outage (run by hand; not part of make test or
# make bench). Starts a throw-away PostgreSQL cluster and the built service on
# it, keeps writers and readers busy, stops PostgreSQL for STOP_SECONDS, starts
# it again, and prints the answers by status: during the stop every answer must
# be 503, none 500, and every write acknowledged before, during or after the
# stop must be found afterwards. Then a fast restart under load (no 500 either);
# the time to the first success after each is printed. Exit status 1 on any failure.
#
# Env: BUILD (default build), STOP_SECONDS (5), WORKERS (8 concurrent clients).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
PG_DIR=$(mktemp -d /tmp/orv-outage-pg-XXXXXX)
cleanup() { scripts/pg-temp.sh stop "$PG_DIR"; }
trap cleanup EXIT

url=$(scripts/pg-temp.sh start "$PG_DIR")
echo "PostgreSQL: $url"
ORV_SERVICE_BIN=${ORV_SERVICE_BIN:-$BUILD/bin/orv-service} ORV_TEST_DATABASE=$url PG_DIR=$PG_DIR \
  npx jiti bench/service/db-outage.ts
