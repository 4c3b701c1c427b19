#!/usr/bin/env bash
# Sign-in page load against a blank Vite + Vue page (builds the interface into a temporary folder).
set -euo pipefail
cd "$(dirname "$0")/../.."
node bench/ui-core/signin-load.mjs "$@"
