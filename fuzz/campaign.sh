#!/usr/bin/env bash
# One fuzzing campaign of a target built with -DLUMARIS_FUZZ=ON -DLUMARIS_ASAN=ON:
#   fuzz/campaign.sh BUILD_DIR NAME SECONDS [OUT_DIR]
# runs BUILD_DIR/fuzz/fuzz_NAME for SECONDS on a copy of fuzz/corpus/NAME with
# the real pixel limit and the memory limits every target runs with (a single
# allocation over 512 MB or a process over 1 GB is a finding), keeps going
# after a finding, and prints one line: the target, the executions, the finds.
# The crashing inputs stay in OUT_DIR/NAME/finds for minimising.
set -uo pipefail
build=$1 name=$2 seconds=$3
out=${4:-${TMPDIR:-/tmp}/lumaris-fuzz}
cd "$(dirname "$0")/.."
bin=$build/fuzz/fuzz_$name
[ -x "$bin" ] || { echo "no target $bin" >&2; exit 2; }
work=$out/$name
mkdir -p "$work/corpus" "$work/finds"
cp -n fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
start=$(date +%s)
execs=0
# libFuzzer stops at its first finding: start it again on the grown corpus
# until the time is spent.
while :; do
  left=$(( seconds - ($(date +%s) - start) ))
  [ "$left" -gt 5 ] || break
  "$bin" -max_total_time="$left" -malloc_limit_mb=512 -rss_limit_mb=1024 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$work/finds/" "$work/corpus" > "$work/run.log" 2>&1
  n=$(awk '/stat::number_of_executed_units:/ {print $2}' "$work/run.log" | tail -1)
  # A finding may end the run before the statistics: the last progress line.
  [ -n "$n" ] || n=$(grep -oE '^#[0-9]+' "$work/run.log" | tail -1 | tr -d '#')
  execs=$(( execs + ${n:-0} ))
  cat "$work/run.log" >> "$work/all.log"
  grep -q 'Test unit written to' "$work/run.log" || break
done
finds=$(find "$work/finds" -type f | wc -l)
echo "$name: $execs executions in $(( $(date +%s) - start )) s, $finds finds ($work/finds)"
