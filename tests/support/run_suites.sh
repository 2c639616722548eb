#!/usr/bin/env bash
# Runs the given test suites of one GoogleTest binary at the same time, each
# in a process of its own (--gtest_filter=<suite>.*), and prints each one's
# output whole, one after another, once all have ended.
#   run_suites.sh <binary> <suite>...
# Exits 1 when a suite failed, 77 when no suite passed a test and none failed
# (all skipped: etcd not installed), else 0.
#
# The etcd suites mostly wait (for a TTL, a deadline, a restarted server):
# one ctest slot runs all of a binary's suites, each with its own etcd,
# instead of one suite per slot while the machine idles.
set -uo pipefail

binary=$1
shift
out=$(mktemp -d)
pids=()
stop() {
  kill "${pids[@]}" 2>/dev/null
  rm -rf "$out"
}
trap 'stop; exit 143' TERM INT
trap 'rm -rf "$out"' EXIT

for suite in "$@"; do
  "$binary" --gtest_filter="$suite.*" > "$out/$suite" 2>&1 &
  pids+=($!)
done

failed=()
passed_any=0
i=0
for suite in "$@"; do
  wait "${pids[$i]}"
  status=$?
  i=$((i + 1))
  echo "=== $suite.* (exit status $status)"
  cat "$out/$suite"
  if [ $status -ne 0 ]; then
    failed+=("$suite")
  elif ! grep -q '^\[  PASSED  \] 0 tests\.' "$out/$suite"; then
    passed_any=1
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== failed suites: ${failed[*]}"
  exit 1
fi
[ $passed_any -eq 1 ] || exit 77
exit 0
