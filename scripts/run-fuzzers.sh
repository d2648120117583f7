#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR (fuzz/<name>/fuzz_<name>, built by the `fuzzers` target of a
# -DTALVEX_BUILD_FUZZ=ON tree) for its share of TOTAL_SECONDS, each from a copy of its seed corpus
# (fuzz/<name>/corpus), so the tree's corpus stays as it is. Fails when a target finds an input that
# crashes it or breaks one of its invariants; that input is kept under BUILD_DIR/fuzz-crashes/<name>/ and
# printed in hex. Reproduce with: BUILD_DIR/fuzz/<name>/fuzz_<name> <that file>
set -euo pipefail

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR TOTAL_SECONDS" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
total=$2

names=()
for corpus in "$root"/fuzz/*/corpus; do
  names+=("$(basename "$(dirname "$corpus")")")
done
missing=()
for name in "${names[@]}"; do
  [ -x "$build/fuzz/$name/fuzz_$name" ] || missing+=("fuzz_$name")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "not built in $build: ${missing[*]} (cmake --build $1 --target fuzzers)" >&2
  exit 2
fi
deadline=$((SECONDS + total))

# The corpora, the targets' scratch files (TMPDIR) and what they find live in one folder, removed at the end
# even when a target was killed before it could clean up; in memory where there is a tmpfs, as some targets
# write a file for every input.
work=$(mktemp -d -p /dev/shm talvex-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
# Undefined behaviour stops the target (it is only reported otherwise) so that it counts as a crash.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=()
left=${#names[@]}
for name in "${names[@]}"; do
  # An equal share of the time still left: a target's start and end (loading its corpus, the leak check at
  # exit) take a second or two of their own, which the later targets make up for.
  share=$(((deadline - SECONDS) / left))
  [ "$share" -ge 1 ] || share=1
  left=$((left - 1))
  dir=$work/$name
  mkdir -p "$dir/corpus" "$dir/tmp" "$dir/found"
  cp -R "$root/fuzz/$name/corpus/." "$dir/corpus/"
  started=$SECONDS
  if TMPDIR=$dir/tmp "$build/fuzz/$name/fuzz_$name" -max_total_time="$share" -max_len=4096 -timeout=10 \
    -artifact_prefix="$dir/found/" "$dir/corpus" >"$dir/log" 2>&1; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$dir/log")
    printf '%-16s %8s runs in %3d s\n' "$name" "${runs:-?}" $((SECONDS - started))
    continue
  fi
  failed+=("$name")
  printf '%-16s FAILED\n' "$name"
  tail -n 60 "$dir/log"
  kept=$build/fuzz-crashes/$name
  mkdir -p "$kept"
  for found in "$dir"/found/*; do
    [ -f "$found" ] || continue
    cp "$found" "$kept/"
    echo "reproducer: $kept/$(basename "$found") ($(stat -c %s "$found") bytes)"
    od -A x -t x1z -v "$found"
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
