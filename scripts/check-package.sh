#!/usr/bin/env bash
# Builds the Debian package from the tree, checks it with lintian (no errors allowed), desktop-file-validate
# and appstreamcli, installs it with apt into a minimal Debian 12 system and a minimal Debian 13 system made
# by mmdebstrap, and in each runs `talvexvoice --version` and starts the program on an Xvfb display.
#
#     scripts/check-package.sh [OUT_DIR]           (default build-deb-out; needs root or sudo)
#     scripts/check-package.sh --prepare-system    (only makes the minimal systems, see below)
#
# With TALVEX_DEB_PREBUILT=<build folder> the package holds the program of that folder instead of a build of
# its own: the folder must have been configured with the package's flags (`dpkg-buildflags`), as
# scripts/test.sh does for its test build.
#
# Each minimal system (apt and Xvfb; apt resolves and fetches the package's dependencies when it installs
# the package) is kept as a tarball under ~/.cache/talvexvoice, named after what it holds, so a later run
# only unpacks it; the packages apt fetched are kept beside it (scripts/lib/debian-root.sh). They do not
# depend on the package, so scripts/test.sh makes them with --prepare-system while the program compiles.
# The package's build folder (build-deb) is kept too: a later run rebuilds only what changed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
prepare_only=""
if [ "${1:-}" = "--prepare-system" ]; then
  prepare_only=1
  shift
fi
out=$(realpath -m "${1:-build-deb-out}")

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

start=$(date +%s.%N)
phase_start=$start
timings=()
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%6.1f s", b - a }'; }
phase() {
  if [ -n "${phase_name:-}" ]; then
    timings+=("$(printf '%-34s %s' "$phase_name" "$(since "$phase_start")")")
  fi
  phase_name=$1
  phase_start=$(date +%s.%N)
  [ -z "$1" ] || printf '\n==== %s\n' "$1"
}
# The CPU time of the commands this script ran (the second line of `times`, which must run in this shell,
# not a subshell), in seconds.
children_cpu() {
  times > "$work/times"
  tail -1 "$work/times" | awk '
    function secs(t) { split(t, p, "m"); sub("s", "", p[2]); return p[1] * 60 + p[2] }
    { printf "user %.1f s, system %.1f s", secs($1), secs($2) }'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-check-package.XXXXXX")
cleanup() {
  # The system unpacked here had nothing mounted into it outside its own (ended) namespace; refuse to
  # remove anything if a mount is still there.
  if findmnt -rn -o TARGET | grep -q "^$work"; then
    echo "check-package: something is still mounted below $work; leaving it" >&2
    return
  fi
  $SUDO rm -rf --one-file-system "$work"
}
trap cleanup EXIT

. "$root/scripts/lib/debian-root.sh"
# The Debian releases the package is installed and started in: the one it is built on, and the next one
# where a package built on Debian 12 can install there. It cannot while the program links libFLAC: Debian 12
# has libFLAC.so.12 (libflac12), Debian 13 only libFLAC.so.14 (libflac14), and no t64 package bridges them.
# TALVEX_CHECK_SUITES="bookworm trixie" tries both.
read -r -a suites <<< "${TALVEX_CHECK_SUITES:-bookworm}"

# Makes (or finds) the tarball of the minimal system of a release: apt and Xvfb. Sets $tarball and
# $apt_cache.
prepare_system() {
  debian_root "$1" check-package xvfb
}

if [ -n "$prepare_only" ]; then
  # Both at once: each mostly waits for the network.
  pids=()
  for suite in "${suites[@]}"; do
    prepare_system "$suite" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  exit 0
fi

phase "versions agree"
# One version for the build, the package and the AppStream releases.
cmake_version=$(sed -n 's/^project(TalvexVoice VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -S Version)
metainfo_version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' packaging/talvexvoice.metainfo.xml.in | head -1)
echo "CMake $cmake_version, debian/changelog $deb_version, newest AppStream release $metainfo_version"
if [ "$cmake_version" != "$deb_version" ] || [ "$cmake_version" != "$metainfo_version" ]; then
  echo "check-package: the versions differ" >&2
  exit 1
fi

phase "build the package"
dpkg-checkbuilddeps
rm -rf "$out"
mkdir -p "$out"
# dh skips the whole build when its stamp is there; without it the kept build folder rebuilds only what
# changed (ccache shares objects with other trees of the same depth: see CONTRIBUTING.md).
rm -f debian/debhelper-build-stamp
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
if [ -n "${TALVEX_DEB_PREBUILT:-}" ]; then
  TALVEX_DEB_PREBUILT=$(realpath "$TALVEX_DEB_PREBUILT")
  [ -x "$TALVEX_DEB_PREBUILT/talvexvoice" ] || {
    echo "check-package: no program built in $TALVEX_DEB_PREBUILT" >&2
    exit 1
  }
  export TALVEX_DEB_PREBUILT
fi
export DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
# The compiler's lines go to a log; only a failure shows them.
if ! { debian/rules build && TALVEX_DEB_DIR="$out" debian/rules binary; } > "$out/build.log" 2>&1; then
  grep -E -B2 -A8 'error|FAILED' "$out/build.log" | tail -60 || tail -60 "$out/build.log"
  echo "check-package: the package build failed (all of it in $out/build.log)" >&2
  exit 1
fi
deb=$(ls "$out"/talvexvoice_*.deb)
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

phase "lintian"
lintian --fail-on error --display-info --tag-display-limit 0 "$deb"
echo "lintian: no errors"

phase "desktop entry and AppStream data"
staged=debian/talvexvoice
desktop-file-validate "$staged"/usr/share/applications/*.desktop
echo "desktop-file-validate: no complaints"
appstreamcli validate --no-net "$staged"/usr/share/metainfo/*.metainfo.xml

# What runs inside each minimal system.
$SUDO tee "$work/inside.sh" > /dev/null << 'EOF'
#!/bin/sh
set -eu
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
echo "---- apt install ./talvexvoice.deb"
apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 /tmp/talvexvoice.deb
for f in /usr/bin/talvexvoice /usr/share/applications/org.talvexvoice.TalvexVoice.desktop \
         /usr/share/metainfo/org.talvexvoice.TalvexVoice.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/org.talvexvoice.TalvexVoice.svg \
         /usr/share/icons/hicolor/16x16/apps/org.talvexvoice.TalvexVoice.png \
         /usr/share/icons/hicolor/256x256/apps/org.talvexvoice.TalvexVoice.png \
         /usr/share/man/man1/talvexvoice.1.gz /usr/share/talvexvoice/sounds/tink.wav \
         /usr/share/talvexvoice/sounds/pop.wav /usr/share/doc/talvexvoice/copyright; do
  [ -f "$f" ] || { echo "missing: $f" >&2; exit 1; }
done
echo "---- libraries opened at run time"
# libcurl is opened by name at the first exchange, so no shared-library dependency names it: the
# package's own Depends must bring it.
curl=$(grep -ao 'libcurl[a-z-]*\.so\.[0-9]*' /usr/bin/talvexvoice | head -1)
[ -n "$curl" ] || { echo "no libcurl name in the program" >&2; exit 1; }
ldconfig -p | grep -q "^[[:space:]]*$curl " || { echo "$curl is not installed" >&2; exit 1; }
echo "$curl is installed"
echo "---- talvexvoice --version (no display)"
env -u DISPLAY -u WAYLAND_DISPLAY talvexvoice --version
echo "---- start on Xvfb"
Xvfb :57 -noreset -nolisten tcp -screen 0 1280x800x24 > /tmp/xvfb.log 2>&1 &
i=0
while [ ! -e /tmp/.X11-unix/X57 ]; do
  i=$((i + 1)); [ "$i" -le 100 ] || { cat /tmp/xvfb.log; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
home=$(mktemp -d)
HOME="$home" XDG_RUNTIME_DIR="$home" DISPLAY=:57 talvexvoice > /tmp/app.log 2>&1 &
app=$!
# Up and running once it has written its autostart entry; it must then stay up.
entry="$home/.config/autostart/talvexvoice.desktop"
i=0
while [ ! -f "$entry" ] && kill -0 "$app" 2>/dev/null && [ "$i" -lt 150 ]; do
  i=$((i + 1)); sleep 0.1
done
sleep 2
if ! kill -0 "$app" 2>/dev/null; then
  cat /tmp/app.log; echo "talvexvoice ended by itself" >&2; exit 1
fi
kill -TERM "$app"
status=0
wait "$app" || status=$?
cat /tmp/app.log
[ "$status" -eq 0 ] || { echo "talvexvoice exited with $status on SIGTERM" >&2; exit 1; }
[ -f "$entry" ] || { echo "no autostart entry written" >&2; exit 1; }
grep -q '^Exec="talvexvoice"$' "$entry" \
  || { cat "$entry"; echo "the autostart entry does not name the installed program" >&2; exit 1; }
echo "started, wrote its autostart entry, stayed up, quit on SIGTERM; autostart entry names the installed program"
EOF

for suite in "${suites[@]}"; do
  phase "minimal Debian system ($suite)"
  prepare_system "$suite"
  system="$work/system-$suite"
  mkdir "$system"
  $SUDO tar -C "$system" -xf "$tarball"
  $SUDO cp "$deb" "$system/tmp/talvexvoice.deb"
  $SUDO cp "$work/inside.sh" "$system/tmp/inside.sh"
  $SUDO cp /etc/resolv.conf "$system/etc/resolv.conf" 2>/dev/null || true

  phase "install and start inside ($suite)"
  # A mount and process namespace of its own: its /proc and every process in it end with it.
  # apt's downloads go to the kept folder, so a later run fetches nothing it already has.
  $SUDO unshare --mount --pid --fork --mount-proc="$system/proc" /bin/sh -c \
    'mount --bind "$1" "$2/var/cache/apt/archives" && exec chroot "$2" /bin/sh /tmp/inside.sh' \
    sh "$apt_cache" "$system"
done
installed_kib=$(dpkg-deb -f "$deb" Installed-Size)

phase ""
printf '\n==== summary\n'
printf '%s\n' "${timings[@]}"
printf '%-34s %s\n' "all (wall)" "$(since "$start")"
children_cpu > "$work/cpu"
echo "CPU of the commands run: $(cat "$work/cpu")"
printf 'package %s: %s KiB, installed %s KiB\n' "$(basename "$deb")" "$(( $(stat -c %s "$deb") / 1024 ))" "$installed_kib"
