#!/usr/bin/env bash
# Desktop host: start-up and peak memory against a bare WebKitGTK program, and
# the serving time of the largest asset. Runs on a private virtual display.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build}
ninja -C "$build" orv-bench-host >/dev/null
xvfb-run -a -s "-screen 0 1920x1080x24" "$build/bin/orv-bench-host" "${RUNS:-7}"
