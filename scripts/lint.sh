#!/usr/bin/env bash
# Checks formatting and lint rules without changing a file: clang-format over the C++ sources
# (fails on any difference from .clang-format) and `npm run lint` when package.json has that script.
# scripts/test.sh runs this as one more suite when ORV_LINT=1 (off until the tree has been
# formatted once with scripts/format.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
rc=0

mapfile -t cxx < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.c' | grep -v -E '(^|/)(node_modules|third_party)/')
echo "--- clang-format (${#cxx[@]} files)"
if printf '%s\0' "${cxx[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format --dry-run --Werror; then
  echo "clang-format: every file formatted"
else
  echo "clang-format: files differ from .clang-format (scripts/format.sh fixes them)"
  rc=1
fi

if node -e 'process.exit(require("./package.json").scripts?.lint ? 0 : 1)'; then
  echo "--- npm run lint"
  npm run --silent lint || rc=1
else
  echo "--- npm run lint: no lint script in package.json yet"
fi
exit $rc
