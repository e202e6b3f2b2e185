#!/bin/sh
# Runs the cases of a test program that need a real X server, under a virtual
# one with Qt's xcb platform: test_app --gtest_filter=<filter>.
# Every pattern of the filter must name at least one test of the program: a
# pattern that matches nothing (a test renamed, a typing slip) fails rather
# than passing with nothing run.
# Without xvfb-run or xdotool: skipped (77), but under CI (CI set) a failure.
program="$1"
filter="$2"
case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/xvfb_tools.sh"
require_x_tools "the X cases"
# Under AddressSanitizer: libxkbcommon-x11 calls strndup with a bound beyond the
# buffer of a string it knows to be terminated, which strict string checks report.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
# The program's tests as Suite.Name, one a line (GoogleTest's filter patterns
# are shell patterns: * and ?).
tests=$(QT_QPA_PLATFORM=offscreen "$program" --gtest_list_tests 2>/dev/null | awk '
  /^[^ ]/ { suite = $1; next }
  /^  [^ ]/ { print suite $1 }') || { echo "cannot list the tests of $program" >&2; exit 1; }
[ -n "$tests" ] || { echo "$program lists no tests" >&2; exit 1; }
unmatched=""
positive=${filter%%-*}
old_ifs=$IFS
IFS=:
for pattern in $positive; do
  [ -n "$pattern" ] || continue
  found=""
  IFS=$old_ifs
  for t in $tests; do
    # shellcheck disable=SC2254
    case "$t" in $pattern) found=1; break ;; esac
  done
  IFS=:
  [ -n "$found" ] || unmatched="$unmatched $pattern"
done
IFS=$old_ifs
if [ -n "$unmatched" ]; then
  echo "the filter's patterns$unmatched match no test of $program" >&2
  exit 1
fi
[ -n "$positive" ] || { echo "the filter '$filter' names no test" >&2; exit 1; }
# LUMARIS_X11_RUN: here an X-only test that finds no X server fails under CI
# (tests/common/require.h) instead of skipping.
exec xvfb-run -a env QT_QPA_PLATFORM=xcb LUMARIS_X11_RUN=1 "$program" --gtest_brief=1 "--gtest_filter=$filter"
