#!/bin/sh
# Starts the program under a virtual X server, finds its main window by name
# and closes it through the window system; the program must end with status 0.
# Skipped (77) without xvfb-run or xdotool, but under CI (CI set) that fails;
# CTest's timeout ends a program that hangs.
program="$1"
case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/xvfb_tools.sh"
require_x_tools "the program under X"
inner=$(mktemp) || exit 1
trap 'rm -f "$inner"' EXIT
cat > "$inner" <<'INNER'
#!/bin/sh
"$1" &
pid=$!
wid=$(timeout 60 xdotool search --sync --name '^Lumaris$' | head -1)
[ -n "$wid" ] || { kill "$pid"; echo "no window named Lumaris"; exit 1; }
xdotool windowclose "$wid"
wait "$pid"
rc=$?
echo "lumaris ended with status $rc"
exit "$rc"
INNER
chmod +x "$inner"
unset QT_QPA_PLATFORM
# Under AddressSanitizer: libxkbcommon-x11 calls strndup with a bound beyond the
# buffer of a string it knows to be terminated, which strict string checks report.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
xvfb-run -a "$inner" "$program"
