#!/bin/sh
# Runs every fuzz harness of a build for a number of seconds each and reports executions and
# findings. Usage: tests/fuzz/run.sh BUILD_DIR SECONDS
set -u

build=${1:?build directory}
seconds=${2:?seconds per harness}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/tests/fuzz
harnesses="frame_tcp frame_rtu frame_ascii client_response server_request exchange"

# The committed seeds stay as they are; what the fuzzer adds goes to a corpus kept in the build,
# so repeated runs start from where the last one stopped.
failed=""
total=0
printf '%-16s %12s %10s %8s  %s\n' harness executions exec/s corpus result
for h in $harnesses; do
  work=$build/corpus/$h
  findings=$build/findings/$h
  log=$build/logs/$h.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  # -max_len bounds inputs near the largest frame (an ASCII frame is 513 bytes) with room for
  # the harnesses' leading fields; -timeout catches a decoder stuck in a loop.
  "$bin/${h}_fuzz" -max_total_time="$seconds" -max_len=1024 -timeout=10 -print_final_stats=1 \
    -print_funcs=0 -artifact_prefix="$findings/" "$work" "$here/corpus/$h" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  size=$(ls "$work" | wc -l)
  total=$((total + ${runs:-0}))
  result=ok
  [ "$status" -eq 0 ] || result="FINDING (exit $status)"
  printf '%-16s %12s %10s %8s  %s\n' "$h" "${runs:-?}" "${rate:-?}" "$size" "$result"
  if [ "$status" -ne 0 ]; then
    failed="$failed $h"
    echo "---- $log"
    grep -E '^==[0-9]+==|^ *#[0-9]+ |^SUMMARY|^MS:|^Base64|Test unit written|runtime error' "$log" |
      head -60
    echo "----"
  fi
done
echo "total executions: $total"
if [ -n "$failed" ]; then
  echo "findings in:$failed (inputs under $build/findings/, logs under $build/logs/)"
  exit 1
fi
