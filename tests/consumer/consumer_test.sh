#!/bin/sh
# Builds the consumer project in project/ against an installed
# pthreads-tulve and runs its tests: the racy one must fail, the correct one
# pass, and both carry the label. Exits 77 (a skip) when a tool it needs is
# missing, unless CI=true.
# Usage: consumer_test.sh tree CMAKE BUILD_DIR   installed with cmake --install, then moved
#        consumer_test.sh deb CPACK BUILD_DIR    the .deb, unpacked
#        consumer_test.sh system                 as installed on this system (by the .deb)
set -eu
project=$(cd "$(dirname "$0")/project" && pwd)
mode=$1
scratch=$(mktemp -d /tmp/tulve-consumer-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "$*"
  exit 1
}
skip() {
  [ "${CI:-}" != true ] || fail "$*, and CI=true requires it"
  echo "skipped: $*"
  exit 77
}
# Prints a log and fails when a command fails.
logged() {
  log=$1
  shift
  "$@" >"$log" 2>&1 || {
    cat "$log"
    fail "failed: $*"
  }
}

case $mode in
  tree)
    cmake=$2 build=$3
    logged "$scratch/install.log" "$cmake" --install "$build" --prefix "$scratch/first"
    # The package finds its files from where it is.
    mv "$scratch/first" "$scratch/prefix"
    prefix_path=$scratch/prefix
    ;;
  deb)
    cpack=$2 build=$3
    command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb is missing"
    logged "$scratch/cpack.log" "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package"
    set -- "$scratch"/package/*.deb
    [ -f "$1" ] || fail "cpack made no package"
    dpkg-deb -x "$1" "$scratch/root"
    prefix_path=$scratch/root/usr
    cmake=$(dirname "$cpack")/cmake
    ;;
  system)
    prefix_path=""
    cmake=cmake
    ;;
  *) fail "usage: consumer_test.sh tree CMAKE BUILD_DIR | deb CPACK BUILD_DIR | system" ;;
esac
ctest=$(dirname "$(command -v "$cmake")")/ctest
consumer=$scratch/consumer
logged "$scratch/configure.log" "$cmake" -S "$project" -B "$consumer" ${prefix_path:+"-DCMAKE_PREFIX_PATH=$prefix_path"}
logged "$scratch/build.log" "$cmake" --build "$consumer"

labelled=$(cd "$consumer" && "$ctest" -N -L pthreads-tulve | sed -n 's/^Total Tests: //p')
[ "$labelled" = 2 ] || fail "$labelled tests labelled pthreads-tulve, not 2"
if (cd "$consumer" && "$ctest" --output-on-failure) >"$scratch/ctest.log" 2>&1; then
  cat "$scratch/ctest.log"
  fail "ctest passed, though the racy test must fail"
fi
failed=$(sed 's/^[0-9]*://' "$consumer/Testing/Temporary/LastTestsFailed.log")
[ "$failed" = racy ] || {
  cat "$scratch/ctest.log"
  fail "failed: $failed; only racy should have"
}
for file in racy.json correct.xml; do
  [ -s "$consumer/$file" ] || fail "no $file in the consumer's build tree"
done

# The function's refusals, at configure time, with what was wrong.
if [ "$mode" = tree ]; then
  while IFS='|' read -r call message; do
    if "$cmake" -S "$project" -B "$scratch/refused" "-DCMAKE_PREFIX_PATH=$prefix_path" \
      "-DTULVE_BAD_CALL=$call" >"$scratch/refused.log" 2>&1; then
      fail "pthreads_tulve_add_test($call) was accepted"
    fi
    # CMake wraps its messages.
    tr -s ' \n' '  ' <"$scratch/refused.log" | grep -qF "$message" || {
      cat "$scratch/refused.log"
      fail "pthreads_tulve_add_test($call) was refused without '$message'"
    }
  done <<'END'
NAME bad COMMAND counter whole RUNS 0|RUNS must be a positive number, not '0'
NAME bad COMMAND counter whole TIMEOUT soon|TIMEOUT must be a number of seconds, not 'soon'
NAME bad COMMAND counter whole DURATION 5d|DURATION must be a time such as 90s, 10m or 1.5h, not '5d'
NAME bad RUNS 5|COMMAND is required
NAME bad COMMAND Threads::Threads|Threads::Threads is a INTERFACE_LIBRARY target, not an executable
NAME bad COMMAND counter whole JUNIT|no value given to JUNIT
END
fi
echo "consumer project OK ($mode): racy failed, correct passed"
