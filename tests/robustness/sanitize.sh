#!/usr/bin/env bash
# Builds the library and the tests with -fsanitize=address,undefined using
# one compiler, then runs the suite in that tree.
# Usage: sanitize.sh gcc|clang SOURCE_DIR BUILD_DIR
set -euo pipefail
compiler=$1 source=$2 build=$3
case $compiler in
  gcc) cc=gcc cxx=g++ ;;
  clang) cc=clang cxx=clang++ ;;
  *) echo "unknown compiler $compiler" >&2; exit 2 ;;
esac
for tool in "$cc" "$cxx"; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed" >&2
    exit 1
  fi
done
jobs=${TULVE_SANITIZE_JOBS:-4}
cmake -S "$source" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DPTHREADS_TULVE_SANITIZE=ON -DPTHREADS_TULVE_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target robustness_test
cd "$build"
# The robustness suite: correct programs keep working. The library's own
# tests compare exact transcripts, which the sanitizer runtime's own thread
# calls (it creates threads and queries them through the library) disturb.
ctest -j"$jobs" --output-on-failure -L robustness
