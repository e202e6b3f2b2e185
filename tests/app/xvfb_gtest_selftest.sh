#!/bin/sh
# The X run's filter check (xvfb_gtest.sh) on a stand-in test program: a
# filter whose every pattern names a test runs it, a pattern that names no
# test fails before anything runs, and under CI a missing xvfb-run fails.
script="$(dirname "$0")/xvfb_gtest.sh"
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cat > "$dir/program" <<'PROGRAM'
#!/bin/sh
case "$*" in
  *--gtest_list_tests*)
    printf 'ScreenCaptureX11.\n  HotKey\n  Held\nAppStartup.\n  Entry\nTable/Rows.\n  Each/0  # GetParam() = 1\n'
    exit 0 ;;
esac
echo "ran with $*"
exit 0
PROGRAM
chmod +x "$dir/program"
failures=0
check() {
  name="$1"
  filter="$2"
  want="$3"
  path="${4:-$PATH}"
  PATH="$path" sh "$script" "$dir/program" "$filter" > "$dir/log" 2>&1
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $name: status $got, wanted $want"
    cat "$dir/log"
    failures=$((failures + 1))
  else
    echo "ok: $name ($(head -1 "$dir/log"))"
  fi
}
# Only the failing outcomes need no X server; the passing ones run xvfb-run.
if command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1; then
  check "every pattern names a test" "*X11.*:AppStartup.Entry:Table/Rows.Each/*" 0
fi
check "a name that matches nothing" "*X11.*:AppStartup.Entyr" 1
check "a wildcard that matches nothing" "*X12.*" 1
check "only exclusions" "-AppStartup.*" 1
check "an empty filter" "" 1
# Without xvfb-run (a PATH of a folder with sh only): skipped outside CI, failed under CI.
mkdir "$dir/bin"
ln -s "$(command -v sh)" "$dir/bin/sh"
CI= check "no xvfb-run outside CI" "*X11.*" 77 "$dir/bin"
CI=true check "no xvfb-run under CI" "*X11.*" 1 "$dir/bin"
[ "$failures" -eq 0 ]
