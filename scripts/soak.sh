#!/usr/bin/env bash
# Soak run (not part of CI): COUNT dictations (default 500) through the whole program with its real
# adapters, in a headless desktop session of its own, the cloud services answered by a loopback server and
# the text pasted into a Qt field of another program. Checks the text and the user's clipboard after each
# dictation and prints RSS, the heap in use and taken from the system (mallinfo2), threads and file
# descriptors after the warm-up and at the end, and the time per dictation.
#
#   scripts/soak.sh [COUNT]
#
# BUILD_DIR (default build-soak) is configured if needed and only the soak program is built in it.
# TALVEX_SOAK_WARMUP (default 20), TALVEX_SOAK_HOLD_MS (default 400, how long the shortcut is held) and
# TALVEX_SOAK_ROUTE (paste, the default: the target is named "Notes", which takes its text by paste; or
# accessibility) tune the run. TALVEX_SOAK_IDLE_AT_END_S makes the program sit idle that long after the
# last dictation, before its tear-down, for a heap profiler attached after the warm-up: stop the process
# in that pause and what the profiler still counts as allocated is what the run kept, e.g.
#   heaptrack -p "$(pgrep -f tests/soak/soak_dictations)"   # after "[ soak ] 50/…"
#   kill -KILL <pid>                                         # after "[ soak ] idle for …"
# (then end the Qt target program it started, a child of that pid); compare two counts with
# heaptrack_print --diff so that what is alive at any moment drops out.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
COUNT=${1:-500}
case "$COUNT" in
'' | *[!0-9]*) echo "usage: $0 [COUNT]" >&2; exit 2 ;;
esac
BUILD_DIR=${BUILD_DIR:-$ROOT/build-soak}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_BUILD_BENCH=OFF
fi
cmake --build "$BUILD_DIR" -j"${JOBS:-2}" --target soak_dictations

SESSION_DIR=$BUILD_DIR/soak-session
"$ROOT/scripts/test-session.sh" start "$SESSION_DIR"
trap '"$ROOT/scripts/test-session.sh" stop "$SESSION_DIR"' EXIT

echo "soak: $COUNT dictations" >&2
TALVEX_SOAK_COUNT=$COUNT "$ROOT/scripts/with-session.sh" "$SESSION_DIR" "$BUILD_DIR/tests/soak/soak_dictations"
