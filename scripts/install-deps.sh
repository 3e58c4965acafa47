#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev
  libmupdf-dev libfreetype-dev libharfbuzz-dev libopenjp2-7-dev libjbig2dec0-dev
  libjpeg-dev libgumbo-dev libmujs-dev zlib1g-dev
  libsdl2-dev libx11-dev libvulkan-dev glslc mesa-vulkan-drivers vulkan-tools
  libimgui-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  libboost-dev libdivsufsort-dev libpng-dev libsystemd-dev dbus-daemon
  fonts-noto-core fonts-noto-color-emoji
  xvfb xauth
  xclip xdotool
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
