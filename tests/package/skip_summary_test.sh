#!/usr/bin/env bash
# scripts/skip-summary.sh over a small JUnit report as ctest writes it: skips
# grouped by the reason their test gave (over one or more lines, with XML
# escapes undone), a skip without a reason named by its place, a test that
# ctest itself did not run, a whole test binary run as one ctest test (each
# of its skips counts), and passed tests left out.
#   skip_summary_test.sh <source dir>
set -euo pipefail

source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kx_skip_summary_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# gtest_case NAME STATUS OUTPUT-LINES...: one <testcase> of the report.
gtest_case() {
  local name=$1 status=$2
  shift 2
  echo "	<testcase name=\"$name\" classname=\"$name\" time=\"0.01\" status=\"$status\">"
  [ "$status" = run ] || echo '		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
  printf '		<system-out>Running main() from gtest_main.cc\n[ RUN      ] %s\n' "$name"
  local line
  for line in "$@"; do echo "$line"; done
  printf '[  SKIPPED ] %s (0 ms)\n</system-out>\n\t</testcase>\n' "$name"
}

{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<testsuite name="Linux" tests="8" failures="0" skipped="7">'
  gtest_case A.One notrun "a_test.cc:15: Skipped" "etcd is not installed; set KX_REQUIRE_ETCD=1"
  gtest_case A.Two notrun "a_test.cc:40: Skipped" "etcd is not installed; set KX_REQUIRE_ETCD=1"
  gtest_case B.Load notrun "b_test.cc:9: Skipped" "the machine was too loaded:" "&quot;late&quot; &amp; &lt;200 ms&gt;"
  gtest_case C.Bare notrun "c_test.cc:7: Skipped"
  gtest_case D.Passes run "[       OK ] D.Passes (0 ms)"
  echo '	<testcase name="E.Fixture" classname="E.Fixture" time="0" status="notrun">'
  echo '		<skipped message="Fixture dependency failed"/>'
  echo '		<system-out></system-out>'
  echo '	</testcase>'
  gtest_case A.Three notrun "a_test.cc:56: Skipped" "etcd is not installed; set KX_REQUIRE_ETCD=1"
  # A whole binary as one ctest test: each of its skips counts.
  echo '	<testcase name="f_test" classname="f_test" time="0.1" status="notrun">'
  echo '		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
  printf '\t\t<system-out>[ RUN      ] F.One\nf_test.cc:3: Skipped\netcd is not installed; set KX_REQUIRE_ETCD=1\n'
  printf '[  SKIPPED ] F.One (0 ms)\n[ RUN      ] F.Two\nf_test.cc:9: Skipped\n[  SKIPPED ] F.Two (0 ms)\n'
  printf '[  PASSED  ] 0 tests.\n[  SKIPPED ] 2 tests, listed below:\n[  SKIPPED ] F.One\n</system-out>\n\t</testcase>\n'
  echo '</testsuite>'
} > "$work/report.xml"

cat > "$work/expected" <<'LINES'
4 skipped: etcd is not installed; set KX_REQUIRE_ETCD=1
1 skipped: ctest: Fixture dependency failed
1 skipped: no reason given (c_test.cc:7)
1 skipped: no reason given (f_test.cc:9)
1 skipped: the machine was too loaded: "late" & <200 ms>
LINES

bash "$source_dir/scripts/skip-summary.sh" "$work/report.xml" > "$work/actual"
diff -u "$work/expected" "$work/actual"

# A report without skips gives no line.
{ echo '<testsuite>'; gtest_case D.Passes run "[       OK ] D.Passes (0 ms)"; echo '</testsuite>'; } \
  > "$work/clean.xml"
[ -z "$(bash "$source_dir/scripts/skip-summary.sh" "$work/clean.xml")" ]
echo "skip summary as expected"
