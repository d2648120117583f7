#!/bin/sh
# One desktop's session inside the Debian 13 root, as the user "tester" on a session bus of its own
# (in-root.sh starts it under dbus-run-session): the sound server with the virtual microphone, the keyring,
# the accessibility bus, the transcription service, the desktop itself with its portals, then the
# dictations (dictate.py). Everything it started ends with it.
#
#     session.sh gnome|kde LOGDIR
set -eu
desktop=$1 logs=$2
here=$(dirname "$(readlink -f "$0")")
pids=""
started() { pids="$! $pids"; }
cleanup() {
  for pid in $pids; do kill "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT
fail() { echo "session ($desktop): $*" >&2; exit 1; }
wait_for() { # seconds what command...
  seconds=$1 what=$2; shift 2
  i=0
  until "$@" > /dev/null 2>&1; do
    i=$((i + 1)); [ "$i" -le $((seconds * 10)) ] || fail "$what did not come within $seconds s"
    sleep 0.1
  done
}

# The virtual microphone: speech played into vmic_sink is what the program records from vmic. The
# loopbacks keep the null sinks rendering, so a new recorder gets its first data at once.
pulseaudio --daemonize=no -n --exit-idle-time=-1 --log-target=stderr \
  --load="module-native-protocol-unix auth-anonymous=1" \
  --load="module-null-sink sink_name=vmic_sink rate=48000 channels=2" \
  --load="module-remap-source master=vmic_sink.monitor source_name=vmic" \
  --load="module-null-sink sink_name=speakers" \
  --load="module-null-sink sink_name=keepalive" \
  --load="module-loopback source=vmic_sink.monitor sink=keepalive latency_msec=10" \
  --load="module-loopback source=speakers.monitor sink=keepalive latency_msec=10" \
  > "$logs/pulseaudio.log" 2>&1 &
started
wait_for 15 PulseAudio pactl info
pactl set-default-source vmic
pactl set-default-sink speakers

printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets > "$logs/keyring.log" 2>&1 &
started
/usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 > "$logs/at-spi.log" 2>&1 &
started

python3 "$here/fake_groq.py" 8443 "$here/service.crt" "$here/service.key" "$TALVEX_TRANSCRIPT" \
  "$logs/requests" > "$logs/service.log" 2>&1 &
started
export TALVEX_PROXY=http://127.0.0.1:8443

# A user who has set the program up: the key (moved to the keyring at start) and no clean-up by a model;
# the shortcut is the program's default.
mkdir -p "$HOME/.config/TalvexVoice"
cat > "$HOME/.config/TalvexVoice/TalvexVoice.conf" << 'CONF'
[General]
groq.apiKey=gsk_real_desktop
llm.postProcessingEnabled=false
CONF

export XDG_SESSION_TYPE=wayland
case "$desktop" in
gnome)
  export XDG_CURRENT_DESKTOP=GNOME
  gnome-shell --headless --wayland --virtual-monitor 1280x800 > "$logs/gnome-shell.log" 2>&1 &
  started
  wait_for 60 "gnome-shell's Wayland socket" test -S "$XDG_RUNTIME_DIR/wayland-0"
  # The portal's dialogs reach the shell through its service channel.
  gdbus wait --session --timeout 60 org.gnome.Mutter.ServiceChannel || fail "gnome-shell did not come up"
  export WAYLAND_DISPLAY=wayland-0
  ;;
kde)
  export XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=6 XDG_MENU_PREFIX=plasma-
  # KWin's binary carries a file capability the namespace refuses: a copy of it runs.
  cp /usr/bin/kwin_wayland "$XDG_RUNTIME_DIR/kwin_wayland"
  "$XDG_RUNTIME_DIR/kwin_wayland" --virtual --xwayland --no-lockscreen --socket wayland-0 --width 1280 \
    --height 800 > "$logs/kwin.log" 2>&1 &
  started
  wait_for 60 "KWin's Wayland socket" test -S "$XDG_RUNTIME_DIR/wayland-0"
  export WAYLAND_DISPLAY=wayland-0
  ;;
*) fail "no such desktop: $desktop" ;;
esac
# The portals see the desktop only when started after its socket.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
  ${XDG_MENU_PREFIX:+XDG_MENU_PREFIX} ${KDE_SESSION_VERSION:+KDE_SESSION_VERSION}
case "$desktop" in
gnome)
  # Until the shell has settled, its portal backend may get no Wayland connection from it and then offers
  # only Settings ("Non-compatible display server"): started again, a few times, it gets one.
  gdbus wait --session --timeout 60 org.gnome.Shell || fail "gnome-shell did not come up"
  for attempt in 1 2 3 4; do
    /usr/libexec/xdg-desktop-portal-gnome > "$logs/portal-gnome.log" 2>&1 &
    portal=$!
    gdbus wait --session --timeout 30 org.freedesktop.impl.portal.desktop.gnome || fail "no GNOME portal backend"
    sleep 1
    grep -q "Non-compatible display server" "$logs/portal-gnome.log" || break
    echo "session (gnome): the portal backend got no display (attempt $attempt); starting it again"
    kill "$portal"; wait "$portal" 2> /dev/null || true
    sleep 2
  done
  pids="$portal $pids"
  ;;
kde)
  for backend in /usr/lib/*/libexec/xdg-desktop-portal-kde; do
    "$backend" > "$logs/portal-kde.log" 2>&1 &
    started
  done
  # The portal offers only the interfaces of the backends on the bus when it starts.
  gdbus wait --session --timeout 60 org.freedesktop.impl.portal.desktop.kde || fail "no KDE portal backend"
  ;;
esac
/usr/libexec/xdg-desktop-portal > "$logs/portal.log" 2>&1 &
started
gdbus wait --session --timeout 60 org.freedesktop.portal.Desktop || fail "no portal came up"
wait_for 90 "the GlobalShortcuts portal" sh -c 'gdbus introspect --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop | grep -q GlobalShortcuts'
# XWayland's display, and the key to it that the desktop wrote for its session.
for x in /tmp/.X11-unix/X*; do
  [ -S "$x" ] && export DISPLAY=":${x##*/X}" && break
done
for auth in "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* "$XDG_RUNTIME_DIR"/xauth_*; do
  [ -f "$auth" ] && export XAUTHORITY="$auth" && break
done
echo "session ($desktop): up, WAYLAND_DISPLAY=$WAYLAND_DISPLAY DISPLAY=${DISPLAY:-}"
python3 "$here/dictate.py" "$desktop" "$logs"
