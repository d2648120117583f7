#!/bin/sh
# Runs inside the Debian 13 root (as root, in a mount and process namespace of its own; see
# scripts/real-desktops.sh): installs the package, then runs the dictations of each desktop named, each in
# a fresh session of the unprivileged user "tester" (own runtime folder, session bus, sound server,
# keyring), beside a private system bus.
#
#     in-root.sh DESKTOP...      (gnome, kde)
set -eu
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
here=/opt/talvex-tests
echo "---- apt install ./talvexvoice.deb"
apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 /tmp/talvexvoice.deb > /tmp/apt.log 2>&1 \
  || { cat /tmp/apt.log; exit 1; }
talvexvoice --version

# The keys of the KDE dictations: KWin lets a program use fake input when its desktop entry says so.
cat > /usr/share/applications/kwin-keys.desktop << ENTRY
[Desktop Entry]
Type=Application
Name=Test keys
Exec=$here/kwin-keys
NoDisplay=true
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input
ENTRY

id tester > /dev/null 2>&1 || useradd --create-home --shell /bin/sh tester
mkdir -p /run/dbus
dbus-daemon --system --fork --nopidfile
status=0
for desktop in "$@"; do
  rm -rf /run/user/1000 /home/tester/.config /home/tester/.local /home/tester/.cache
  install -d -m 0700 -o tester -g tester /run/user/1000
  log=/tmp/desktop-$desktop
  rm -rf "$log" && install -d -o tester -g tester "$log"
  echo "---- $desktop"
  if ! setpriv --reuid=tester --regid=tester --init-groups \
    env -i PATH="$PATH" LANG=C.UTF-8 HOME=/home/tester USER=tester XDG_RUNTIME_DIR=/run/user/1000 \
    TALVEX_TRANSCRIPT="$TALVEX_TRANSCRIPT" TALVEX_SPEECH="$TALVEX_SPEECH" \
    dbus-run-session -- "$here/session.sh" "$desktop" "$log"; then
    status=1
    echo "---- $desktop failed; its logs:"
    for f in "$log"/*.log; do
      [ -f "$f" ] || continue
      echo "-- $f"; tail -n 40 "$f"
    done
  fi
done
exit "$status"
