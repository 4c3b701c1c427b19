#!/usr/bin/env bash
# Runs every benchmark under bench/ (each folder's run.sh), one after another.
# A benchmark that fails (or misses a target it treats as an error) does not stop
# the others; the run ends with status 1 and names them.
set -euo pipefail
cd "$(dirname "$0")/.."
found=0
failed=()
for script in bench/*/run.sh; do
  [[ -f $script ]] || continue
  found=1
  echo "==> $script"
  bash "$script" || failed+=("$script")
done
((found)) || echo "no benchmarks yet"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
