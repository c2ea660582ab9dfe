#!/usr/bin/env bash
# Copies the web UI's third-party assets from the npm packages pinned in
# backend/web/package.json into backend/web/app/assets: the three open fonts
# (latin and latin-ext, enough for German and Polish) with their licences,
# and the platform marks. Nothing is fetched when the UI runs; run this
# after changing a pin and commit the result. The restream mark and the
# product logo are our own drawings and are not touched.
set -euo pipefail
web=$(cd "$(dirname "$0")/../backend/web" && pwd)
mods=$web/node_modules
assets=$web/app/assets
[[ -d $mods/simple-icons ]] || (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
mkdir -p "$assets/fonts" "$assets/brands"

copy() {  # source, target
  install -m 0644 "$1" "$2"
}

for subset in latin latin-ext; do
  for weight in 500 600 700; do
    copy "$mods/@fontsource/chakra-petch/files/chakra-petch-$subset-$weight-normal.woff2" "$assets/fonts/"
  done
  copy "$mods/@fontsource-variable/manrope/files/manrope-$subset-wght-normal.woff2" "$assets/fonts/"
  copy "$mods/@fontsource-variable/jetbrains-mono/files/jetbrains-mono-$subset-wght-normal.woff2" "$assets/fonts/"
done
copy "$mods/@fontsource/chakra-petch/LICENSE" "$assets/fonts/chakra-petch-LICENSE.txt"
copy "$mods/@fontsource-variable/manrope/LICENSE" "$assets/fonts/manrope-LICENSE.txt"
copy "$mods/@fontsource-variable/jetbrains-mono/LICENSE" "$assets/fonts/jetbrains-mono-LICENSE.txt"

for mark in twitch youtube kick tiktok facebook obsstudio streamlabs; do
  copy "$mods/simple-icons/icons/$mark.svg" "$assets/brands/"
done
copy "$mods/simple-icons/LICENSE.md" "$assets/brands/simple-icons-LICENSE.txt"
version=$(node -p "require('$mods/simple-icons/package.json').version")
cat >"$assets/brands/NOTICE.txt" <<EOF
The marks twitch.svg, youtube.svg, kick.svg, tiktok.svg, facebook.svg,
obsstudio.svg and streamlabs.svg are from Simple Icons $version (CC0 1.0, see simple-icons-LICENSE.txt). They are
trademarks of their respective owners, used here only to name the platform a
stream goes to or the program it comes from. Their use does not mean that the owners endorse ZentuDelay.
restream.svg is our own drawing.
EOF
echo "assets copied to $assets"
