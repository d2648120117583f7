#!/usr/bin/env bash
# Starts and stops the headless desktop session the integration tests run in:
#   Xvfb (a free display, 1280x800x24) + openbox, a private D-Bus session bus with the AT-SPI bus
#   enabled, gnome-keyring (secrets, login collection unlocked) and PulseAudio with a virtual
#   microphone ("vmic") and speakers, all with HOME and the XDG directories inside DIR.
#
#   test-session.sh start DIR   start a fresh session; DIR/env then holds its environment
#   test-session.sh stop DIR    stop exactly the processes this session started
#   test-session.sh status DIR  exit 0 when the session in DIR is alive
#   test-session.sh keyring-lock|keyring-unlock|keyring-pause|keyring-resume|keyring-kill|keyring-start DIR
#                               put the session's keyring in the states tests need: the login
#                               collection locked or unlocked, the daemon stopped (so it never
#                               answers) or running again, killed (gone from the bus; the session
#                               counts as down until it is started again) or started again
#
# Each service gets TALVEX_SESSION_WAIT_SECONDS (default 15) to answer before the start fails.
#
# Several sessions may run on one machine at once, so nothing here is found or killed by name: every
# process started is recorded in DIR/pids (pid, start time, name) and the services the session bus
# or the AT-SPI launcher spawn on their own carry TALVEX_SESSION_OWNER=DIR in their environment.
set -euo pipefail

usage() {
    echo "usage: $0 start|stop|status|keyring-lock|keyring-unlock|keyring-pause|keyring-resume|keyring-kill|keyring-start DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
ACTION=$1
DIR=$2
case "$DIR" in
/*) ;;
*) DIR="$(pwd)/$DIR" ;;
esac
DIR=${DIR%/}
case "$DIR" in
"" | /tmp | /home | /root | "$HOME") echo "test-session: refusing to use $2 as the session directory" >&2; exit 2 ;;
esac

KEYRING_PASSWORD=talvex-test-session
T0=$EPOCHREALTIME
WAIT_SECONDS=${TALVEX_SESSION_WAIT_SECONDS:-15}

log() { echo "test-session: $*" >&2; }
fail() {
    log "error: $*"
    exit 1
}

# Field 22 of /proc/PID/stat: the start time, which tells a recorded process from a later one that
# happens to reuse its number.
stat_fields() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # The command name in parentheses may hold spaces; the fields after it do not.
    read -r -a STAT_FIELDS <<<"${stat##*) }"
}

start_time() {
    stat_fields "$1" || return 1
    echo "${STAT_FIELDS[19]}"
}

record_pid() {
    local pid=$1 name=$2 st
    st=$(start_time "$pid") || fail "$name (pid $pid) exited right after it was started; see $DIR/logs"
    echo "$pid $st $name" >>"$DIR/pids"
}

alive_recorded() {
    local pid=$1 st=$2 now
    now=$(start_time "$pid") || return 1
    [ "$now" = "$st" ]
}

# Seconds since the start began, for the log.
elapsed() {
    awk -v a="$T0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'
}

# Runs CHECK (a shell command) until it succeeds or SECONDS pass.
wait_for() {
    local what=$1 seconds=$2 check=$3 deadline
    deadline=$((SECONDS + seconds))
    until eval "$check" >/dev/null 2>&1; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            fail "$what did not answer within ${seconds}s; see $DIR/logs"
        fi
        sleep 0.1
    done
    log "$what answers (at $(elapsed)s)"
}

start_ppid() {
    stat_fields "$1" || return 1
    echo "${STAT_FIELDS[1]}"
}

# Every descendant of the given pids, from one pass over the process table.
descendants_of() {
    local -A children=()
    local pid ppid
    while read -r pid ppid; do
        children[$ppid]+="$pid "
    done < <(ps -e -o pid= -o ppid= 2>/dev/null)
    local queue=("$@") next
    while [ "${#queue[@]}" -gt 0 ]; do
        next=${queue[0]}
        queue=("${queue[@]:1}")
        for pid in ${children[$next]:-}; do
            echo "$pid"
            queue+=("$pid")
        done
    done
}

# Processes the session's own services spawned (bus-activated services, the accessibility bus):
# they inherited the owner marker, which only the session's daemons are given.
marked_processes() {
    grep -lzxF "TALVEX_SESSION_OWNER=$DIR" /proc/[0-9]*/environ 2>/dev/null |
        sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p' || true
}

stop_session() {
    local targets=() pid st name self_chain=" $$ " p
    # Never signal this script or whatever runs it.
    p=$$
    while [ -n "$p" ] && [ "$p" -gt 1 ]; do
        self_chain+="$p "
        p=$(start_ppid "$p") || break
    done

    if [ -f "$DIR/pids" ]; then
        local roots=()
        while read -r pid st name; do
            [ -n "$pid" ] || continue
            if alive_recorded "$pid" "$st"; then
                roots+=("$pid")
            fi
        done <"$DIR/pids"
        if [ "${#roots[@]}" -gt 0 ]; then
            targets+=("${roots[@]}")
            for p in $(descendants_of "${roots[@]}"); do targets+=("$p"); done
        fi
    fi
    for p in $(marked_processes); do targets+=("$p"); done

    local unique=() seen=" "
    for p in "${targets[@]+"${targets[@]}"}"; do
        case "$seen" in *" $p "*) continue ;; esac
        case "$self_chain" in *" $p "*) continue ;; esac
        seen+="$p "
        unique+=("$p")
    done

    if [ "${#unique[@]}" -gt 0 ]; then
        log "stopping ${#unique[@]} processes: $(ps -o pid=,comm= -p "$(IFS=,; echo "${unique[*]}")" 2>/dev/null | tr -s " \n" " ")"
        kill -TERM "${unique[@]}" 2>/dev/null || true
        # A paused keyring would only see the TERM once it runs again.
        kill -CONT "${unique[@]}" 2>/dev/null || true
        local deadline=$((SECONDS + 5)) left
        while :; do
            left=()
            for p in "${unique[@]}"; do
                # A zombie is already gone as far as we are concerned.
                if [ -e "/proc/$p" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$p/status" 2>/dev/null; then
                    left+=("$p")
                fi
            done
            [ "${#left[@]}" -eq 0 ] && break
            if [ "$SECONDS" -ge "$deadline" ]; then
                log "killing what did not stop: ${left[*]}"
                kill -KILL "${left[@]}" 2>/dev/null || true
                sleep 0.2
                break
            fi
            sleep 0.1
        done
    fi

    if [ -f "$DIR/tmpdirs" ]; then
        while read -r p; do
            case "$p" in /tmp/talvex-session.*) rm -rf -- "$p" ;; esac
        done <"$DIR/tmpdirs"
    fi
    rm -f -- "$DIR/pids" "$DIR/env" "$DIR/tmpdirs"
}

session_alive() {
    [ -f "$DIR/pids" ] && [ -f "$DIR/env" ] || return 1
    local pid st name
    while read -r pid st name; do
        alive_recorded "$pid" "$st" || return 1
    done <"$DIR/pids"
}

start_session() {
    T0=$EPOCHREALTIME
    if [ -f "$DIR/pids" ]; then
        log "stopping the previous session in $DIR"
        stop_session
    fi

    mkdir -p "$DIR"
    # A fresh session each time: no keyring, settings or sound state survives from the last one.
    rm -rf -- "${DIR:?}/home" "$DIR/runtime" "$DIR/logs" "$DIR/pulse"
    mkdir -p "$DIR/home/.config" "$DIR/home/.local/share" "$DIR/home/.cache" "$DIR/logs" \
        "$DIR/pulse/state"
    mkdir -m 700 "$DIR/runtime"
    : >"$DIR/pids"

    # The sockets live in the runtime directory (the services put their own there too, such as the
    # accessibility bus and the keyring's control socket). Unix socket paths are limited to 108 bytes:
    # a deep build directory gets a short runtime directory in /tmp instead.
    local sockdir="$DIR/runtime"
    if [ "${#sockdir}" -gt 60 ]; then
        sockdir=$(mktemp -d /tmp/talvex-session.XXXXXX)
        echo "$sockdir" >>"$DIR/tmpdirs"
    fi

    local home="$DIR/home"
    local -a base_env=(
        HOME="$home"
        XDG_CONFIG_HOME="$home/.config"
        XDG_DATA_HOME="$home/.local/share"
        XDG_CACHE_HOME="$home/.cache"
        XDG_RUNTIME_DIR="$sockdir"
        XDG_SESSION_TYPE=x11
        TALVEX_SESSION_OWNER="$DIR"
    )
    # Desktop hints of the caller's own session would steer libraries to the wrong services.
    local -a clear_env=(-u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u NO_AT_BRIDGE
        -u AT_SPI_BUS_ADDRESS -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION
        -u KDE_SESSION_VERSION -u GNOME_DESKTOP_SESSION_ID -u GNOME_KEYRING_CONTROL
        -u PULSE_SERVER -u SESSION_MANAGER)

    # --- X server: Xvfb picks the first free display itself (-displayfd), so two sessions starting
    # at the same moment cannot take the same number.
    local dfile="$DIR/runtime/display"
    setsid env "${clear_env[@]}" "${base_env[@]}" \
        Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
        3>"$dfile" </dev/null >"$DIR/logs/xvfb.log" 2>&1 &
    local xpid=$!
    record_pid "$xpid" Xvfb
    wait_for "Xvfb (display number)" "$WAIT_SECONDS" "[ -s '$dfile' ] && grep -q '^[0-9]' '$dfile'"
    local display
    display=":$(head -n1 "$dfile" | tr -dc 0-9)"
    wait_for "Xvfb on $display" "$WAIT_SECONDS" "timeout 5 xdpyinfo -display '$display'"
    base_env+=(DISPLAY="$display")

    setsid env "${clear_env[@]}" "${base_env[@]}" openbox --sm-disable \
        </dev/null >"$DIR/logs/openbox.log" 2>&1 &
    record_pid "$!" openbox
    wait_for "openbox" "$WAIT_SECONDS" \
        "timeout 5 xprop -display '$display' -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"

    # --- D-Bus session bus, listening inside the session's runtime directory. Every standard service
    # stays activatable except the ones the session runs itself (a second keyring or AT-SPI launcher
    # must never replace a dead one silently) and the keyring's password prompters: a locked keyring
    # then refuses at once instead of opening a dialog that would take the focus from later tests.
    local services="$DIR/runtime/dbus-services" file
    mkdir -p "$services"
    for file in /usr/share/dbus-1/services/*.service /usr/local/share/dbus-1/services/*.service; do
        [ -e "$file" ] || continue
        case "${file##*/}" in
        org.freedesktop.secrets.service | org.a11y.Bus.service | org.gnome.keyring.SystemPrompter.service | \
            org.gnome.keyring.PrivatePrompter.service) ;;
        *) ln -sf "$file" "$services/" ;;
        esac
    done
    cat >"$DIR/runtime/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$sockdir/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
EOF
    local bus_out="$DIR/runtime/dbus.out"
    env "${clear_env[@]}" "${base_env[@]}" dbus-daemon --config-file="$DIR/runtime/session-bus.conf" \
        --fork --nopidfile --print-address=3 --print-pid=4 \
        3>"$bus_out.address" 4>"$bus_out.pid" </dev/null >"$DIR/logs/dbus.log" 2>&1 ||
        fail "dbus-daemon did not start; see $DIR/logs/dbus.log"
    local bus_pid bus_address
    bus_pid=$(head -n1 "$bus_out.pid" | tr -dc 0-9)
    bus_address=$(head -n1 "$bus_out.address")
    if [ -z "$bus_pid" ] || [ -z "$bus_address" ]; then
        fail "dbus-daemon printed no address or pid"
    fi
    record_pid "$bus_pid" dbus-daemon
    base_env+=(DBUS_SESSION_BUS_ADDRESS="$bus_address")
    local -a run=(env "${clear_env[@]}" "${base_env[@]}")
    # Asking an activatable name before its owner is up would make the bus start a second copy of
    # the service, so wait for the name without activating it.
    wait_for_name() {
        wait_for "$2" "$WAIT_SECONDS" \
            "timeout 5 ${run[*]@Q} dbus-send --session --print-reply --reply-timeout=2000 \
             --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:$1 | grep -q true"
    }
    wait_for "the session bus" "$WAIT_SECONDS" \
        "timeout 5 ${run[*]@Q} dbus-send --session --print-reply --reply-timeout=2000 \
         --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId"

    # --- AT-SPI: the accessibility bus, with IsEnabled true so toolkits export their trees.
    setsid "${run[@]}" /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 \
        </dev/null >"$DIR/logs/at-spi.log" 2>&1 &
    record_pid "$!" at-spi-bus-launcher
    wait_for_name org.a11y.Bus "the AT-SPI bus launcher"
    wait_for "the AT-SPI bus" "$WAIT_SECONDS" \
        "timeout 5 ${run[*]@Q} gdbus call --session --timeout 2 --dest org.a11y.Bus \
         --object-path /org/a11y/bus --method org.freedesktop.DBus.Properties.Get \
         org.a11y.Status IsEnabled | grep -q true"

    # --- gnome-keyring
    launch_keyring "${run[@]}"
    local secrets=(timeout 5 "${run[@]}" gdbus call --session --timeout 2
        --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets)
    wait_for_name org.freedesktop.secrets gnome-keyring
    wait_for "gnome-keyring" "$WAIT_SECONDS" \
        "${secrets[*]@Q} --method org.freedesktop.Secret.Service.ReadAlias login \
         | grep -q /collection/login"
    local default
    default=$("${secrets[@]}" --method org.freedesktop.Secret.Service.ReadAlias default) ||
        fail "gnome-keyring did not answer ReadAlias"
    case "$default" in
    *"/collection/login'"*) ;;
    *)
        "${secrets[@]}" --method org.freedesktop.Secret.Service.SetAlias default \
            /org/freedesktop/secrets/collection/login >/dev/null ||
            fail "could not make the login collection the default one"
        ;;
    esac
    local locked
    locked=$(timeout 5 "${run[@]}" gdbus call --session --timeout 2 --dest org.freedesktop.secrets \
        --object-path /org/freedesktop/secrets/collection/login \
        --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked) ||
        fail "could not read whether the login collection is locked"
    case "$locked" in
    *false*) ;;
    *) fail "the login collection is locked ($locked)" ;;
    esac

    # --- PulseAudio: a virtual microphone fed through the vmic_sink null sink, a second one ("Headset",
    # through vmic2_sink) to choose from, default speakers, and loopbacks that keep the idle null sinks
    # rendering in small blocks.
    local pulse_socket="$sockdir/pulse-native"
    local -a pulse_env=(PULSE_RUNTIME_PATH="$DIR/pulse" PULSE_STATE_PATH="$DIR/pulse/state"
        PULSE_SERVER="unix:$pulse_socket" PULSE_CLIENTCONFIG="$DIR/pulse/client.conf")
    printf 'autospawn = no\n' >"$DIR/pulse/client.conf"
    "${run[@]}" "${pulse_env[@]}" pulseaudio --daemonize=yes -n --exit-idle-time=-1 \
        --use-pid-file=yes --log-target=file:"$DIR/logs/pulseaudio.log" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$pulse_socket" \
        --load="module-null-sink sink_name=vmic_sink rate=48000 channels=2" \
        --load="module-remap-source master=vmic_sink.monitor source_name=vmic" \
        --load="module-null-sink sink_name=vmic2_sink rate=44100 channels=1" \
        --load="module-remap-source master=vmic2_sink.monitor source_name=vmic2 source_properties=device.description=Headset" \
        --load="module-null-sink sink_name=speakers" \
        --load="module-null-sink sink_name=keepalive" \
        --load="module-loopback source=vmic_sink.monitor sink=keepalive latency_msec=10" \
        --load="module-loopback source=vmic2_sink.monitor sink=keepalive latency_msec=10" \
        --load="module-loopback source=speakers.monitor sink=keepalive latency_msec=10" \
        </dev/null >>"$DIR/logs/pulseaudio.log" 2>&1 ||
        fail "pulseaudio did not start; see $DIR/logs/pulseaudio.log"
    local pulse_pid
    pulse_pid=$(head -n1 "$DIR/pulse/pid" 2>/dev/null | tr -dc 0-9)
    [ -n "$pulse_pid" ] || fail "pulseaudio wrote no pid file"
    record_pid "$pulse_pid" pulseaudio
    local -a pactl=(timeout 5 "${run[@]}" "${pulse_env[@]}" pactl)
    wait_for "PulseAudio" "$WAIT_SECONDS" "${pactl[*]@Q} info"
    "${pactl[@]}" set-default-source vmic || fail "could not make vmic the default source"
    "${pactl[@]}" set-default-sink speakers || fail "could not make speakers the default sink"
    "${pactl[@]}" info | grep -q '^Default Source: vmic$' || fail "vmic is not the default source"
    # The first recording from a microphone of a null sink that has just started gets its first block only
    # after about 1.7 s (parec too); every later one within ~45 ms. That first block is taken here, so a
    # test's first recording is as quick as its next.
    local -a primers=()
    local source
    for source in vmic vmic2; do
        timeout 5 "${run[@]}" "${pulse_env[@]}" sh -c 'parec -d "$1" --latency-msec=20 | head -c 64 >/dev/null' \
            sh "$source" 2>/dev/null &
        primers+=($!)
    done
    for source in "${primers[@]}"; do
        wait "$source" || fail "no sound came from the virtual microphones"
    done

    # --- The environment every test of the session runs with.
    {
        echo "# Written by test-session.sh; source it to join the session."
        echo "export TALVEX_TEST_SESSION_DIR=${DIR@Q}"
        echo "export TALVEX_TEST_SESSION_SCRIPT=$(printf '%q' "$(readlink -f "$0")")"
        echo "export DISPLAY=${display@Q}"
        echo "export DBUS_SESSION_BUS_ADDRESS=${bus_address@Q}"
        echo "export HOME=${home@Q}"
        echo "export XDG_CONFIG_HOME=$(printf '%q' "$home/.config")"
        echo "export XDG_DATA_HOME=$(printf '%q' "$home/.local/share")"
        echo "export XDG_CACHE_HOME=$(printf '%q' "$home/.cache")"
        echo "export XDG_RUNTIME_DIR=$(printf '%q' "$sockdir")"
        echo "export XDG_SESSION_TYPE=x11"
        echo "export PULSE_SERVER=$(printf '%q' "unix:$pulse_socket")"
        echo "export PULSE_CLIENTCONFIG=$(printf '%q' "$DIR/pulse/client.conf")"
        echo "export QT_QPA_PLATFORM=xcb"
        echo "export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"
        echo "unset NO_AT_BRIDGE AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION"
        echo "unset KDE_FULL_SESSION KDE_SESSION_VERSION GNOME_DESKTOP_SESSION_ID SESSION_MANAGER"
    } >"$DIR/env.tmp"
    mv "$DIR/env.tmp" "$DIR/env"
    log "session up in $(elapsed)s: DISPLAY=$display, env in $DIR/env"
}

# The pid of the session's keyring daemon, checked against its recorded start time.
keyring_pid() {
    local pid st name
    [ -f "$DIR/pids" ] || fail "no session in $DIR"
    while read -r pid st name; do
        if [ "$name" = gnome-keyring-daemon ] && alive_recorded "$pid" "$st"; then
            echo "$pid"
            return 0
        fi
    done <"$DIR/pids"
    fail "the session's keyring is not running"
}

# Starts the session's keyring with the environment command given: the password on stdin creates or
# unlocks the "login" collection.
launch_keyring() {
    printf '%s' "$KEYRING_PASSWORD" | setsid "$@" gnome-keyring-daemon --foreground --unlock \
        --components=secrets >>"$DIR/logs/keyring.out" 2>>"$DIR/logs/keyring.log" &
    record_pid "$!" gnome-keyring-daemon
}

# Dead but not yet reaped by its parent.
is_zombie() {
    grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# A keyring that dies: its entry in DIR/pids stays until keyring-start replaces it, so a session left
# without it is not taken for a whole one.
kill_keyring() {
    local pid
    pid=$(keyring_pid)
    kill -KILL "$pid"
    local deadline=$((SECONDS + 5))
    while [ -e "/proc/$pid" ] && ! is_zombie "$pid"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "the keyring (pid $pid) did not die"
        sleep 0.1
    done
}

restart_keyring() {
    [ -f "$DIR/pids" ] || fail "no session in $DIR"
    local pid st name kept=()
    while read -r pid st name; do
        if [ "$name" = gnome-keyring-daemon ]; then
            if alive_recorded "$pid" "$st" && ! is_zombie "$pid"; then
                fail "the session's keyring is running already"
            fi
            continue
        fi
        kept+=("$pid $st $name")
    done <"$DIR/pids"
    printf '%s\n' "${kept[@]}" >"$DIR/pids.tmp"
    mv "$DIR/pids.tmp" "$DIR/pids"
    in_session launch_keyring env TALVEX_SESSION_OWNER="$DIR"
    wait_for "gnome-keyring" "$WAIT_SECONDS" \
        "in_session timeout 5 gdbus call --session --timeout 2 --dest org.freedesktop.secrets \
         --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias login \
         | grep -q /collection/login"
}

# Runs a command inside the session (its environment without this script's own variables).
in_session() {
    [ -f "$DIR/env" ] || fail "no session in $DIR"
    (
        # shellcheck source=/dev/null
        . "$DIR/env"
        "$@"
    )
}

lock_keyring() {
    in_session timeout 5 gdbus call --session --timeout 3 --dest org.freedesktop.secrets \
        --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock \
        "[objectpath '/org/freedesktop/secrets/collection/login']" >/dev/null ||
        fail "could not lock the login collection"
}

# Unlocking needs the password handed over in a Secret Service session, which lives only as long as
# its D-Bus connection: one python-dbus process opens it and unlocks.
unlock_keyring() {
    in_session timeout 10 /usr/bin/python3 - "$KEYRING_PASSWORD" <<'PY' || fail "could not unlock the login collection"
import sys
import dbus

bus = dbus.SessionBus()
service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
_, session = dbus.Interface(service, "org.freedesktop.Secret.Service").OpenSession(
    "plain", dbus.String("", variant_level=1))
internal = dbus.Interface(service, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
internal.UnlockWithMasterPassword(
    dbus.ObjectPath("/org/freedesktop/secrets/collection/login"),
    dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(sys.argv[1].encode()), "text/plain"),
                signature="oayays"))
PY
}

case "$ACTION" in
keyring-lock) lock_keyring ;;
keyring-unlock) unlock_keyring ;;
keyring-pause) kill -STOP "$(keyring_pid)" ;;
keyring-resume) kill -CONT "$(keyring_pid)" ;;
keyring-kill) kill_keyring ;;
keyring-start) restart_keyring ;;
start)
    # A failed start leaves nothing running behind it.
    # shellcheck disable=SC2154 # rc is assigned inside the trap
    trap 'rc=$?; if [ $rc -ne 0 ]; then stop_session; fi; exit $rc' EXIT
    start_session
    trap - EXIT
    ;;
stop)
    if [ ! -d "$DIR" ]; then
        log "no session in $DIR"
        exit 0
    fi
    stop_session
    log "stopped"
    ;;
status)
    session_alive
    ;;
*) usage ;;
esac
