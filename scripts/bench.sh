#!/usr/bin/env bash
# Builds and runs every benchmark under bench/. Each prints its figures beside
# a baseline measured in the same run, so results read as ratios.
#   scripts/bench.sh [benchmark-name-regex]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
cmake --build build-bench -j "$(nproc)"
for bench in build-bench/bench/*_bench; do
  [ -x "$bench" ] || continue
  if [ -n "${1:-}" ] && ! [[ "$(basename "$bench")" =~ $1 ]]; then continue; fi
  echo "== $(basename "$bench")"
  "$bench"
done
