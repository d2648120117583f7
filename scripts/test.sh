#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests (the integration tests inside a
# headless desktop session the test suite starts itself), the Debian package of that very build installed
# and started in a minimal Debian 12 system, the unit tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer and LeakSanitizer, the core's under ThreadSanitizer, bounded fuzzing runs, and the
# formatting check.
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
system_job="" system_log="" checked_trees_job=""
on_exit() {
  print_times
  [ -z "$system_job" ] || kill "$system_job" 2> /dev/null || true
  [ -z "$checked_trees_job" ] || kill "$checked_trees_job" 2> /dev/null || true
  [ -z "$system_log" ] || rm -f "$system_log"
}
trap on_exit EXIT

step "install dependencies"
"$root/scripts/install-deps.sh"

jobs=$(nproc)
# Line tables are enough for a backtrace or a sanitizer report; full debug information would make every
# compile and link of the test builds a quarter slower.
lines_only=-g1
# The test build is also the package's build: the compiler and linker flags a Debian package build uses
# (hardening included), with line tables only.
# The folder's path is left out of the flags (no -ffile-prefix-map or -fdebug-prefix-map), so another
# clone's build shares ccache's objects.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
deb_flags() { dpkg-buildflags --get "$1" | sed -E "s/(^| )-g( |$)/\1$lines_only\2/"; }
package_flags=(
  "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(deb_flags CFLAGS)"
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(deb_flags CXXFLAGS)"
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  -DCMAKE_INSTALL_PREFIX=/usr
)

# ccache also serves a fresh clone elsewhere (paths relative to the clone) and the precompiled headers
# (which need these sloppiness settings, or every compile that uses one would miss).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

step "formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

# The package check's minimal Debian systems do not depend on the build: they are fetched and unpacked
# (mostly waiting for the network) while the program compiles.
system_log=$(mktemp)
"$root/scripts/check-package.sh" --prepare-system > "$system_log" 2>&1 &
system_job=$!

step "build the program and the tests"
# No benchmarks here: nothing in this script runs them; they get a step of their own below.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_BUILD_BENCH=OFF -DTALVEX_TEST_DEBUG_INFO=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-DNDEBUG -DCMAKE_C_FLAGS_RELWITHDEBINFO=-DNDEBUG "${package_flags[@]}"
cmake --build build-test -j"$jobs"

# The tests spend most of their time waiting for the session's events, not computing: meanwhile the
# sanitizer and fuzz trees compile at the lowest priority, so that they take what the tests leave of the
# cores. Their output goes to a log shown when they fail.
checked_trees_log=build-test/checked-trees.log
build_checked_trees() {
  set -euo pipefail
  renice -n 19 -p "$BASHPID" > /dev/null
  local started=$SECONDS
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON -DTALVEX_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_DEBUG=$lines_only" "-DCMAKE_C_FLAGS_DEBUG=$lines_only"
  # Only what the unit tests need: the integration tests run in the plain build.
  mapfile -t unit_targets < <(ctest --test-dir build-asan -N -L unit | awk '/Test +#[0-9]+:/ {print $3}')
  cmake --build build-asan -j"$jobs" --target "${unit_targets[@]}"
  echo "checked trees: AddressSanitizer tree built after $((SECONDS - started)) s"
  # The threads of the program's own meet in the core (capture, HTTP worker, pipeline, insertion, model),
  # whose unit tests are all ThreadSanitizer runs; the adapters' unit tests run on one thread. So this tree
  # is the core alone (-DTALVEX_BUILD_APP=OFF), which also checks that the core configures, builds and
  # passes its tests without the application.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_TSAN=ON -DTALVEX_BUILD_APP=OFF \
    -DTALVEX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 $lines_only" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 $lines_only"
  mapfile -t tsan_targets < <(ctest --test-dir build-tsan -N -L unit | awk '/Test +#[0-9]+:/ {print $3}')
  cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
  echo "checked trees: ThreadSanitizer tree built after $((SECONDS - started)) s"
  # -O1 with line tables, as libFuzzer's own examples build: the replayed seeds and the short fuzzing need
  # no more, and a report still names its lines.
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTALVEX_BUILD_FUZZ=ON -DTALVEX_BUILD_APP=OFF -DTALVEX_BUILD_TESTS=OFF -DTALVEX_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" \
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only"
  cmake --build build-fuzz -j"$jobs" --target fuzzers
  echo "checked trees: fuzz targets built after $((SECONDS - started)) s"
}

step "run unit + integration tests (the sanitizer and fuzz trees compile meanwhile, at low priority)"
(build_checked_trees) < /dev/null > "$checked_trees_log" 2>&1 &
checked_trees_job=$!
# The unit tests use fakes and no session, and mostly wait on their own loopback servers and timers: they
# run side by side, two per core. The session's tests share one desktop (display, keyboard, clipboard) and
# run one at a time.
ctest --test-dir build-test -L unit -j"$((jobs * 2))" --output-on-failure --timeout 600
ctest --test-dir build-test -LE unit --output-on-failure --timeout 600

step "the Debian package of this build: lintian, installed and started in a minimal Debian 12"
if ! wait "$system_job"; then
  cat "$system_log"
  echo "test.sh: making the minimal Debian systems failed" >&2
  exit 1
fi
system_job=""
cat "$system_log"
TALVEX_DEB_PREBUILT=build-test "$root/scripts/check-package.sh" build-deb-out

step "build the benchmarks (compiled, not run)"
# The same tree with the benchmarks switched on: only their own sources are compiled and linked.
cmake -S . -B build-test -DTALVEX_BUILD_BENCH=ON
cmake --build build-test -j"$jobs"

step "the sanitizer and fuzz trees: what is left of their compile"
if ! wait "$checked_trees_job"; then
  checked_trees_job=""
  tail -n 80 "$checked_trees_log"
  echo "test.sh: building the sanitizer or fuzz trees failed (whole log: $checked_trees_log)" >&2
  exit 1
fi
checked_trees_job=""
grep '^checked trees:' "$checked_trees_log"

step "run the unit tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
  ctest --test-dir build-asan -L unit -j"$jobs" --output-on-failure --timeout 600

step "run the core's unit tests under ThreadSanitizer (the core-only build)"
# Left out: the certificate test, whose `openssl` child QProcess starts by a clone ThreadSanitizer cannot
# follow; every test after it in the same program then reports races that are not there.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp" \
  GTEST_FILTER='-CloudTls.*' ctest --test-dir build-tsan -L unit -j"$jobs" --output-on-failure --timeout 600

step "fuzzing: every target from its seed corpus for its share of the time budget"
"$root/scripts/run-fuzzers.sh" build-fuzz "${TALVEX_FUZZ_SECONDS:-60}"

end_step
printf '\n==== all tests passed\n'
