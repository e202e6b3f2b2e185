#!/bin/sh
# Runs the cases of a test program that need a real X server, under a virtual
# one with Qt's xcb platform: test_app --gtest_filter=<filter>.
# Skipped (77) without xvfb-run or xdotool.
program="$1"
filter="$2"
command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1 || exit 77
# Under AddressSanitizer: libxkbcommon-x11 calls strndup with a bound beyond the
# buffer of a string it knows to be terminated, which strict string checks report.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
exec xvfb-run -a env QT_QPA_PLATFORM=xcb "$program" --gtest_brief=1 "--gtest_filter=$filter"
