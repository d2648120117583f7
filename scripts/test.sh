#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests (the integration tests inside a
# headless desktop session the test suite starts itself), the unit tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, a bounded fuzzing run, and the formatting check.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Each step's wall time and CPU time (user + system of everything it ran), printed as a table at the end:
# CPU seconds divided by the cores is what the step costs on an idle machine.
step_names=() step_walls=() step_cpus=()
cpu_ticks() { awk '{print $16 + $17}' /proc/$$/stat; }
step_started=""
end_step() {
  if [ -n "$step_started" ]; then
    step_walls+=($((SECONDS - step_started)))
    step_cpus+=($(($(cpu_ticks) - step_cpu_started)))
    step_started=""
  fi
}
step() {
  end_step
  printf '\n==== %s\n' "$*"
  step_names+=("$*") step_started=$SECONDS step_cpu_started=$(cpu_ticks)
}
print_times() {
  end_step
  local tick
  tick=$(getconf CLK_TCK)
  printf '\n%8s %8s  %s\n' "wall s" "CPU s" "step"
  for i in "${!step_walls[@]}"; do
    printf '%8d %8.1f  %s\n' "${step_walls[$i]}" "$(awk "BEGIN {print ${step_cpus[$i]} / $tick}")" "${step_names[$i]}"
  done
  printf '%8d %8s  %s\n' "$SECONDS" "" "total"
}
corpus=""
trap 'print_times; [ -z "$corpus" ] || rm -rf "$corpus"' EXIT

step "install dependencies"
"$root/scripts/install-deps.sh"

jobs=$(nproc)
# The test build talks to the project's own loopback stand-ins of the two API hosts.
loopback=(-DTALVEX_GROQ_API_BASE=http://127.0.0.1:47811 -DTALVEX_GEMINI_API_BASE=http://127.0.0.1:47812)
# Line tables are enough for a backtrace or a sanitizer report; full debug information would make every
# compile and link of the test builds a quarter slower.
lines_only=-g1

# ccache also serves a fresh clone elsewhere (paths relative to the clone) and the precompiled headers
# (which need these sloppiness settings, or every compile that uses one would miss).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

step "formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

step "build the program and the tests"
# No benchmarks here: nothing in this script runs them; they get a step of their own below.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $lines_only -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $lines_only -DNDEBUG" \
  "${loopback[@]}"
cmake --build build-test -j"$jobs"

step "run unit + integration tests"
ctest --test-dir build-test --output-on-failure --timeout 600

step "build the benchmarks (compiled, not run)"
# The same tree with the benchmarks switched on: only their own sources are compiled and linked.
cmake -S . -B build-test -DTALVEX_BUILD_BENCH=ON
cmake --build build-test -j"$jobs"

step "build the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON -DTALVEX_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_DEBUG=$lines_only" "-DCMAKE_C_FLAGS_DEBUG=$lines_only" "${loopback[@]}"
# Only what the unit tests need: the integration tests run in the plain build above.
mapfile -t unit_targets < <(ctest --test-dir build-asan -N -L unit | awk '/Test +#[0-9]+:/ {print $3}')
cmake --build build-asan -j"$jobs" --target "${unit_targets[@]}"

step "run the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure --timeout 600

step "build the fuzz target"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTALVEX_BUILD_FUZZ=ON -DTALVEX_BUILD_APP=OFF -DTALVEX_BUILD_TESTS=OFF -DTALVEX_BUILD_BENCH=OFF
cmake --build build-fuzz -j"$jobs" --target fuzz_hotkey

step "fuzzing the stored-shortcut decoder"
corpus=$(mktemp -d)
./build-fuzz/fuzz/hotkey/fuzz_hotkey -max_total_time="${TALVEX_FUZZ_SECONDS:-60}" -max_len=4096 \
  "$corpus" fuzz/hotkey/corpus

end_step
printf '\n==== all tests passed\n'
