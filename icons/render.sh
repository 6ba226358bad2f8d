#!/usr/bin/env bash
# Renders the application icons from icon.svg: 32x32.png (also the window icon),
# 128x128.png, 128x128@2x.png, icon.icns and icon.ico.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert -w "$1" -h "$1" icon.svg -o "$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
for size in 16 48 256 512; do render "$size" "$tmp/$size.png"; done

png2icns icon.icns "$tmp/16.png" 32x32.png "$tmp/48.png" 128x128.png "$tmp/256.png" "$tmp/512.png" >/dev/null
convert "$tmp/16.png" 32x32.png "$tmp/48.png" "$tmp/256.png" icon.ico
