#!/usr/bin/env bash
# Installs exactly what is missing: Debian packages from scripts/debian-packages.txt and the
# npm packages of package-lock.json. Quick and offline when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' scripts/debian-packages.txt)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

command -v node >/dev/null || { echo "deps: Node.js 20 or later is required" >&2; exit 1; }

# npm ci only when the lock file's content changed since the last install. A node_modules that
# is a link (a worktree sharing another checkout's install) is never reinstalled through the link:
# npm ci empties the folder it points to, under every checkout that shares it.
stamp=node_modules/.orv-installed
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ -L node_modules ]]; then
  if [[ ! -d node_modules/.bin ]]; then
    echo "deps: node_modules links to $(readlink -f node_modules), which has no packages; install there" >&2
    exit 1
  fi
elif [[ ! -f $stamp || "$(cat "$stamp")" != "$lock_sum" ]]; then
  echo "deps: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > "$stamp"
fi
