#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need. Safe to run again:
# apt-get skips what is already there, and the package lists are refreshed only when stale.
set -euo pipefail

# The names that differ between the Debian releases this builds on (12 bookworm, 13 trixie).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$codename" in
  bookworm) clang_runtime=libclang-rt-14-dev ;;  # no release-neutral name there yet
  *) clang_runtime=libclang-rt-dev ;;  # the sanitizer and fuzzer runtimes of the default clang
esac

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache clang clang-format "$clang_runtime"
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6dbus6
  qt6-svg-dev  # the installed SVG icon is rendered at build time
  qtkeychain-qt6-dev libsecret-1-0
  libcurl4-openssl-dev ca-certificates
  libssl-dev  # the tests' loopback HTTPS server
  openssl  # plays the TLS server of the certificate tests
  libpulse-dev libsoxr-dev
  libflac-dev  # FLAC uploads
  libatspi2.0-dev libx11-dev libxi-dev libxtst-dev libxcb-xfixes0-dev
  libevdev-dev libudev-dev
  libwayland-dev  # wayland-client and wayland-scanner (protocol code generated at build time)
  libxkbcommon-dev  # keymaps of the Wayland virtual keyboard
  libcanberra-dev libcanberra0 libcanberra-pulse
  libgtest-dev libgmock-dev libbenchmark-dev
  # desktop session for the integration tests
  xvfb openbox x11-utils x11-xserver-utils xdotool trayer
  dbus dbus-x11 at-spi2-core gnome-keyring python3-dbus
  python3-gi  # the stand-in GlobalShortcuts portal of the portal tests (GLib main loop)
  sway qt6-wayland xwayland wayland-utils  # the headless Wayland session (wayland-session.sh)
  wl-clipboard  # wl-copy/wl-paste, the other program of the Wayland clipboard tests
  pulseaudio pulseaudio-utils espeak-ng sox
  # targets for the insertion tests
  libgtk-3-dev xterm lxterminal
  python3-tk  # a window an interpreter owns (the workspace must not name it after Python)
  fonts-noto-color-emoji fonts-dejavu-core
  # the Debian package and its check (scripts/check-package.sh)
  debhelper lintian mmdebstrap desktop-file-utils appstream
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/apt/periodic/update-success-stamp
if [ ! -d /var/lib/apt/lists ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v lock)" ] \
   || [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +360 2>/dev/null)" ]; then
  $SUDO apt-get update -q
  $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
fi
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
