#!/usr/bin/env bash
# Installs what is missing, builds, and then starts the converter or runs the tests.
#   scripts/dev.sh run     install, build, start the program
#   scripts/dev.sh test    install, build, run every test with CTest
#   scripts/dev.sh build   install and build only
#   scripts/dev.sh deps    install missing packages only
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

# Build tools, the media libraries (headers at build time, shared objects at run time),
# the GUI toolkit, and what the tests use as independent checkers and peers (the validators of
# the desktop entry and the AppStream file, and man for the manual pages, among them).
packages=(
  build-essential cmake pkg-config git python3
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libavfilter-dev libavdevice-dev libsdl2-dev
  libpugixml-dev libcurl4-openssl-dev libsodium-dev uuid-dev nlohmann-json3-dev libuchardet-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  fonts-noto-cjk qt6-translations-l10n
  libgtest-dev libgmock-dev
  ffmpeg strace xvfb xauth x11-utils xdotool imagemagick qt6-image-formats-plugins parallel
  qt6-svg-dev desktop-file-utils appstream man-db
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build() {
  local type=${BUILD_TYPE:-RelWithDebInfo}
  cmake -S . -B build -DCMAKE_BUILD_TYPE="$type" >/dev/null
  cmake --build build -j"$(nproc)"
}

cmd=${1:-test}
case "$cmd" in
  deps) install_missing ;;
  build) install_missing; build ;;
  run)
    install_missing; build
    if [ -x build/app/quorvia ]; then
      exec build/app/quorvia
    else
      exec build/app/quorvia-cli libs
    fi
    ;;
  test)
    install_missing; build
    cd build
    ctest --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
    ;;
  *) echo "usage: $0 run|test|build|deps" >&2; exit 2 ;;
esac
