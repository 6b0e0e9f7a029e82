#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over its seed corpus.
#   fuzz_run.sh seconds program new-input-folder seed-corpus [libFuzzer flags...]
# FUZZ_SECONDS in the environment overrides the time. Fails on a crash,
# sanitizer report, leak, slow input or memory blow-up; the full log and any
# input that failed stay beside the new-input folder.
set -uo pipefail
seconds=${FUZZ_SECONDS:-$1}
program=$2
work=$3
corpus=$4
shift 4
name=$(basename "$program")
out=$(dirname "$work")
log="$out/$name.fuzz.log"
artifacts="$out/$name-artifacts"
mkdir -p "$work" "$artifacts"

# Target stdout is closed (-close_fd_mask=1): libFuzzer reports on stderr.
"$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$artifacts/" \
  "$@" "$work" "$corpus" >"$log" 2>&1
status=$?

if [ "$status" -ne 0 ] || grep -qE 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)' "$log"; then
  echo "$name: FAILED (exit $status); log $log"
  grep -nE 'ERROR:|runtime error:|SUMMARY:' "$log" | head -20
  echo "--- last lines"
  tail -n 80 "$log"
  ls "$artifacts" 2>/dev/null | sed "s|^|artifact: $artifacts/|"
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1)
echo "$name: ok, ${seconds}s, ${runs:-?} runs, ${rate:-?} exec/s, ${cov:-cov: ?}, peak ${peak:-?} MB"
