#!/bin/sh
# The known race's check (expect_tsan_report.sh) on stand-in programs: it
# passes only on the report with the sanitizer's exit status.
checker="$(dirname "$0")/expect_tsan_report.sh"
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cat > "$dir/report" <<'REPORT'
==================
WARNING: ThreadSanitizer: data race (pid=1)
  Read of size 4 at 0x7ffc by main thread:
    #0 operator() /src/tests/threads/known_slot_race.cpp:15 (tsan_known_slot_race+0x1)
SUMMARY: ThreadSanitizer: data race /src/tests/threads/known_slot_race.cpp:15 in operator()
==================
REPORT
# name, program body, expected outcome of the check (0 pass, 1 fail)
failures=0
check() {
  name="$1"
  body="$2"
  want="$3"
  printf '#!/bin/sh\n%s\n' "$body" > "$dir/$name"
  chmod +x "$dir/$name"
  TSAN_OPTIONS="$4" sh "$checker" "$dir/$name" known_slot_race.cpp > "$dir/$name.log" 2>&1
  got=$?
  [ "$got" -ne 0 ] && got=1
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $name: the check gave $got, wanted $want"
    cat "$dir/$name.log"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}
check report-66 "cat '$dir/report'; exit 66" 0
check report-exitcode-option "cat '$dir/report'; exit 7" 0 "halt_on_error=1:exitcode=7"
check report-exit-0 "cat '$dir/report'; exit 0" 1
check report-exit-1 "cat '$dir/report'; exit 1" 1
check report-then-segv "cat '$dir/report'; kill -SEGV \$\$" 1
check report-then-abort "cat '$dir/report'; kill -ABRT \$\$" 1
check report-then-deadly-signal "cat '$dir/report'; echo 'ThreadSanitizer:DEADLYSIGNAL'; echo '==1==ERROR: ThreadSanitizer: SEGV on unknown address'; exit 66" 1
check no-report-66 "echo 'the slot read 1'; exit 66" 1
check other-source "sed s/known_slot_race/other_file/g '$dir/report'; exit 66" 1
check other-status-option "cat '$dir/report'; exit 66" 1 "exitcode=7"
[ "$failures" -eq 0 ]
