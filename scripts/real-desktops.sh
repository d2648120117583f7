#!/usr/bin/env bash
# Whole dictations through the Debian package of this build on the real desktops of Debian 13, headless:
# GNOME Shell 48 with xdg-desktop-portal-gnome and KWin 6.3 with xdg-desktop-portal-kde (tests/desktops).
#
#     scripts/real-desktops.sh --prepare-system      only makes the Debian 13 root (see below)
#     scripts/real-desktops.sh DEB [DESKTOP...]      installs DEB there and runs the dictations of each
#                                                    desktop (default: gnome kde); needs root or sudo
#
# The KDE dictations press keys with kwin-keys of the test build (TALVEX_TEST_BUILD, default build-test).
#
# The root (the desktops, their portals, the accessibility bus, PulseAudio, a keyring, Python with GTK and
# Qt for the target fields) is kept as a tarball under ~/.cache/talvexvoice named after what it holds
# (scripts/lib/debian-root.sh); it does not depend on the package, so scripts/test.sh makes it while the
# program compiles. Each run unpacks it afresh, installs the package with apt (fetched dependencies are
# kept beside the tarball) and runs everything in a mount and process namespace of its own, with its own
# /proc, /sys, /dev/pts and /dev/shm. A desktop that cannot start fails the run with its reason. The
# sessions' logs are kept in build-desktops/ (TALVEX_DESKTOP_LOGS).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
. "$root/scripts/lib/debian-root.sh"

packages=(
  # GNOME
  gnome-shell xdg-desktop-portal-gnome gnome-settings-daemon dconf-cli
  # KDE Plasma's compositor; plasma-workspace holds the menu through which KWin reads desktop entries
  kwin-wayland xdg-desktop-portal-kde plasma-workspace plasma-integration
  # what every session of the test needs
  xdg-desktop-portal xwayland dbus libglib2.0-bin at-spi2-core gnome-keyring pulseaudio pulseaudio-utils
  libgl1-mesa-dri fonts-dejavu-core ca-certificates
  # the driver (AT-SPI, D-Bus) and the target fields: GTK 3 and Qt 6, both native on Wayland
  python3-gi python3-dbus gir1.2-atspi-2.0 gir1.2-gtk-3.0 python3-pyqt6 qt6-wayland
)

prepare() {
  debian_root trixie real-desktops "${packages[@]}"
}

if [ "${1:-}" = "--prepare-system" ]; then
  prepare
  exit 0
fi
[ $# -ge 1 ] || { echo "usage: $0 --prepare-system | $0 DEB [gnome|kde...]" >&2; exit 2; }
deb=$(realpath "$1")
shift
desktops=("$@")
[ ${#desktops[@]} -gt 0 ] || desktops=(gnome kde)

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-desktops.XXXXXX")
logs="${TALVEX_DESKTOP_LOGS:-$root/build-desktops}"
cleanup() {
  # What each desktop's session left (the program's output, the desktop's, the accessibility bus at each
  # failure) is kept for a look afterwards.
  rm -rf "$logs" && mkdir -p "$logs"
  cp -r "$work"/root/tmp/desktop-* "$logs/" 2> /dev/null || true
  if findmnt -rn -o TARGET | grep -q "^$work"; then
    echo "real-desktops: something is still mounted below $work; leaving it" >&2
    return
  fi
  $SUDO rm -rf --one-file-system "$work"
}
trap cleanup EXIT

started=$SECONDS
prepare
system="$work/root"
mkdir "$system"
$SUDO tar -C "$system" -xf "$tarball"
echo "unpacked the root in $((SECONDS - started)) s"

# The transcription service's certificate for the real host name, signed by an authority only this root
# trusts; speech for the virtual microphone.
tests="$system/opt/talvex-tests"
$SUDO mkdir -p "$tests"
$SUDO cp "$root"/tests/desktops/*.py "$root"/tests/desktops/*.sh "$tests/"
kwin_keys="${TALVEX_TEST_BUILD:-$root/build-test}/tests/desktops/kwin-keys"
[ -x "$kwin_keys" ] || { echo "real-desktops: $kwin_keys is not built" >&2; exit 1; }
$SUDO cp "$kwin_keys" "$tests/"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=TalvexVoice test authority" \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2> /dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=api.groq.com" -keyout "$work/service.key" \
  -out "$work/service.csr" 2> /dev/null
openssl x509 -req -in "$work/service.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=DNS:api.groq.com,DNS:generativelanguage.googleapis.com') \
  -out "$work/service.crt" 2> /dev/null
$SUDO cp "$work/service.crt" "$work/service.key" "$tests/"
$SUDO chmod 0644 "$tests/service.key"
$SUDO sh -c "cat '$work/ca.crt' >> '$system/etc/ssl/certs/ca-certificates.crt'"
transcript="The real desktop heard this."
espeak-ng -v en-us -w "$work/speech.wav" "the real desktop heard this, clearly and slowly"
$SUDO cp "$work/speech.wav" "$tests/speech.wav"
$SUDO cp "$deb" "$system/tmp/talvexvoice.deb"
$SUDO cp /etc/resolv.conf "$system/etc/resolv.conf" 2> /dev/null || true

# Its own mounts and processes: everything started inside ends with the namespace.
$SUDO unshare --mount --pid --fork --mount-proc="$system/proc" /bin/sh -c '
  set -e
  r=$2
  mount --bind "$1" "$r/var/cache/apt/archives"
  mount -t sysfs sysfs "$r/sys"
  mount -t tmpfs -o mode=0755 dev "$r/dev"
  for node in null zero full random urandom tty; do
    touch "$r/dev/$node" && mount --bind "/dev/$node" "$r/dev/$node"
  done
  mkdir -p "$r/dev/pts" "$r/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
  ln -s pts/ptmx "$r/dev/ptmx"
  mount -t tmpfs -o mode=1777 shm "$r/dev/shm"
  mount -t tmpfs -o mode=0755 run "$r/run"
  mkdir -p "$r/tmp/.X11-unix" && mount -t tmpfs -o mode=1777 x11 "$r/tmp/.X11-unix"
  shift 2
  exec chroot "$r" env TALVEX_TRANSCRIPT="$0" TALVEX_SPEECH=/opt/talvex-tests/speech.wav \
    /opt/talvex-tests/in-root.sh "$@"
' "$transcript" "$apt_cache" "$system" "${desktops[@]}"
