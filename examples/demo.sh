#!/bin/sh
# Runs each example a number of times natively and under the library and
# prints how often it failed. Usage: demo.sh LIBRARY EXAMPLE_DIR [RUNS]
set -u
library=$1
examples=$2
runs=${3:-20}

failures() {
  program=$1
  shift
  failed=0
  i=0
  while [ "$i" -lt "$runs" ]; do
    "$@" "$program" >/dev/null 2>&1 || failed=$((failed + 1))
    i=$((i + 1))
  done
  echo "$failed"
}

printf '%-16s %8s %16s\n' example native under-library
for example in check_then_act wait_with_if lock_order; do
  native=$(failures "$examples/$example" env)
  perturbed=$(failures "$examples/$example" env LD_PRELOAD="$library")
  printf '%-16s %5s/%-3s %13s/%-3s\n' "$example" "$native" "$runs" "$perturbed" "$runs"
done
