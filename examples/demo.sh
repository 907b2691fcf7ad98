#!/bin/sh
# Stresses each example natively and under the library with the
# pthreads-tulve command and prints the two failure rates side by side.
# Usage: demo.sh COMMAND EXAMPLE_DIR LOG_DIR [RUNS], RUNS from $DEMO_RUNS or 100
set -u
tool=$1
examples=$2
logs=$3
runs=${4:-${DEMO_RUNS:-100}}

rm -rf "$logs"
mkdir -p "$logs"
# The examples' runs mostly wait: the library's delays end at a time of
# day whatever the load, and a deadlocked run sleeps until its alarm. More
# of them at once than there are processors keeps a small machine's demo
# short without changing what a run sees.
jobs=$(nproc 2>/dev/null || echo 1)
[ "$jobs" -ge 8 ] || jobs=8
printf '%-16s %-30s %s\n' example native "under the library"
for example in check_then_act wait_with_if lock_order; do
  # Its progress lines would break up the table; they are shown if it fails.
  summary=$("$tool" --runs "$runs" --jobs "$jobs" --compare --timeout 30 --keep "$logs/$example" -- "$examples/$example" \
    2>"$logs/$example.progress")
  status=$?
  if [ "$status" -gt 1 ]; then
    cat "$logs/$example.progress" >&2
    echo "$example: pthreads-tulve failed with status $status" >&2
    exit "$status"
  fi
  # The summary's row holds the library's rate, then the native one.
  echo "$summary" | awk -F '  +' -v name="$example" \
    '/^failure rate/ { printf "%-16s %-30s %s\n", name, $3, $2 }'
done
echo "logs of the failing runs: $logs"
