#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the client needs.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev
  libgl-dev libxkbcommon-dev
  qt6-qpa-plugins
  fonts-dejavu-core fonts-noto-cjk
  iproute2 util-linux
  xvfb xauth imagemagick xdotool x11-utils
  at-spi2-core  # the accessibility bus, so screen readers can name the controls
  dpkg-dev lintian desktop-file-utils  # the Debian package: scripts/package.sh and its test
)

# The libFuzzer targets in fuzz/ need clang; the build and the tests do not.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
