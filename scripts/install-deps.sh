#!/usr/bin/env bash
# Installs everything the build, the app and the tests need (Debian 12, as root). Safe to re-run.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libgtk-4-dev libwebkitgtk-6.0-dev libsecret-1-dev libbrotli-dev
  libgtest-dev googletest clang-format
  xvfb xauth xdotool xclip x11-utils imagemagick
  dbus dbus-x11 gnome-keyring libsecret-tools
  chromium webkit2gtk-driver fonts-noto-cjk fonts-noto-color-emoji
  desktop-file-utils appstream librsvg2-bin icnsutils
  nodejs npm
  libboost1.74-dev libssl-dev libsodium-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libpq-dev postgresql-15 libcurl4-openssl-dev libcctz-dev libsystemd-dev systemd
  libtesseract-dev tesseract-ocr-chi-sim tesseract-ocr-eng faketime curl man-db dpkg-dev
  clang libclang-rt-14-dev
  wrk nginx-light
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from outside Debian; only ask apt for it when there is none.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/#nodejs/}")
  missing=("${missing[@]/#npm/}")
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | grep -v '^$' || true)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Reinstall the npm packages only when the lock file changed since the last install.
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ "$(cat node_modules/.quvira-lock-sum 2>/dev/null)" != "$lock_sum" ]]; then
  npm ci --no-audit --no-fund
  echo "$lock_sum" >node_modules/.quvira-lock-sum
fi
