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
  libboost-dev libdivsufsort-dev libzstd-dev libpng-dev libsystemd-dev dbus-daemon
  fonts-noto-core fonts-noto-mono fonts-noto-cjk fonts-noto-color-emoji
  nodejs
  xvfb xauth
  xclip xdotool
  openbox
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

# The icon font is no Debian package: it comes from npm at a pinned version,
# its archive checked against a known checksum, and is kept outside the tree.
PHOSPHOR_VERSION=2.1.2
PHOSPHOR_SHA256=40e3096099ca818c047979cece6a3764944d5200c67b64092f7bcd8bcd1d2b08
PHOSPHOR_FONT=/usr/local/share/kelvadon/fonts/Phosphor.ttf
# The package's licence and manifest go beside the font: the About panel's
# notices are made from them at build time.
PHOSPHOR_LICENSE=/usr/local/share/kelvadon/fonts/Phosphor.LICENSE
PHOSPHOR_MANIFEST=/usr/local/share/kelvadon/fonts/Phosphor.package.json
if [ ! -f "$PHOSPHOR_FONT" ] || [ ! -f "$PHOSPHOR_LICENSE" ] || [ ! -f "$PHOSPHOR_MANIFEST" ]; then
  # Some builds of nodejs carry npm, Debian's does not.
  command -v npm >/dev/null || $SUDO apt-get install -y --no-install-recommends npm
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "@phosphor-icons/web@$PHOSPHOR_VERSION" >/dev/null)
  archive="$tmp/phosphor-icons-web-$PHOSPHOR_VERSION.tgz"
  if ! echo "$PHOSPHOR_SHA256  $archive" | sha256sum -c --quiet -; then
    echo "install-deps: @phosphor-icons/web $PHOSPHOR_VERSION does not match its checksum" >&2
    exit 1
  fi
  tar -xzf "$archive" -C "$tmp" package/src/regular/Phosphor.ttf package/LICENSE package/package.json
  $SUDO install -D -m 0644 "$tmp/package/src/regular/Phosphor.ttf" "$PHOSPHOR_FONT"
  $SUDO install -D -m 0644 "$tmp/package/LICENSE" "$PHOSPHOR_LICENSE"
  $SUDO install -D -m 0644 "$tmp/package/package.json" "$PHOSPHOR_MANIFEST"
fi
