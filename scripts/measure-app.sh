#!/usr/bin/env bash
# Measures the program inside a running test session (scripts/test-session.sh start DIR):
#   - start-up time to the tray icon docked in an XEmbed tray (trayer),
#   - wake-ups (context switches of all its threads) and resident memory while idle,
#   - resident memory after a 60-second dictation, and wake-ups once idle again,
# each idle figure taken twice: right after, and once the pooled workers have expired (the program at rest).
#
#   measure-app.sh BUILD_DIR SESSION_DIR [SECONDS_OF_DICTATION [START_UPS]]
#
# START_UPS (default 1) starts the program that many times and prints each start-up and their median; on
# a shared machine one start-up says little. The last start is the one measured further.
#
# BUILD_DIR holds a talvexvoice built with -DTALVEX_GROQ_API_BASE=http://127.0.0.1:47811: this script
# plays the Groq service there itself. It uses the session's own HOME, so the user's settings and
# keyring are never touched. Every process it starts is stopped by its process id at the end.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR SESSION_DIR [SECONDS]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
SESSION=$(cd "$2" && pwd)
DICTATION_SECONDS=${3:-60}
START_UPS=${4:-1}
IDLE_SECONDS=30
PROGRAM="$BUILD/talvexvoice"
[ -x "$PROGRAM" ] || { echo "measure-app: no program at $PROGRAM" >&2; exit 1; }
# shellcheck source=/dev/null
. "$SESSION/env"

WORK=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

# --- The Groq stand-in ---------------------------------------------------------------------------------
cat >"$WORK/groq.py" <<'PY'
import http.server, json, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer({"data": []})
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        sys.stderr.write("request %s %d bytes\n" % (self.path, length))
        sys.stderr.flush()
        if self.path.endswith("/audio/transcriptions"):
            self.answer({"text": "measured dictation"})
        else:
            self.answer({"choices": [{"message": {"role": "assistant", "content": "Measured dictation."}}]})
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 47811), Handler).serve_forever()
PY
python3 "$WORK/groq.py" 2>"$WORK/groq.log" &
pids+=($!)

# --- Settings: a key (moved into the keyring at start) and a control-option shortcut ------------------
conf="$XDG_CONFIG_HOME/TalvexVoice/TalvexVoice.conf"
mkdir -p "$(dirname "$conf")"
cat >"$conf" <<'INI'
[General]
groq.apiKey=gsk_measurement
app.hotKey="@ByteArray({\"isFnKey\":false,\"isModifierOnly\":true,\"keyCode\":0,\"modifiers\":6144})"
INI
espeak-ng -v en-us -w "$WORK/speech.wav" "measuring the memory of a long dictation, one sentence after another"

# --- Start-up to the docked tray icon ------------------------------------------------------------------
trayer --edge top --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
pids+=($!)
panel=""
for _ in $(seq 200); do
    panel=$(xwininfo -root -tree 2>/dev/null | awk '/"panel": \("panel" "trayer"\)/ && !found { print $1; found = 1 }')
    [ -n "$panel" ] && break
    sleep 0.05
done
[ -n "$panel" ] || { echo "measure-app: trayer did not start" >&2; exit 1; }

startups=()
for run in $(seq "$START_UPS"); do
    if [ "$run" -gt 1 ]; then
        kill "$app"
        wait "$app" 2>/dev/null || true
        sleep 1
    fi
    t0=$EPOCHREALTIME
    "$PROGRAM" >"$WORK/program.log" 2>&1 &
    app=$!
    pids+=("$app")
    docked=""
    for _ in $(seq 2000); do
        children=$(xwininfo -tree -id "$panel" 2>/dev/null || true)
        if [[ $children == *'"TalvexVoice"'* ]]; then
            docked=$EPOCHREALTIME
            break
        fi
        sleep 0.005
    done
    [ -n "$docked" ] || { echo "measure-app: the icon never docked" >&2; exit 1; }
    startups+=("$(awk -v a="$t0" -v b="$docked" 'BEGIN { printf "%.0f", (b - a) * 1000 }')")
    echo "start-up to docked tray icon: ${startups[-1]} ms"
done
if [ "$START_UPS" -gt 1 ]; then
    printf '%s\n' "${startups[@]}" | sort -n |
        awk '{ v[NR] = $1 } END { printf "start-up to docked tray icon, median of %d: %d ms (%d-%d)\n", NR, v[int((NR + 1) / 2)], v[1], v[NR] }'
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

rss() { awk '/^VmRSS/ { print $2 " kB" }' "/proc/$app/status"; }
# "tid name count" for every thread of the program.
switch_table() {
    for task in /proc/"$app"/task/*; do
        printf '%s %s %s\n' "${task##*/}" "$({ tr ' ' '_' <"$task/comm"; } 2>/dev/null)" \
            "$(awk '/ctxt_switches/ { s += $2 } END { print s }' "$task/status" 2>/dev/null)"
    done
}
# Context switches while idle, per thread that lived through the whole period (a thread that ended or
# started meanwhile is listed apart).
idle() {
    switch_table >"$WORK/before"
    sleep "$IDLE_SECONDS"
    switch_table >"$WORK/after"
    awk -v s="$IDLE_SECONDS" -v label="${1:-while idle}" '
        NR == FNR { before[$1] = $3; name[$1] = $2; next }
        ($1 in before) { d = $3 - before[$1]; total += d; if (d) detail = detail sprintf(" %s=%d", $2, d); seen[$1] = 1; next }
        { started = started " " $2 }
        END {
            for (t in before) if (!(t in seen)) ended = ended " " name[t]
            printf "wake-ups %s: %.2f per second (%d in %d s);%s\n", label, total / s, total, s, detail
            if (ended != "") print "  threads that ended meanwhile:" ended
            if (started != "") print "  threads that started meanwhile:" started
        }' "$WORK/before" "$WORK/after"
}

sleep 10
echo "resident memory, idle: $(rss)"
idle
# By now the start-up's pooled workers have expired (30 s after their last task): what is left is the
# program at rest.
idle "at rest (40-70 s after start)"

# --- A long dictation ----------------------------------------------------------------------------------
xdotool keydown Control_L keydown Alt_L
end=$((SECONDS + DICTATION_SECONDS))
while [ $SECONDS -lt $end ]; do paplay -d vmic_sink "$WORK/speech.wav"; done
xdotool keyup Alt_L keyup Control_L
for _ in $(seq 600); do
    grep -q "chat/completions" "$WORK/groq.log" && break
    sleep 0.1
done
grep "request" "$WORK/groq.log" | sed 's/^/  stand-in: /'
sleep 5
echo "resident memory after a ${DICTATION_SECONDS}-second dictation: $(rss)"
idle "after the dictation"
idle "at rest after the dictation (35-65 s after it)"
echo "resident memory at rest after the dictation: $(rss)"
