#!/bin/sh
# Runs a program that must make ThreadSanitizer report a data race in its own
# source and end as the sanitizer ends such a run: usage
#   expect_tsan_report.sh <program> <source file name>
# It passes only when the output holds a data race report whose summary names
# that source AND the exit status is the sanitizer's own (66, or exitcode= of
# TSAN_OPTIONS). A crash, a signal, another exit status, a deadly-signal or
# other error report of the sanitizer (which also ends with its exit status)
# or a missing report fails.
program="$1"
source_name="$2"
if [ -z "$program" ] || [ -z "$source_name" ]; then
  echo "usage: $0 <program> <source file name>" >&2
  exit 2
fi
expected=66
case ":${TSAN_OPTIONS:-}:" in
  *:exitcode=*)
    expected=$(printf '%s\n' ":$TSAN_OPTIONS:" | sed -n 's/.*:exitcode=\([0-9]*\):.*/\1/p')
    ;;
esac
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
"$program" > "$out" 2>&1
status=$?
cat "$out"
fail() {
  echo "expect_tsan_report: $*" >&2
  exit 1
}
grep -q "WARNING: ThreadSanitizer: data race" "$out" || fail "no data race report"
grep -q "SUMMARY: ThreadSanitizer: data race .*$source_name" "$out" ||
  fail "no data race report whose summary names $source_name"
if grep -q -e "DEADLYSIGNAL" -e "ERROR: ThreadSanitizer" -e "ERROR: AddressSanitizer" "$out"; then
  fail "the sanitizer reported a crash or an error besides the race"
fi
[ "$status" -eq "$expected" ] || fail "exit status $status, not the sanitizer's $expected"
echo "expect_tsan_report: the race was reported and the program ended with the sanitizer's status $status"
