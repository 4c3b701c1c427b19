#!/usr/bin/env bash
# Checks formatting and lint rules without changing a file: clang-format over the C++ sources
# (fails on any difference from .clang-format), Prettier over ui/, e2e/ and tests/, and `npm run lint`.
# scripts/test.sh runs this as one more suite of every full run (ORV_LINT=0 leaves it out).
set -uo pipefail
cd "$(dirname "$0")/.."
rc=0

mapfile -t cxx < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.c' | grep -v -E '(^|/)(node_modules|third_party)/|\.gen\.')
echo "--- clang-format (${#cxx[@]} files)"
# One line per file that differs (clang-format --dry-run FILE shows where).
mapfile -t differ < <(printf '%s\0' "${cxx[@]}" |
  xargs -0 -P "$(nproc)" -I{} sh -c 'clang-format --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' _ {} | sort)
if ((${#differ[@]} == 0)); then
  echo "clang-format: every file formatted"
else
  printf '  %s\n' "${differ[@]}"
  echo "clang-format: ${#differ[@]} files differ from .clang-format (scripts/format.sh fixes them)"
  rc=1
fi

if node -e 'process.exit(require("./package.json").scripts?.lint ? 0 : 1)'; then
  echo "--- npm run lint"
  npm run --silent lint || rc=1
else
  echo "--- npm run lint: no lint script in package.json yet"
fi
echo "--- prettier --check ui e2e tests"
npx prettier --check --log-level warn ui e2e tests && echo "prettier: every file formatted" || rc=1
exit $rc
