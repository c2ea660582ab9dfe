#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing.
# Needs root for apt-get; without it, only reports what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < "$here/packages.txt"
# The browser test's npm packages, from the lock file; skipped while the
# installed tree is newer than the lock.
npm_install() {
  local web="$here/../backend/web"
  [[ "$web/node_modules/.package-lock.json" -nt "$web/package-lock.json" ]] && return 0
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
}
if [[ ${#missing[@]} -eq 0 ]]; then
  npm_install
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
npm_install
