#!/usr/bin/env bash
# Starts and stops a headless Wayland compositor (sway, software rendering, no GPU, no input devices)
# for the integration tests:
#
#   wayland-session.sh start DIR        start sway; DIR/env.wayland then holds the lines that join it
#   wayland-session.sh stop DIR         stop exactly the processes this script started
#   wayland-session.sh status DIR       exit 0 when the compositor in DIR is alive
#   wayland-session.sh exec DIR cmd...  run cmd with DIR/env.wayland applied (exit 77 when there is no
#                                       compositor because this machine cannot run one)
#
# sway refuses to run as root, so it runs as the unprivileged system user talvex-wayland (created when
# missing) in a 0700 runtime directory of its own; the test programs stay root and reach it through the
# absolute socket path in WAYLAND_DISPLAY. sway runs with XWayland on; its display, open to root, is
# TALVEX_XWAYLAND_DISPLAY in env.wayland. env.wayland leaves DISPLAY alone: whether a test talks
# to the X server of the desktop session or to sway's XWayland is the test's decision.
#
# Exit 77 from start means the compositor cannot run on this machine (not root, or setpriv or sway
# missing); the reason is printed and kept in DIR/unavailable. The compositor's log is DIR/logs/sway.log.
# It gets TALVEX_SESSION_WAIT_SECONDS (default 15) to open its socket.
set -euo pipefail

USER_NAME=talvex-wayland

usage() {
    echo "usage: $0 start|stop|status DIR | $0 exec DIR command [args...]" >&2
    exit 2
}

[ $# -ge 2 ] || usage
ACTION=$1
DIR=$2
shift 2
case "$DIR" in
/*) ;;
*) DIR="$(pwd)/$DIR" ;;
esac
DIR=${DIR%/}
case "$DIR" in
"" | /tmp | /home | /root | "$HOME") echo "wayland-session: refusing to use $DIR as the session directory" >&2; exit 2 ;;
esac
WAIT_SECONDS=${TALVEX_SESSION_WAIT_SECONDS:-15}

log() { echo "wayland-session: $*" >&2; }
fail() {
    log "error: $*"
    exit 1
}
unavailable() {
    { mkdir -p "$DIR" && echo "$*" >"$DIR/unavailable"; } 2>/dev/null || true
    log "cannot start a Wayland compositor here: $*"
    exit 77
}

# Field 22 of /proc/PID/stat (the start time) tells a recorded process from a later one with its number.
start_time() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a fields <<<"${stat##*) }"
    echo "${fields[19]}"
}

# The recorded compositor, when it still runs: "pid".
recorded_pid() {
    local pid st
    [ -f "$DIR/pid" ] || return 1
    read -r pid st <"$DIR/pid" || return 1
    [ -n "$pid" ] && [ "$(start_time "$pid" 2>/dev/null)" = "$st" ] || return 1
    echo "$pid"
}

alive() {
    recorded_pid >/dev/null && [ -f "$DIR/env.wayland" ]
}

stop_session() {
    local pid targets=() p
    if pid=$(recorded_pid); then
        # sway's own children (a bar, XWayland, anything it was told to exec) go with it.
        targets=("$pid")
        for p in $(pgrep -P "$pid" 2>/dev/null || true); do targets+=("$p"); done
        log "stopping sway (pid $pid${targets[1]:+ and its children ${targets[*]:1}})"
        kill -TERM "${targets[@]}" 2>/dev/null || true
        local deadline=$((SECONDS + 5))
        while recorded_pid >/dev/null; do
            if [ "$SECONDS" -ge "$deadline" ]; then
                log "killing sway, which did not stop"
                kill -KILL "${targets[@]}" 2>/dev/null || true
                break
            fi
            sleep 0.05
        done
    fi
    if [ -f "$DIR/rundir" ]; then
        read -r p <"$DIR/rundir" || true
        # Only the runtime directories this script made: its own under DIR or its short one in /tmp.
        case "$p" in "$DIR/runtime" | /tmp/talvex-wayland.*) rm -rf -- "$p" ;; esac
    fi
    rm -f -- "$DIR/pid" "$DIR/env.wayland" "$DIR/rundir"
}

start_session() {
    [ "$(id -u)" -eq 0 ] || unavailable "sway must be started by root as the user $USER_NAME (running as $(id -un))"
    command -v setpriv >/dev/null || unavailable "setpriv is missing (package util-linux)"
    command -v sway >/dev/null || unavailable "sway is missing (package sway)"
    if ! id "$USER_NAME" >/dev/null 2>&1; then
        useradd --system --no-create-home --shell /usr/sbin/nologin "$USER_NAME" ||
            unavailable "could not create the user $USER_NAME"
    fi

    [ -f "$DIR/pid" ] && stop_session
    mkdir -p "$DIR"
    rm -rf -- "${DIR:?}/logs"
    rm -f -- "$DIR/unavailable"
    mkdir -p "$DIR/logs"

    # The compositor's user must reach its runtime directory, and a socket path is limited to 108 bytes:
    # otherwise the runtime directory is a short one in /tmp.
    local rt="$DIR/runtime"
    rm -rf -- "$rt"
    mkdir -m 0700 "$rt"
    chown "$USER_NAME:" "$rt"
    echo "$rt" >"$DIR/rundir"
    if [ "${#rt}" -gt 80 ] || ! setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --clear-groups \
        test -w "$rt" 2>/dev/null; then
        rm -rf -- "$rt"
        rt=$(mktemp -d /tmp/talvex-wayland.XXXXXX)
        chmod 0700 "$rt"
        chown "$USER_NAME:" "$rt"
        echo "$rt" >"$DIR/rundir"
    fi

    local config="$rt/sway.config"
    cat >"$config" <<'EOF'
# Written by wayland-session.sh: nothing but the compositor (no bar, no background) and XWayland, which
# starts when its first X client connects.
xwayland enable
EOF
    # sway hands its XWayland display to the programs it runs: one of them writes it down, after letting
    # root's test programs in (XWayland admits only its own user; this starts it at once).
    cat >"$rt/name-display" <<'EOF'
#!/bin/sh
xhost +si:localuser:root >/dev/null
echo "$DISPLAY" >"$XDG_RUNTIME_DIR/xwayland-display.tmp" && mv "$XDG_RUNTIME_DIR/xwayland-display.tmp" "$XDG_RUNTIME_DIR/xwayland-display"
EOF
    chmod 0755 "$rt/name-display"
    echo "exec $rt/name-display" >>"$config"
    chown "$USER_NAME:" "$config"
    : >"$DIR/logs/sway.log"
    chown "$USER_NAME:" "$DIR/logs/sway.log"

    setsid setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --clear-groups \
        env -i PATH=/usr/bin:/bin HOME="$rt" XDG_RUNTIME_DIR="$rt" WLR_BACKENDS=headless \
        WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
        sway -c "$config" </dev/null >>"$DIR/logs/sway.log" 2>&1 &
    local pid=$! st
    st=$(start_time "$pid") || fail "sway exited right after it was started; see $DIR/logs/sway.log"
    echo "$pid $st" >"$DIR/pid"

    local deadline=$((SECONDS + WAIT_SECONDS)) socket=""
    while :; do
        recorded_pid >/dev/null || fail "sway exited while starting; see $DIR/logs/sway.log"
        for socket in "$rt"/wayland-*; do
            case "$socket" in *.lock) continue ;; esac
            [ -S "$socket" ] && break 2
        done
        socket=""
        [ "$SECONDS" -lt "$deadline" ] || fail "sway opened no socket within ${WAIT_SECONDS}s; see $DIR/logs/sway.log"
        sleep 0.05
    done
    # The socket exists once sway listens; a client round trip proves it serves.
    if command -v wayland-info >/dev/null; then
        until WAYLAND_DISPLAY="$socket" XDG_RUNTIME_DIR="$rt" timeout 5 wayland-info >/dev/null 2>&1; do
            recorded_pid >/dev/null || fail "sway exited while starting; see $DIR/logs/sway.log"
            [ "$SECONDS" -lt "$deadline" ] || fail "sway did not answer on $socket within ${WAIT_SECONDS}s"
            sleep 0.05
        done
    fi

    until [ -s "$rt/xwayland-display" ]; do
        recorded_pid >/dev/null || fail "sway exited while starting; see $DIR/logs/sway.log"
        [ "$SECONDS" -lt "$deadline" ] || fail "sway named no XWayland display within ${WAIT_SECONDS}s"
        sleep 0.05
    done
    local xdisplay
    read -r xdisplay <"$rt/xwayland-display"
    [ -n "$xdisplay" ] || fail "sway runs without XWayland (package xwayland); see $DIR/logs/sway.log"

    {
        echo "# Written by wayland-session.sh; source it (after the desktop session's env) to join sway."
        echo "export TALVEX_WAYLAND_SESSION_DIR=${DIR@Q}"
        echo "export WAYLAND_DISPLAY=$(printf '%q' "$socket")"
        echo "export XDG_SESSION_TYPE=wayland"
        echo "export XDG_CURRENT_DESKTOP=sway"
        echo "export TALVEX_XWAYLAND_DISPLAY=$(printf '%q' "$xdisplay")"
        # sway's IPC socket, for swaymsg (outputs, focus, windows).
        for ipc in "$rt"/sway-ipc.*.sock; do
            [ -S "$ipc" ] && echo "export SWAYSOCK=$(printf '%q' "$ipc")"
        done
    } >"$DIR/env.wayland.tmp"
    mv "$DIR/env.wayland.tmp" "$DIR/env.wayland"
    log "sway (pid $pid) up: WAYLAND_DISPLAY=$socket, env in $DIR/env.wayland"
}

case "$ACTION" in
start)
    [ $# -eq 0 ] || usage
    # A failed start leaves nothing running behind it.
    # shellcheck disable=SC2154 # rc is assigned inside the trap
    trap 'rc=$?; if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then stop_session; fi; exit $rc' EXIT
    start_session
    trap - EXIT
    ;;
stop)
    [ $# -eq 0 ] || usage
    [ -d "$DIR" ] || exit 0
    stop_session
    ;;
status)
    [ $# -eq 0 ] || usage
    alive
    ;;
exec)
    [ $# -ge 1 ] || usage
    if [ -f "$DIR/unavailable" ] && ! alive; then
        echo "wayland-session: skipped, no Wayland compositor here: $(cat "$DIR/unavailable")" >&2
        exit 77
    fi
    alive || fail "no Wayland compositor running in $DIR (see $DIR/logs/sway.log)"
    # shellcheck source=/dev/null
    . "$DIR/env.wayland"
    exec "$@"
    ;;
*) usage ;;
esac
