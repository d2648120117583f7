#!/usr/bin/env bash
# Makes the two short sounds the program plays: "Tink" when a recording starts, "Pop" when it ends.
# The results are committed in data/sounds; run this again only to change them. Needs sox.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/data/sounds"
mkdir -p "$out"
# -D: no dither, so the same command always gives the same bytes.
# Tink: a bright, quickly decaying bell of two partials.
sox -D -n -r 44100 -c 1 -b 16 "$out/tink.wav" synth 0.16 sine 2637 sine 3951 remix 1,2 \
    fade q 0.002 0.16 0.15 gain -n -9
# Pop: a short downward sweep, soft at both ends.
sox -D -n -r 44100 -c 1 -b 16 "$out/pop.wav" synth 0.09 sine 900:180 fade q 0.004 0.09 0.07 gain -n -8
echo "make-sounds: wrote $out/tink.wav and $out/pop.wav"
