#!/usr/bin/env bash
# Every test suite: C++ (ctest, under a virtual display for the host's window tests), the
# interface's unit tests, the service's black-box tests on SQLite and on PostgreSQL, and the
# end-to-end tests in Chromium. Runs them all, then fails if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
failed=()

step() {
  local name=$1; shift
  echo
  echo "==> $name"
  if ! "$@"; then failed+=("$name"); fi
}

step "C++ tests (ctest)" xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

step "updater end-to-end run (ctest)" scripts/updater-e2e.sh

step "interface unit tests (vitest)" npx vitest run

if compgen -G "tests/service/*.test.ts" >/dev/null; then
  step "service tests on SQLite (vitest)" npx vitest run --config tests/service/vitest.config.ts
fi

pgdir=$(mktemp -d /tmp/orv-pg.XXXXXX)
if pgurl=$(scripts/pg-temp.sh start "$pgdir"); then
  export ORV_TEST_DATABASE=$pgurl
  step "C++ database tests on PostgreSQL (ctest -L db)" \
    ctest --test-dir build --output-on-failure -L db -j "$jobs" --no-tests=ignore
  if compgen -G "tests/service/*.test.ts" >/dev/null; then
    step "service tests on PostgreSQL (vitest)" npx vitest run --config tests/service/vitest.config.ts
  fi
  unset ORV_TEST_DATABASE
else
  failed+=("PostgreSQL start")
fi
scripts/pg-temp.sh stop "$pgdir"

step "end-to-end tests in Chromium (vitest + playwright)" npx vitest run --config e2e/vitest.config.ts

echo
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
