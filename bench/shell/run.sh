#!/usr/bin/env bash
# Benchmarks of the interface shell (needs the built dist/).
set -euo pipefail
cd "$(dirname "$0")/../.."
node bench/shell/login-backdrop.mjs
