#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests (the integration tests inside a
# headless desktop session the test suite starts itself), the unit tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, a bounded fuzzing run, and the formatting check.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

jobs=$(nproc)
# The test build talks to the project's own loopback stand-ins of the two API hosts.
loopback=(-DTALVEX_GROQ_API_BASE=http://127.0.0.1:47811 -DTALVEX_GEMINI_API_BASE=http://127.0.0.1:47812)

step() { printf '\n==== %s\n' "$*"; }

step "formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

step "build and run unit + integration tests"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${loopback[@]}"
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure --timeout 600

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON -DTALVEX_BUILD_BENCH=OFF "${loopback[@]}"
# Only what the unit tests need: the integration tests run in the plain build above.
mapfile -t unit_targets < <(ctest --test-dir build-asan -N -L unit | awk '/Test +#[0-9]+:/ {print $3}')
cmake --build build-asan -j"$jobs" --target "${unit_targets[@]}"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure --timeout 600

step "fuzzing the stored-shortcut decoder"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTALVEX_BUILD_FUZZ=ON -DTALVEX_BUILD_APP=OFF -DTALVEX_BUILD_TESTS=OFF -DTALVEX_BUILD_BENCH=OFF
cmake --build build-fuzz -j"$jobs" --target fuzz_hotkey
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
./build-fuzz/fuzz/hotkey/fuzz_hotkey -max_total_time="${TALVEX_FUZZ_SECONDS:-60}" -max_len=4096 \
  "$corpus" fuzz/hotkey/corpus

step "all tests passed"
