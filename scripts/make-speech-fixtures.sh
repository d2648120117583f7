#!/usr/bin/env bash
# Makes the recordings of the speech detector's tests (tests/unit/dictation/speech): words spoken by
# espeak-ng, and noises made by sox, 16 kHz mono 16-bit, each about a second. The checked-in files are what
# the tests use; this records how they were made (espeak-ng 1.51, sox 14.4.2, `-R` for repeatable noise).
set -euo pipefail
out=${1:-tests/unit/dictation/speech}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
synth() { sox -R -n -r 16000 -c 1 -b 16 "$@"; }
noise() { synth "$1" synth "$2" pinknoise gain -n "$3"; }
# A word, its peak at $3 dB, with 150 ms before and after and a quiet room under it.
word() {
    espeak-ng -v en-us -s 160 -w raw.wav "$1"
    sox -R raw.wav -r 16000 -c 1 -b 16 w.wav pad 0.15 0.15 gain -n "$3"
    noise n.wav "$(soxi -D w.wav)" -60
    sox -R -m w.wav n.wav "$2.wav"
}
word yes yes -6
word no no -6
word OK ok -6
word "see you soon" quiet_speech -30
noise room_noise.wav 1.0 -52
synth silence.wav synth 1.0 whitenoise gain -n -85
# A fan: a rumble and its motor's hum.
synth rumble.wav synth 1.0 brownnoise gain -n -30
synth hum.wav synth 1.0 sine 100 sine 200 gain -n -38
sox -R -m rumble.wav hum.wav fan.wav gain -n -28
# Keystrokes: 12 ms clicks at uneven intervals.
synth click.wav synth 0.012 whitenoise fade q 0 0.012 0.011 gain -n -10
synth gap.wav synth 0.13 whitenoise gain -n -70
sox -R click.wav gap.wav click.wav gap.wav gap.wav click.wav gap.wav click.wav click.wav gap.wav click.wav gap.wav \
    keyboard_clicks.wav
# A breath: band-limited noise swelling in and out.
synth breath.wav synth 0.8 pinknoise bandpass 900 1500h fade h 0.35 0.8 0.4 gain -n -25
synth pause.wav synth 0.15 pinknoise gain -n -65
sox -R pause.wav breath.wav pause.wav breathing.wav
# A word over the fan.
sox -R fan.wav fan-long.wav repeat 0 trim 0 "$(soxi -D no.wav)"
sox -R -m no.wav fan-long.wav no_over_fan.wav
cd - > /dev/null
for name in yes no ok quiet_speech room_noise silence fan keyboard_clicks breathing no_over_fan; do
    cp "$work/$name.wav" "$out/$name.wav"
done
