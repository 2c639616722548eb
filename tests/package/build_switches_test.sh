#!/usr/bin/env bash
# Configures the source tree with the tests switched off, and with the tests,
# benchmarks and demo switched off. Every link names a target
# (LINK_LIBRARIES_ONLY_TARGETS), so a target that only the tests define and
# something else still links fails here, not at some later link.
#   build_switches_test.sh <source dir> <C++ compiler>
set -euo pipefail

source_dir=$1
cxx=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kx_switches_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

configure() {
  local name=$1
  shift
  cmake -S "$source_dir" -B "$work/$name" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "$@" \
    > "$work/$name.log" 2>&1 || { cat "$work/$name.log"; echo "configuring with $* failed" >&2; exit 1; }
}
configure no-tests -DKX_BUILD_TESTS=OFF
configure library-only -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF -DKX_BUILD_DEMO=OFF
echo "configured with tests off, and with only the library"
