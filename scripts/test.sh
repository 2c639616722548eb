#!/usr/bin/env bash
# Installs the dependencies, builds the library, tests and benchmarks, and runs
# every test. Test fixtures start the servers they need (etcd, the fake
# cluster) on loopback by themselves.
#   scripts/test.sh            RelWithDebInfo build in build/
#   scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build
#                              in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer build in build-tsan/, compiled
#                              without precompiled headers, so that a file that
#                              uses a header it does not include fails there
# The sanitizer builds leave out the benchmarks and the demo, which no test runs.
# Further arguments after the mode go to ctest (for example -L unit, -R Future).
# KX_JOBS limits the build's parallel jobs and ctest's parallel tests (default:
# one per core), and the compiles inside a test (the installed-package test);
# a -j among the ctest arguments sets the tests' alone.
# The tests' temporary files (TMPDIR) go to <build folder>/test-tmp, emptied
# before and after the tests: ctest ends a test at its time limit with
# SIGKILL, which leaves it no chance to clean up, so what such a test left is
# removed here.
# The build folder is configured with the tests on, whatever it was configured
# with before (a folder configured with -DKX_BUILD_TESTS=OFF gets them back).
# A run in which no test ran fails. The run ends with one line per reason for
# which tests were skipped, with their count (etcd tests skip when etcd is not
# installed; KX_REQUIRE_ETCD=1 makes them fail instead).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build_dir=build
sanitize=""
extras=ON
no_pch=OFF
case "${1:-}" in
  --asan) build_dir=build-asan; sanitize=address,undefined; extras=OFF; shift ;;
  --tsan) build_dir=build-tsan; sanitize=thread; extras=OFF; no_pch=ON; shift ;;
esac

bash scripts/install-deps.sh

# ccache keyed on paths relative to the checkout, so fresh clones in other
# folders (CI) hit the same cache.
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=true
# Sources compiled with a precompiled header are cached only with these.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DKX_SANITIZE="$sanitize" -DKX_BUILD_TESTS=ON -DKX_BUILD_BENCH=$extras -DKX_BUILD_DEMO=$extras \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=$no_pch
jobs=${KX_JOBS:-$(nproc)}
export KX_JOBS=$jobs
cmake --build "$build_dir" -j "$jobs"

if [ "$sanitize" = thread ]; then
  # The largest history, so that both stacks of a report are restored (the
  # suppressions name frames of either side).
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$top/scripts/tsan.supp}"
fi
if [ "$sanitize" = address,undefined ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
fi

cd "$build_dir"
junit="$PWD/Testing/kx-tests.xml"
rm -f "$junit"
export TMPDIR="$PWD/test-tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
status=0
# The passed-output limit covers skipped tests too: keep their reasons.
ctest --output-on-failure --no-tests=error --output-junit "$junit" \
  --test-output-size-passed 65536 -j "$jobs" "$@" || status=$?
rm -rf "$TMPDIR"
[ ! -f "$junit" ] || bash "$top/scripts/skip-summary.sh" "$junit"
exit "$status"
