#!/usr/bin/env bash
# Runs a command inside the headless desktop session that `test-session.sh start DIR` started:
#   with-session.sh DIR command [args...]
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 DIR command [args...]" >&2
    exit 2
fi
DIR=$1
shift
if [ ! -f "$DIR/env" ]; then
    echo "with-session: no session in $DIR (run: $(dirname "$0")/test-session.sh start $DIR)" >&2
    exit 1
fi
if ! "$(dirname "$0")/test-session.sh" status "$DIR"; then
    echo "with-session: the session in $DIR is no longer running (see $DIR/logs)" >&2
    exit 1
fi
# shellcheck source=/dev/null
. "$DIR/env"
exec "$@"
