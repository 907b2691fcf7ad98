#!/usr/bin/env bash
# Builds the library and the benchmarks, runs them and prints one table.
#
#   bench/run.sh [--no-build] [BUILD_DIR]      (BUILD_DIR defaults to build)
#
# Every figure that is compared with another comes from this one run: the
# library's processes and the floor's alternate round by round, and each
# figure is the median over all rounds. Standard output of every measured
# process goes to a file, as the library's call lines would in real use.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build=1
if [ "${1:-}" = "--no-build" ]; then
  build=0
  shift
fi
build_dir="$(realpath -m "${1:-$root/build}")"

rounds="${TULVE_BENCH_ROUNDS:-6}"
repetitions=2
min_time=0.15

if [ "$build" = 1 ]; then
  cmake -S "$root" -B "$build_dir" -DPTHREADS_TULVE_BENCHMARKS=ON >/dev/null
  cmake --build "$build_dir" -j4 --target pthreads-tulve tulve_bench tulve_bench_floor \
    tulve_bench_fixed_rand tulve_bench_ltrace_host >/dev/null || {
    echo "run.sh: the build failed; the benchmarks need Google Benchmark (Debian: libbenchmark-dev)" >&2
    exit 1
  }
fi
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)"

bench_dir="$build_dir/bench"
library="$build_dir/src/libpthreads-tulve.so"
bench="$bench_dir/tulve_bench"
floor="$bench_dir/libtulve_bench_floor.so"
fixed_rand="$bench_dir/libtulve_bench_fixed_rand.so"
host="$bench_dir/tulve_bench_ltrace_host"
for needed in "$library" "$bench" "$floor" "$fixed_rand" "$host"; do
  if [ ! -e "$needed" ]; then
    echo "run.sh: $needed is missing; build with Google Benchmark installed (Debian: libbenchmark-dev)" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tulve-bench-XXXXXX")"
trap '[ -n "${TULVE_BENCH_KEEP:-}" ] && echo "run.sh: raw results kept in $work" >&2 || rm -rf "$work"' EXIT
# Appended to, so that the benchmark can empty it between runs.
calls="$work/calls.log"
: >"$calls"

# run_bench PRELOAD FILTER CSV [ARGS...]: one benchmark process; its rows are
# appended to CSV.
run_bench() {
  local preload="$1" filter="$2" csv="$3"
  shift 3
  LD_PRELOAD="$preload" "$bench" --benchmark_filter="$filter" \
    --benchmark_out="$work/last.csv" --benchmark_out_format=csv "$@" >>"$calls" 2>"$work/last.err" || {
    echo "run.sh: tulve_bench failed:" >&2
    cat "$work/last.err" >&2
    exit 1
  }
  # Individual runs only: the rows that Google Benchmark adds for its own
  # aggregates would count twice.
  grep '^"' "$work/last.csv" | grep -v -E '_(mean|median|stddev|cv)",' >>"$csv" || true
}

echo "Measuring calls and thread start ($rounds rounds)..." >&2
with_floor="$fixed_rand:$floor"
with_library="$fixed_rand:$library"
for ((round = 1; round <= rounds; round++)); do
  run_bench "$with_floor" '^call/' "$work/calls.csv" \
    --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true
  run_bench "$with_library" '^(call|thread_start)/' "$work/calls.csv" \
    --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true
done

echo "Measuring the spin..." >&2
run_bench "$with_library" '^spin' "$work/spin.csv"
spin_header="$(grep '^name,' "$work/last.csv")"

# Nanoseconds since the epoch around one run of the host.
time_host() {
  local start end
  start=$(date +%s%N)
  "$@" >>"$calls" 2>>"$work/host.err"
  end=$(date +%s%N)
  : >"$calls"
  echo $((end - start))
}

# per_call_ns SMALL LARGE COMMAND...: the cost of one logged call, as the
# difference between runs of LARGE and SMALL pairs, which cancels start-up.
# Median of three such differences.
per_call_ns() {
  local small="$1" large="$2"
  shift 2
  local i differences=()
  for i in 1 2 3; do
    local t_small t_large
    t_small=$(time_host "$@" "$small")
    t_large=$(time_host "$@" "$large")
    differences+=($(((t_large - t_small) / (2 * (large - small)))))
  done
  printf '%s\n' "${differences[@]}" | sort -n | sed -n 2p
}

ltrace_ns="" host_library_ns=""
ltrace_note=""
if ! command -v ltrace >/dev/null 2>&1; then
  ltrace_note="ltrace not installed: row skipped (Debian: apt-get install ltrace)"
elif ! ltrace -e pthread_attr_init -o "$work/ltrace.log" "$host" 1 >/dev/null 2>"$work/ltrace.err"; then
  ltrace_note="ltrace cannot trace here: $(head -1 "$work/ltrace.err"); row skipped"
else
  echo "Measuring ltrace..." >&2
  ltrace_ns=$(per_call_ns 200 1200 ltrace -e pthread_attr_init+pthread_attr_destroy -o "$work/ltrace.log" "$host")
  host_library_ns=$(per_call_ns 10000 1010000 env LD_PRELOAD="$library" "$host")
fi

cpu="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
glibc="$(ldd --version | head -1 | sed 's/.* //')"

awk -F, -v date="$(date -u '+%Y-%m-%d %H:%M UTC')" -v cpu="$cpu" -v cores="$(nproc)" \
  -v kernel="$(uname -r)" -v glibc="$glibc" -v spin_header="$spin_header" \
  -v ltrace_ns="$ltrace_ns" -v host_library_ns="$host_library_ns" -v ltrace_note="$ltrace_note" \
  -v build_type="${build_type:-unknown}" \
  -v calls_csv="$work/calls.csv" -v spin_csv="$work/spin.csv" '
function median(name,    n, i, j, v, t) {
  n = count[name]
  if (n == 0) return ""
  for (i = 1; i <= n; i++) v[i] = sample[name, i]
  for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
  return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function cell(x, format) { return x == "" ? sprintf("%9s", "-") : sprintf(format, x) }
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? sprintf("%9s", "-") : sprintf("%8.2fx", a / b) }
BEGIN {
  while ((getline line < calls_csv) > 0) {
    split(line, f, ",")
    name = f[1]; gsub(/"/, "", name); sub(/\/real_time$/, "", name)
    # Per call: the attribute pair is two calls.
    t = f[3] / (name ~ /attr_init/ ? 2 : 1)
    sample[name, ++count[name]] = t
  }
  print "pthreads-tulve benchmarks, " date
  print "Machine: " cpu ", " cores " cores, Linux " kernel ", glibc " glibc "; build type " build_type
  print ""
  print "Logged call, standard output to a file: ns per call, median of " count["call/pthread_self/library"] " runs"
  printf "%-28s %9s %9s %9s %9s %9s\n", "call", "native", "floor", "library", "lib/floor", "lib-floor"
  split("pthread_self pthread_attr_init+destroy sem_post", names, " ")
  for (k = 1; k <= 3; k++) {
    n = median("call/" names[k] "/native"); fl = median("call/" names[k] "/floor"); li = median("call/" names[k] "/library")
    printf "%-28s %s %s %s %s %s\n", names[k], cell(n, "%9.1f"), cell(fl, "%9.1f"), cell(li, "%9.1f"), ratio(li, fl), cell(li - fl, "%+9.1f")
  }
  print ""
  print "Thread start, pthread_create + pthread_join, drawn delay 0: us per thread"
  printf "%-28s %9s %9s %9s\n", "", "native", "library", "lib/native"
  n = median("thread_start/native"); li = median("thread_start/library")
  printf "%-28s %s %s %s\n", "create + join", cell(n / 1000, "%9.1f"), cell(li / 1000, "%9.1f"), ratio(li, n)
  print ""
  gsub(/"/, "", spin_header)
  ncol = split(spin_header, header, ",")
  for (i = 1; i <= ncol; i++) column[header[i]] = i
  if ((getline line < spin_csv) > 0) {
    split(line, f, ",")
    print "Spin, sem_getvalue with a scripted draw of " f[column["drawn_us"]] " us, " f[2] " calls: us past the drawn delay"
    printf "%-28s %9s %9s %9s %9s\n", "", "median", "p99", "max", "frame"
    printf "%-28s %9.2f %9.2f %9.2f %9.2f\n", "overshoot", f[column["median_overshoot_us"]], f[column["p99_overshoot_us"]], f[column["max_overshoot_us"]], f[column["median_frame_us"]]
    print "  (frame: the same call with delay 0, median; it is part of every overshoot)"
  }
  print ""
  print "Against ltrace -e, same host, standard output and trace to files: ns per logged call"
  if (ltrace_ns == "") {
    print ltrace_note
  } else {
    printf "%-28s %9s %9s %9s\n", "", "ltrace", "library", "ltrace/lib"
    printf "%-28s %9d %9d %s\n", "pthread_attr_init/destroy", ltrace_ns, host_library_ns, ratio(ltrace_ns, host_library_ns)
  }
}'
