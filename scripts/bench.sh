#!/usr/bin/env bash
# Runs every benchmark under bench/ (each folder's run.sh), one after another.
set -euo pipefail
cd "$(dirname "$0")/.."
found=0
for script in bench/*/run.sh; do
  [[ -f $script ]] || continue
  found=1
  echo "==> $script"
  bash "$script"
done
((found)) || echo "no benchmarks yet"
