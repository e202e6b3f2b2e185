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
  /: Failure$/ { print test ": " $0; keep = 4; next }
  keep > 0 { print "    " $0; keep--; next }
  /^\[  FAILED  \] .*\([0-9]+ ms\)$/ { print test ": " $0; next }
  /ERROR: (Address|Thread|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer|Exception: |Timeout|Segmentation fault|Aborted/ { print test ": " $0 }
' "$log" | head -n 200
