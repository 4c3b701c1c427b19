#!/usr/bin/env bash
# Formats the sources in place: clang-format over the C++ sources (.clang-format) and, once the
# repository has a Prettier configuration, Prettier over ui/, e2e/ and tests/.
#   scripts/format.sh            format everything
#   scripts/format.sh FILE...    format these files only (C++ by clang-format, the rest by Prettier)
set -euo pipefail
cd "$(dirname "$0")/.."

cxx_sources() { git ls-files -- '*.cpp' '*.hpp' '*.h' '*.c' | grep -v -E '(^|/)(node_modules|third_party)/|\.gen\.'; }
has_prettier() { compgen -G '.prettierrc*' >/dev/null || compgen -G 'prettier.config.*' >/dev/null || grep -q '"prettier"\s*:' package.json; }

if (($#)); then
  cxx=() web=()
  for f in "$@"; do
    case $f in *.cpp | *.hpp | *.h | *.c) cxx+=("$f") ;; *) web+=("$f") ;; esac
  done
else
  mapfile -t cxx < <(cxx_sources)
  web=(ui e2e tests)
fi

((${#cxx[@]})) && printf '%s\0' "${cxx[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i
if ((${#web[@]})) && has_prettier; then
  npx prettier --write --log-level warn "${web[@]}"
fi
