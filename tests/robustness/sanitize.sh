#!/usr/bin/env bash
# Builds the library and the tests with -fsanitize=address,undefined using
# one compiler, then runs the suite in that tree.
# Usage: sanitize.sh gcc|clang SOURCE_DIR BUILD_DIR
#
# Exits 77 (a skip) when the compiler or its sanitizer runtimes are missing,
# unless CI=true, where that is a failure.
#
# Also 77, even under CI=true, when the compiler is named in
# TULVE_SANITIZE_ELSEWHERE (words: gcc, clang): CI, which runs the README's
# test command on several systems, rebuilds each sanitized tree in one of
# them and says so in the others.
set -euo pipefail
compiler=$1 source=$2 build=$3
case $compiler in
  gcc) cc=gcc cxx=g++ runtime=libasan.so package=g++ ;;
  clang) cc=clang cxx=clang++ runtime=libclang_rt.asan-x86_64.so package="clang libclang-rt-dev" ;;
  *) echo "unknown compiler $compiler" >&2; exit 2 ;;
esac
for elsewhere in ${TULVE_SANITIZE_ELSEWHERE:-}; do
  case $elsewhere in
    gcc | clang) ;;
    *) echo "TULVE_SANITIZE_ELSEWHERE names '$elsewhere', not gcc or clang" >&2; exit 2 ;;
  esac
  if [ "$elsewhere" = "$compiler" ]; then
    echo "skipped: the $compiler sanitizer run is made in another CI stage (TULVE_SANITIZE_ELSEWHERE)"
    exit 77
  fi
done

missing() {
  if [ "${CI:-}" = true ]; then
    echo "$*, and CI=true needs the $compiler sanitizer run" >&2
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}
for tool in "$cc" "$cxx"; do
  command -v "$tool" >/dev/null || missing "$tool is not installed (Debian: $package)"
done
# The compiler echoes the bare name when it has no such file.
case $("$cxx" -print-file-name="$runtime") in
  /*) ;;
  *) missing "$cxx has no $runtime, its address sanitizer runtime (Debian: $package)" ;;
esac

jobs=${TULVE_SANITIZE_JOBS:-4}
cmake -S "$source" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DPTHREADS_TULVE_SANITIZE=ON -DPTHREADS_TULVE_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target robustness_test
cd "$build"
# The robustness suite: correct programs keep working. The library's own
# tests compare exact transcripts, which the sanitizer runtime's own thread
# calls (it creates threads and queries them through the library) disturb.
ctest -j"$jobs" --output-on-failure -L robustness
