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

# npm ci only when the lock file changed since the last install.
# A node_modules that links to another checkout's packages belongs to that checkout: npm ci here
# would empty it.
stamp=node_modules/.orv-installed
if [[ -L node_modules ]]; then
  :
elif [[ ! -f $stamp || package-lock.json -nt $stamp ]]; then
  echo "deps: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  touch "$stamp"
fi
