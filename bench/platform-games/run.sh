#!/usr/bin/env bash
# Platform game directory benchmarks (bench.ts): directory sync through the real
# platform login machine against the adapter library alone, the directory list
# against the raw database libraries, and the snapshot list; on SQLite and then
# on a throw-away PostgreSQL cluster.
# Env: BUILD (default build), GAMES (5000), DELAY (20), CONFIG_GAMES (500), SECONDS_PER_RUN (5).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
ninja -C "$BUILD" orv-service orv-agent orv-market orv-bench-market-floor orv-bench-platform-games-floor >/dev/null
export BUILD ORV_SERVICE_BIN=$PWD/$BUILD/bin/orv-service
status=0
xvfb-run -a -s "-screen 0 1280x800x24" npx jiti bench/platform-games/bench.ts || status=$?

pgdir=$(mktemp -d /tmp/orv-bench-pgames-XXXXXX)
chmod 711 "$pgdir"
trap 'scripts/pg-temp.sh stop "$pgdir/cluster"; rm -rf "$pgdir"' EXIT
if url=$(scripts/pg-temp.sh start "$pgdir/cluster" 2>"$pgdir/start.log"); then
  ORV_TEST_DATABASE=$url xvfb-run -a -s "-screen 0 1280x800x24" npx jiti bench/platform-games/bench.ts || status=$?
else
  echo "no PostgreSQL cluster: $(cat "$pgdir/start.log")" >&2
  status=1
fi
exit $status
