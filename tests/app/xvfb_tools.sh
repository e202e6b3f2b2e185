# Sourced by the scripts that run the program under a virtual X server:
#   require_x_tools <what is left undone without them>
# returns when xvfb-run and xdotool are on the PATH; otherwise exits 77
# (skipped) with a word, but 1 under CI (CI set), where the X runs must run.
require_x_tools() {
  for tool in xvfb-run xdotool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      if [ -n "${CI:-}" ]; then
        echo "$tool not found: required under CI, where $1 must run" >&2
        exit 1
      fi
      echo "$tool not found: $1 skipped" >&2
      exit 77
    fi
  done
}
