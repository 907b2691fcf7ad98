#!/usr/bin/env bash
# `pthreads-tulve ctest` against ctest itself on the same work: a suite of
# TESTS tests of a short program (one thread, one lock, exit 0), RUNS runs
# each, JOBS at a time. ctest runs them with --repeat until-fail:RUNS and
# the library preloaded by hand in each test's ENVIRONMENT; the command
# lists them with one `ctest --show-only` and preloads it itself. Every
# draw of the library is scripted to 0 in both, so that the runs are the
# same work and what differs is the runner.
#
#   bench/ctest_suite.sh [BUILD_DIR [TESTS [RUNS [JOBS]]]]
#
# BUILD_DIR (default build) needs the command, the library and the test
# hosts built. Prints the time of each, several rounds alternating, and the
# median ratio.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(realpath -m "${1:-$root/build}")"
tests="${2:-500}"
runs="${3:-20}"
jobs="${4:-6}"
rounds="${TULVE_BENCH_ROUNDS:-3}"
command="$build_dir/tools/pthreads-tulve"
library="$build_dir/src/libpthreads-tulve.so"
host="$build_dir/tests/hosts/tool_outcome"
zero="$build_dir/tests/stubs/libtool_rand_zero.so"
for file in "$command" "$library" "$host" "$zero"; do
  [ -e "$file" ] || { echo "ctest_suite.sh: $file is not built" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tulve-ctest-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/by-hand" "$work/command"
for i in $(seq 1 "$tests"); do
  printf 'add_test(t%04d "%s" exit 0)\nset_tests_properties(t%04d PROPERTIES ENVIRONMENT "LD_PRELOAD=%s:%s")\n' \
    "$i" "$host" "$i" "$zero" "$library" >>"$work/by-hand/CTestTestfile.cmake"
  printf 'add_test(t%04d "%s" exit 0)\nset_tests_properties(t%04d PROPERTIES ENVIRONMENT "LD_PRELOAD=%s")\n' \
    "$i" "$host" "$i" "$zero" >>"$work/command/CTestTestfile.cmake"
done

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; echo "ctest_suite.sh: $* failed" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

ratios=()
printf '%d tests x %d runs, %d at a time: seconds\n' "$tests" "$runs" "$jobs"
printf '%-8s %12s %12s %8s\n' round ctest command ratio
for round in $(seq 1 "$rounds"); do
  by_hand=$(cd "$work/by-hand" && seconds ctest --repeat "until-fail:$runs" -j "$jobs" -Q)
  ours=$(cd "$work/command" && seconds "$command" ctest --runs "$runs" --jobs "$jobs" --deadlock-after 0)
  ratio=$(echo "scale=3; $ours / $by_hand" | bc)
  ratios+=("$ratio")
  printf '%-8s %12.2f %12.2f %7.2fx\n' "$round" "$by_hand" "$ours" "$ratio"
done
printf 'median ratio %sx\n' "$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")"
