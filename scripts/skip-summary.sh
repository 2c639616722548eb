#!/usr/bin/env bash
# Reads ctest's JUnit report (ctest --output-junit) and prints one line per
# reason for which tests were skipped, "<count> skipped: <reason>", most
# frequent first. The reason is the text a test gave GoogleTest's skip (the
# lines between "<file>:<line>: Skipped" and "[  SKIPPED ]" of its output),
# else the reason ctest recorded. A skipped ctest test that ran a whole test
# binary counts each GoogleTest skip in its output. Prints nothing when no
# test was skipped.
#   skip-summary.sh <junit file>
set -euo pipefail

awk '
  function unescape(text) {
    gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
    gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
    return text
  }
  /<testcase / { in_case = 1; skipped = 0; grab = 0; n = 0; recorded = "" }
  in_case && /<skipped / {
    skipped = 1
    if (match($0, /message="[^"]*"/)) recorded = substr($0, RSTART + 9, RLENGTH - 10)
  }
  in_case && grab {
    if ($0 ~ /^\[  SKIPPED \]/) {
      grab = 0
      if (reason == "") reason = "no reason given (" where ")"
      reasons[n++] = reason
    } else reason = reason (reason == "" ? "" : " ") $0
  }
  in_case && /: Skipped$/ { grab = 1; reason = ""; where = $0; sub(/: Skipped$/, "", where) }
  /<\/testcase>/ {
    if (skipped) {
      if (n == 0) count[unescape("ctest: " recorded)]++
      for (i = 0; i < n; i++) count[unescape(reasons[i])]++
    }
    in_case = 0
  }
  END { for (r in count) printf "%d skipped: %s\n", count[r], r }
' "$1" | sort -t: -k1,1nr -k2
