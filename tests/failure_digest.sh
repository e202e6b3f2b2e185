#!/bin/sh
# After a failed ctest run: the failing test cases and their failure lines,
# from CTest's log of the run (Testing/Temporary/LastTest.log), so that the
# end of a long CI log names what failed and why even where its middle is cut.
# Usage: failure_digest.sh [LastTest.log]
log=${1:-Testing/Temporary/LastTest.log}
[ -r "$log" ] || exit 0
echo
echo "== what failed (from $log) =="
awk '
  /^[0-9]+\/[0-9]+ Test: / { test = $3 }
  # A failure with the lines before it that a probe printed (its figures and
  # what the thread did in the longest stretch; at most eight), else the two
  # lines before it, and the four after it (the expectation and its message).
  /: Failure$/ {
    if (n == 0) { if (before2 != "") print "    " before2; if (before1 != "") print "    " before1 }
    for (i = (n > 8 ? n - 8 : 0); i < n; i++) print "    " probe[i]
    print test ": " $0; keep = 4; before1 = before2 = ""; n = 0; next
  }
  keep > 0 { print "    " $0; keep--; before2 = ""; before1 = ""; n = 0; next }
  /^\[  FAILED  \] .*\([0-9]+ ms\)$/ { print test ": " $0; before1 = before2 = ""; n = 0; next }
  /ERROR: (Address|Thread|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer|Exception: |Timeout|Segmentation fault|Aborted/ { print test ": " $0 }
  /^\[ probe    \]/ { probe[n++] = $0 }
  !/^\[ probe    \]/ { n = 0 }
  { before2 = before1; before1 = $0 }
' "$log" | head -n 200
