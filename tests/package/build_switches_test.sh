#!/usr/bin/env bash
# Configures the source tree with the tests switched off, with the tests,
# benchmarks and demo switched off, and as part of another project
# (add_subdirectory, parent/). Every link names a target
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

# Added to a gateway's project with add_subdirectory: tests, benchmarks and
# demo stay off. Without etcd's schemas the error says where they go.
here=$(cd "$(dirname "$0")" && pwd)
cmake -S "$here/parent" -B "$work/parent" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DKX_SOURCE_DIR="$source_dir" > "$work/parent.log" 2>&1 ||
  { cat "$work/parent.log"; echo "configuring a project that adds kx_kv failed" >&2; exit 1; }
if cmake -S "$here/parent" -B "$work/parent-no-etcd" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
     -DKX_SOURCE_DIR="$source_dir" -DKX_ETCD_API_DIR="$work/none" > "$work/parent-no-etcd.log" 2>&1 ||
   ! grep -q "install-deps.sh" "$work/parent-no-etcd.log"; then
  cat "$work/parent-no-etcd.log"
  echo "without etcd's schemas, configuring did not fail with a pointer to install-deps.sh" >&2
  exit 1
fi
echo "configured with tests off, with only the library, and added to another project"
