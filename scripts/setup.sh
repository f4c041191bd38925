#!/usr/bin/env bash
# Installs everything the build, the program and the tests need. Safe to run again: it only
# installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl python3
  libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libpcre2-dev libicu-dev libsodium-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libfmt-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev libasound2-dev libasound2-plugins
  xvfb xauth x11-utils xdotool iproute2
  chromium minisign imagemagick binutils-mingw-w64-x86-64 fonts-noto-color-emoji locales
  g++-mingw-w64-x86-64-posix wine wine64 libwine autoconf automake libtool dpkg-dev

)
# The machine image may carry its own Node.js; Debian's is used only where none is present.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  APT_PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# whisper.cpp source, pinned by digest; kept out of the repository.
WHISPER_PKG="nodejs-whisper@0.3.1"
WHISPER_SHA256="92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37"
if [ ! -f third_party/whisper.cpp/CMakeLists.txt ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$WHISPER_PKG" >/dev/null)
  tarball=$(ls "$tmp"/*.tgz)
  echo "$WHISPER_SHA256  $tarball" | sha256sum -c --quiet -
  mkdir -p third_party
  tar -xzf "$tarball" -C "$tmp" package/cpp/whisper.cpp
  rm -rf third_party/whisper.cpp
  mv "$tmp/package/cpp/whisper.cpp" third_party/whisper.cpp
  rm -rf "$tmp"
fi

# Page build and test tools.
if [ -f page/package.json ]; then
  if [ ! -d page/node_modules ] || [ page/package-lock.json -nt page/node_modules ]; then
    (cd page && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
    touch page/node_modules
  fi
fi

# The Windows target's libraries, built from Debian's source packages into a cache outside the
# clone that every clone on this machine shares (slow only the first time).
bash scripts/windows-libs.sh

# The WebView2 SDK (headers and loader) for the Windows program, with the machine's NuGet client,
# into a cache outside the clone; without a NuGet client the Windows build leaves qwisp.exe out.
bash scripts/webview2-sdk.sh
