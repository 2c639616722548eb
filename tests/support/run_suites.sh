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
#
# KX_SUITE_SECONDS (set a little below ctest's time limit): a suite still
# running then gets its threads' stacks printed (when gdb is installed) and
# is ended with SIGABRT, so that a hang shows where it waits instead of
# ctest's kill losing every suite's output.
set -uo pipefail

binary=$1
shift
out=$(mktemp -d)
pids=()
watchdog=""
stop() {
  kill "${pids[@]}" ${watchdog:+"$watchdog"} 2>/dev/null
  rm -rf "$out"
}
trap 'stop; exit 143' TERM INT
trap 'rm -rf "$out"' EXIT

for suite in "$@"; do
  "$binary" --gtest_filter="$suite.*" > "$out/$suite" 2>&1 &
  pids+=($!)
done

limit=${KX_SUITE_SECONDS:-0}
if [ "$limit" -gt 0 ]; then
  (
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$limit" &
    sleeper=$!
    wait "$sleeper"
    i=0
    for suite in "$@"; do
      pid=${pids[$i]}
      i=$((i + 1))
      kill -0 "$pid" 2>/dev/null || continue
      {
        echo "=== $suite.* still running after $limit s"
        if command -v gdb > /dev/null; then
          timeout 60 gdb -p "$pid" -batch -nx -ex "thread apply all bt" 2>&1
        fi
      } > "$out/$suite.stacks"
      kill -ABRT "$pid" 2>/dev/null
    done
  ) > /dev/null 2>&1 &  # nothing of it holds ctest's output pipe open
  watchdog=$!
fi

failed=()
passed_any=0
i=0
for suite in "$@"; do
  wait "${pids[$i]}"
  status=$?
  i=$((i + 1))
  echo "=== $suite.* (exit status $status)"
  cat "$out/$suite"
  [ ! -f "$out/$suite.stacks" ] || cat "$out/$suite.stacks"
  if [ $status -ne 0 ]; then
    failed+=("$suite")
  elif ! grep -q '^\[  PASSED  \] 0 tests\.' "$out/$suite"; then
    passed_any=1
  fi
done

[ -z "$watchdog" ] || kill "$watchdog" 2>/dev/null

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== failed suites: ${failed[*]}"
  exit 1
fi
[ $passed_any -eq 1 ] || exit 77
exit 0
