#!/usr/bin/env bash
# The host's self-update end to end: a separate build of orv-workbench with a test page and a
# loopback update endpoint compiled in, offered a signed stand-in build under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/updater-e2e
[[ -f $dir/build.ninja ]] || cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_UPDATER_E2E=ON -DORV_DIST_DIR="$PWD/host/updater/e2e/page" >/dev/null
ninja -C "$dir" orv_updater_e2e_tests >/dev/null
xvfb-run -a -s "-screen 0 1280x800x24" ctest --test-dir "$dir" -R UpdateRun --output-on-failure
