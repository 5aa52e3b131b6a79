#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the fixtures need. Idempotent: when all are
# present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtqml
  qml6-module-qtqml-workerscript qml6-module-qtquick-window qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-templates
  libqt6svg6  # the SVG image plugin: the setup window's and the cards' icons
  qcoro-qt6-dev
  libx11-dev libxcb1-dev  # the cards ask Qt's X11 connection whether a compositing manager runs
  libsqlite3-dev sqlite3 libicu-dev libopus-dev libsoxr-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libopenblas-dev libfftw3-dev zlib1g-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  opus-tools espeak-ng sox ffmpeg xvfb xauth fonts-dejavu-core clang
  # The desktop session of the tests and chat-sim, the stand-in WhatsApp window
  x11-utils xdotool imagemagick openbox xcompmgr trayer at-spi2-core dbus-daemon libglib2.0-bin
  libatspi2.0-dev libx11-dev libxcb1-dev libxi-dev libgtk-3-dev
  weston xwayland  # a headless Wayland compositor whose XWayland runs chat-sim and the cards
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for clang (only recommended by clang)
  # The Debian package (cpack -G DEB, its dependencies from dpkg-shlibdeps) and the checks of the
  # installed desktop entry and AppStream file
  dpkg-dev fakeroot desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
