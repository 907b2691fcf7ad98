#!/usr/bin/env bash
# Builds the library and the benchmarks, runs them and prints one table.
#
#   bench/run.sh [--no-build] [BUILD_DIR]      (BUILD_DIR defaults to build)
#
# Every figure that is compared with another comes from this one run: the
# library's processes and the floor's alternate round by round. Times are
# medians over all rounds; a ratio is the median of the ratios taken within
# each round, so that a burst of load from elsewhere on the machine, which
# lands on one round, moves it little. Load only ever adds time, so the ratio
# of the fastest rounds is shown beside it. Where perf can count them, the
# user-mode cycles and instructions of one call are shown too, and where it
# cannot but valgrind is installed, the instructions: they do not depend on
# load at all. Standard output of every measured process goes
# to a file, as the library's call lines would in real use.
#
# TULVE_BENCH_ROUNDS (default 16) sets the number of rounds; TULVE_BENCH_KEEP=1
# keeps the raw results and names their directory. TULVE_BENCH_BEFORE=PATH
# names another build of libpthreads-tulve.so, an earlier one say, to be
# measured beside this one in the concurrent-calls rounds.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build=1
if [ "${1:-}" = "--no-build" ]; then
  build=0
  shift
fi
build_dir="$(realpath -m "${1:-$root/build}")"
before="${TULVE_BENCH_BEFORE:+$(realpath -m "$TULVE_BENCH_BEFORE")}"
if [ -n "$before" ] && [ ! -e "$before" ]; then
  echo "run.sh: TULVE_BENCH_BEFORE: $before does not exist" >&2
  exit 1
fi

rounds="${TULVE_BENCH_ROUNDS:-16}"
min_time=0.1

if [ "$build" = 1 ]; then
  cmake -S "$root" -B "$build_dir" -DPTHREADS_TULVE_BENCHMARKS=ON >/dev/null
  cmake --build "$build_dir" -j4 --target pthreads-tulve tulve_bench tulve_bench_floor \
    tulve_bench_fixed_rand tulve_bench_ltrace_host tulve_bench_call_loop >/dev/null || {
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
call_loop="$bench_dir/tulve_bench_call_loop"
for needed in "$library" "$bench" "$floor" "$fixed_rand" "$host" "$call_loop"; do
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

# run_bench ROUND PRELOAD FILTER CSV [ARGS...]: one benchmark process; its
# rows are appended to CSV, each after its round number.
run_bench() {
  local round="$1" preload="$2" filter="$3" csv="$4"
  shift 4
  LD_PRELOAD="$preload" "$bench" --benchmark_filter="$filter" \
    --benchmark_out="$work/last.csv" --benchmark_out_format=csv "$@" >>"$calls" 2>"$work/last.err" || {
    echo "run.sh: tulve_bench failed:" >&2
    cat "$work/last.err" >&2
    exit 1
  }
  # Individual runs only: the rows that Google Benchmark adds for its own
  # aggregates would count twice.
  grep '^"' "$work/last.csv" | grep -v -E '_(mean|median|stddev|cv)",' | sed "s/^/$round,/" >>"$csv" || true
}

# The machine's load as the measurements start: what they share it with.
load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "Measuring calls and thread start ($rounds rounds)..." >&2
with_floor="$fixed_rand:$floor"
with_library="$fixed_rand:$library"
for ((round = 1; round <= rounds; round++)); do
  run_bench "$round" "$with_floor" '^call/' "$work/calls.csv" --benchmark_min_time="$min_time"
  run_bench "$round" "$with_library" '^(call|thread_start)/' "$work/calls.csv" --benchmark_min_time="$min_time"
done

echo "Measuring the spin..." >&2
run_bench 0 "$with_library" '^spin' "$work/spin.csv"
spin_header="$(grep '^name,' "$work/last.csv")"

# counters PRELOAD VARIANT CALL COUNT: user-mode cycles and instructions of
# one whole run of the call loop.
counters() {
  local preload="$1"
  shift
  LD_PRELOAD="$preload" perf stat -x, -e cycles:u,instructions:u -o "$work/perf.txt" -- \
    "$call_loop" "$@" >>"$calls" 2>/dev/null || return 1
  : >"$calls"
  awk -F, '$3 ~ /^cycles/ { c = $1 } $3 ~ /^instructions/ { i = $1 }
    END { if (c ~ /^[0-9]+$/ && i ~ /^[0-9]+$/) print c, i; else exit 1 }' "$work/perf.txt"
}

# Per call, from two counts: the fewest cycles of five tries (load only adds
# cycles: cache and branch state shared with other work) and the
# instructions, which do not vary. Rows of "call variant cycles instructions".
counters_per_call() {
  local call variant preload small large
  for call in pthread_self pthread_attr_init sem_post; do
    for _ in 1 2 3 4 5; do
      for variant in floor library; do
        preload="$with_floor"
        [ "$variant" = library ] && preload="$with_library"
        small=$(counters "$preload" "$variant" "$call" 100000) || return 1
        large=$(counters "$preload" "$variant" "$call" 600000) || return 1
        echo "$call $variant $small $large"
      done
    done
  done | awk '{ c = ($5 - $3) / 500000; i = ($6 - $4) / 500000; k = $1 " " $2
    if (!(k in best) || c < best[k]) best[k] = c; instructions[k] = i }
    END { for (k in best) printf "%s %.0f %.0f\n", k, best[k], instructions[k] }'
}

# guest_instructions PRELOAD VARIANT CALL COUNT: the instructions that one
# whole run of the call loop executes outside the kernel, counted by
# valgrind's lackey, for machines whose counters perf cannot read (virtual
# ones, often). Under valgrind, glibc may choose other string functions for
# the emulated processor than for the real one, so the counts come near
# perf's without matching them.
guest_instructions() {
  local preload="$1"
  shift
  LD_PRELOAD="$preload" valgrind --tool=lackey --basic-counts=yes --log-file="$work/lackey.txt" -- \
    "$call_loop" "$@" >>"$calls" 2>/dev/null || return 1
  : >"$calls"
  sed -n 's/.*guest instrs: *//p' "$work/lackey.txt" | tr -d , | grep -E '^[0-9]+$'
}

# Rows as counters_per_call gives them, with "-" for the unknown cycles.
instructions_per_call() {
  local call variant preload small large
  for call in pthread_self pthread_attr_init sem_post; do
    for variant in floor library; do
      preload="$with_floor"
      [ "$variant" = library ] && preload="$with_library"
      small=$(guest_instructions "$preload" "$variant" "$call" 10000) || return 1
      large=$(guest_instructions "$preload" "$variant" "$call" 60000) || return 1
      echo "$call $variant - $(((large - small) / 50000))"
    done
  done
}

cycles_note="" counted_by="perf stat; preemption does not count"
if ! perf stat -x, -e cycles:u,instructions:u -o "$work/perf.txt" -- true >/dev/null 2>&1 ||
  ! grep -q '^[0-9]*,,cycles' "$work/perf.txt"; then
  if command -v valgrind >/dev/null 2>&1; then
    echo "Counting instructions (valgrind)..." >&2
    counted_by="perf stat cannot count cycles here; instructions by valgrind --tool=lackey"
    instructions_per_call >"$work/cycles.txt" || cycles_note="valgrind failed: row skipped"
  else
    cycles_note="perf stat cannot count cycles here: row skipped (Debian: linux-perf, or valgrind for instructions)"
  fi
else
  echo "Counting cycles..." >&2
  counters_per_call >"$work/cycles.txt" || cycles_note="perf stat failed: row skipped"
fi

# Nanoseconds since the epoch around one run of the host; fails, with the
# host's last line on standard error, when the run does.
time_host() {
  local start end
  start=$(date +%s%N)
  if ! "$@" >>"$calls" 2>"$work/host.err"; then
    echo "$1 failed: $(tail -1 "$work/host.err")" >"$work/host.failure"
    return 1
  fi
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
  local t_small t_large differences=()
  for _ in 1 2 3; do
    t_small=$(time_host "$@" "$small") || return 1
    t_large=$(time_host "$@" "$large") || return 1
    differences+=($(((t_large - t_small) / (2 * (large - small)))))
  done
  printf '%s\n' "${differences[@]}" | sort -n | sed -n 2p
}

# Concurrent calls: the call loop's threads all calling pthread_self at once,
# in a process of each variant per round, timed as the difference between a
# run of LARGE and one of SMALL calls in all, which cancels start-up and
# thread creation. Rows of "round contention/THREADS/VARIANT ns calls": the
# difference in ns of wall time and in calls made by all threads together.
contention_variants="floor library"
[ -n "$before" ] && contention_variants="$contention_variants before"
echo "Measuring concurrent calls..." >&2
: >"$work/contention.txt"
for ((round = 1; round <= rounds; round++)); do
  for threads in 1 8 32; do
    small=$((48000 / threads)) large=$((480000 / threads))
    for variant in $contention_variants; do
      case "$variant" in
        floor) preload="$with_floor" loop_variant=floor ;;
        library) preload="$with_library" loop_variant=library ;;
        before) preload="$fixed_rand:$before" loop_variant=library ;;
      esac
      if ! t_small=$(time_host env LD_PRELOAD="$preload" "$call_loop" "$loop_variant" pthread_self "$small" "$threads") ||
        ! t_large=$(time_host env LD_PRELOAD="$preload" "$call_loop" "$loop_variant" pthread_self "$large" "$threads"); then
        echo "run.sh: $(cat "$work/host.failure")" >&2
        exit 1
      fi
      echo "$round contention/$threads/$variant $((t_large - t_small)) $((threads * (large - small)))" >>"$work/contention.txt"
    done
  done
done

ltrace_ns="" host_library_ns="" ltrace_note=""
if ! command -v ltrace >/dev/null 2>&1; then
  ltrace_note="ltrace not installed: row skipped (Debian: apt-get install ltrace)"
elif ! ltrace -e pthread_attr_init -o "$work/ltrace.log" "$host" 1 >/dev/null 2>"$work/ltrace.err"; then
  ltrace_note="ltrace cannot trace here: $(head -1 "$work/ltrace.err"); row skipped"
else
  echo "Measuring ltrace..." >&2
  if ! ltrace_ns=$(per_call_ns 200 1200 ltrace -e pthread_attr_init+pthread_attr_destroy -o "$work/ltrace.log" "$host") ||
    ! host_library_ns=$(per_call_ns 10000 1010000 env LD_PRELOAD="$library" "$host"); then
    ltrace_note="$(cat "$work/host.failure"); row skipped"
    ltrace_ns="" host_library_ns=""
  fi
fi

cpu="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
glibc="$(getconf GNU_LIBC_VERSION | sed "s/^glibc //")"

awk -F, -v date="$(date -u '+%Y-%m-%d %H:%M UTC')" -v cpu="$cpu" -v cores="$(nproc)" \
  -v kernel="$(uname -r)" -v glibc="$glibc" -v spin_header="$spin_header" \
  -v ltrace_ns="$ltrace_ns" -v host_library_ns="$host_library_ns" -v ltrace_note="$ltrace_note" \
  -v build_type="${build_type:-unknown}" -v load_at_start="$load_at_start" -v counted_by="$counted_by" \
  -v rounds="$rounds" -v contention_txt="$work/contention.txt" -v with_before="${before:+1}" \
  -v calls_csv="$work/calls.csv" -v cycles_txt="$work/cycles.txt" -v cycles_note="$cycles_note" -v spin_csv="$work/spin.csv" '
function sort_values(v, n,    i, j, t) {
  for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
}
function middle(v, n) { return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
function median(name,    n, i, v) {
  n = count[name]
  if (n == 0) return ""
  for (i = 1; i <= n; i++) v[i] = sample[name, i]
  sort_values(v, n)
  return middle(v, n)
}
# The median over the rounds of a / b (or, with difference set, a - b)
# within each round.
function paired(a, b, difference,    r, n, v) {
  n = 0
  for (r = 1; r <= rounds; r++)
    if ((a, r) in by_round && (b, r) in by_round && by_round[b, r] > 0)
      v[++n] = difference ? by_round[a, r] - by_round[b, r] : by_round[a, r] / by_round[b, r]
  if (n == 0) return ""
  sort_values(v, n)
  return middle(v, n)
}
function ratio(a, b,    x) {
  x = paired(a, b, 0)
  return x == "" ? sprintf("%9s", "-") : sprintf("%8.2fx", x)
}
function fastest(name,    r, best) {
  best = ""
  for (r = 1; r <= rounds; r++)
    if ((name, r) in by_round && (best == "" || by_round[name, r] < best)) best = by_round[name, r]
  return best
}
function cell(x, format) { return x == "" || x == "-" ? sprintf("%9s", "-") : sprintf(format, x) }
BEGIN {
  while ((getline line < calls_csv) > 0) {
    split(line, f, ",")
    round = f[1]
    name = f[2]; gsub(/"/, "", name); sub(/\/real_time$/, "", name)
    # Per call: the attribute pair is two calls.
    t = f[4] / (name ~ /attr_init/ ? 2 : 1)
    sample[name, ++count[name]] = t
    by_round[name, round] = t
  }
  while ((getline line < contention_txt) > 0) {
    split(line, f, " ")
    sample[f[2], ++count[f[2]]] = f[3] / f[4]
    by_round[f[2], f[1]] = f[3] / f[4]
  }
  print "pthreads-tulve benchmarks, " date
  print "Machine: " cpu ", " cores " cores, Linux " kernel ", glibc " glibc "; build type " build_type
  print "Load average at the start: " load_at_start
  print ""
  print "Logged call, standard output to a file: ns per call, median of " count["call/pthread_self/library"] " rounds"
  printf "%-28s %9s %9s %9s %9s %9s %9s\n", "call", "native", "floor", "library", "lib-floor", "lib/floor", "fastest"
  split("pthread_self pthread_attr_init+destroy sem_post", names, " ")
  for (k = 1; k <= 3; k++) {
    n = median("call/" names[k] "/native"); fl = median("call/" names[k] "/floor"); li = median("call/" names[k] "/library")
    fastest_floor = fastest("call/" names[k] "/floor"); fastest_library = fastest("call/" names[k] "/library")
    printf "%-28s %s %s %s %s %s %s\n", names[k], cell(n, "%9.1f"), cell(fl, "%9.1f"), cell(li, "%9.1f"), cell(paired("call/" names[k] "/library", "call/" names[k] "/floor", 1), "%+9.1f"),
      ratio("call/" names[k] "/library", "call/" names[k] "/floor"),
      (fastest_floor > 0 ? sprintf("%8.2fx", fastest_library / fastest_floor) : sprintf("%9s", "-"))
  }
  print ""
  print "Logged call, user-mode cycles and instructions per call (" counted_by ")"
  if (cycles_note != "") {
    print cycles_note
  } else {
    while ((getline line < cycles_txt) > 0) {
      split(line, f, " ")
      cycles[f[1], f[2]] = f[3]; instructions[f[1], f[2]] = f[4]
    }
    printf "%-28s %9s %9s %9s %9s %9s %9s\n", "call", "floor", "library", "lib/floor", "floor", "library", "lib/floor"
    printf "%-28s %29s %29s\n", "", "-------- cycles -------", "----- instructions ----"
    split("pthread_self pthread_attr_init sem_post", loops, " ")
    for (k = 1; k <= 3; k++) {
      c_floor = cycles[loops[k], "floor"]; c_library = cycles[loops[k], "library"]
      i_floor = instructions[loops[k], "floor"]; i_library = instructions[loops[k], "library"]
      printf "%-28s %s %s %s %9d %9d %8.2fx\n", loops[k], cell(c_floor, "%9d"), cell(c_library, "%9d"),
        (c_floor > 0 ? sprintf("%8.2fx", c_library / c_floor) : sprintf("%9s", "-")), i_floor, i_library,
        (i_floor > 0 ? i_library / i_floor : 0)
    }
  }
  print ""
  print "Concurrent logged calls, pthread_self from all threads at once, standard output to a file:"
  print "ns of wall time per call of all threads together, median of " count["contention/8/library"] " rounds"
  printf "%-28s %9s %9s %9s %9s", "threads", "floor", "library", "lib/floor", "fastest"
  if (with_before) printf " %9s %9s", "before", "lib/before"
  printf "\n"
  split("1 8 32", counts, " ")
  for (k = 1; k <= 3; k++) {
    key = "contention/" counts[k] "/"
    fastest_floor = fastest(key "floor"); fastest_library = fastest(key "library")
    printf "%-28s %s %s %s %s", counts[k], cell(median(key "floor"), "%9.1f"), cell(median(key "library"), "%9.1f"),
      ratio(key "library", key "floor"),
      (fastest_floor > 0 ? sprintf("%8.2fx", fastest_library / fastest_floor) : sprintf("%9s", "-"))
    if (with_before) printf " %s %s", cell(median(key "before"), "%9.1f"), ratio(key "library", key "before")
    printf "\n"
  }
  print ""
  print "Thread start, pthread_create + pthread_join, drawn delay 0: us per thread"
  printf "%-28s %9s %9s %9s\n", "", "native", "library", "lib/native"
  n = median("thread_start/native"); li = median("thread_start/library")
  printf "%-28s %s %s %s\n", "create + join", cell(n / 1000, "%9.1f"), cell(li / 1000, "%9.1f"), ratio("thread_start/library", "thread_start/native")
  print ""
  gsub(/"/, "", spin_header)
  ncol = split(spin_header, header, ",")
  for (i = 1; i <= ncol; i++) column[header[i]] = i
  if ((getline line < spin_csv) > 0) {
    # Each row starts with its round number, ahead of the columns named in the header.
    split(line, f, ",")
    print "Spin, sem_getvalue with a scripted draw of " f[column["drawn_us"] + 1] " us, " f[column["iterations"] + 1] " calls: us past the drawn delay"
    printf "%-28s %9s %9s %9s %9s\n", "", "median", "p99", "max", "frame"
    printf "%-28s %9.2f %9.2f %9.2f %9.2f\n", "overshoot", f[column["median_overshoot_us"] + 1], f[column["p99_overshoot_us"] + 1], f[column["max_overshoot_us"] + 1], f[column["median_frame_us"] + 1]
    print "  (frame: the same call with delay 0, median; it is part of every overshoot)"
  }
  print ""
  print "Against ltrace -e, same host, standard output and trace to files: ns per logged call"
  if (ltrace_ns == "") {
    print ltrace_note
  } else {
    printf "%-28s %9s %9s %9s\n", "", "ltrace", "library", "ltrace/lib"
    printf "%-28s %9d %9d %8.0fx\n", "pthread_attr_init/destroy", ltrace_ns, host_library_ns, ltrace_ns / host_library_ns
  }
}'
