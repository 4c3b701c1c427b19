#!/usr/bin/env bash
# Login machine benchmarks:
#   1. start-up to the main page's first script and peak memory with the engine
#      processes, against a bare WebKitGTK program loading the same page;
#   2. item throughput and round trip through service -> orv-agent -> stand-in
#      against the adapter library alone, on SQLite and then on a throw-away
#      PostgreSQL cluster.
# Env: BUILD (default build), RUNS (7), STORES (200), ITEMS (10000), SINGLE (200), DELAYS ("20,0").
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
ninja -C "$BUILD" orv-bench-agent-startup orv-bench-agent-service orv-service orv-agent orv-market \
  orv-bench-market-floor >/dev/null
xvfb-run -a -s "-screen 0 1920x1080x24" "$BUILD/bin/orv-bench-agent-startup" "${RUNS:-7}"

export BUILD ORV_SERVICE_BIN=$PWD/$BUILD/bin/orv-bench-agent-service
status=0
xvfb-run -a -s "-screen 0 1280x800x24" npx jiti bench/agent/pipeline.ts || status=$?

pgdir=$(mktemp -d /tmp/orv-bench-agent-pg-XXXXXX)
chmod 711 "$pgdir"
trap 'scripts/pg-temp.sh stop "$pgdir/cluster"; rm -rf "$pgdir"' EXIT
if url=$(scripts/pg-temp.sh start "$pgdir/cluster" 2>"$pgdir/start.log"); then
  ORV_TEST_DATABASE=$url xvfb-run -a -s "-screen 0 1280x800x24" npx jiti bench/agent/pipeline.ts || status=$?
else
  echo "no PostgreSQL cluster: $(cat "$pgdir/start.log")" >&2
  status=1
fi
exit $status
