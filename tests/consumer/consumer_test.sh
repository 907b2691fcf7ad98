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

# The two, and the fixture that clears racy's KEEP directory before it,
# which ctest runs with it.
listed=$(cd "$consumer" && "$ctest" -N -L pthreads-tulve | sed -n 's/^ *Test *#[0-9]*: //p' | sort | tr '\n' ' ')
[ "$listed" = "correct racy racy.clear_logs " ] || fail "tests labelled pthreads-tulve: $listed"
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
kept() { find "$consumer/racy-logs" -name 'run-*.out' | wc -l; }
[ "$(kept)" -gt 0 ] || fail "no logs kept in racy-logs"
# Run again, the test finds its directory cleared of the last run's logs
# and fails for its runs again; a file of the user's there is left alone,
# and the command then refuses the directory.
racy_again() { (cd "$consumer" && "$ctest" -R '^racy' --output-on-failure) >"$scratch/again.log" 2>&1; }
if racy_again || grep -q "directory is not empty" "$scratch/again.log" || [ "$(kept)" -eq 0 ]; then
  cat "$scratch/again.log"
  fail "the racy test run again did not fail for its runs with its logs kept afresh"
fi
echo "the user's own" >"$consumer/racy-logs/notes.txt"
if racy_again || ! grep -q "racy-logs: directory is not empty" "$scratch/again.log" ||
  [ ! -f "$consumer/racy-logs/notes.txt" ]; then
  cat "$scratch/again.log"
  fail "a file that is no log was taken out of racy-logs"
fi

# The function's refusals, at configure time, with what was wrong.
if [ "$mode" = tree ]; then
  while IFS='|' read -r call message; do
    if "$cmake" -S "$project" -B "$scratch/refused" "-DCMAKE_PREFIX_PATH=$prefix_path" \
      "-DTULVE_CALL=$call" >"$scratch/refused.log" 2>&1; then
      fail "pthreads_tulve_add_test($call) was accepted"
    fi
    # CMake wraps its messages.
    tr -s ' \n' '  ' <"$scratch/refused.log" | grep -qF "$message" || {
      cat "$scratch/refused.log"
      fail "pthreads_tulve_add_test($call) was refused without '$message'"
    }
  done <<'END'
NAME bad COMMAND counter whole RUNS 0|RUNS must be a positive number, not '0'
NAME bad COMMAND counter whole RUNS 2147483648|RUNS must be a positive number, not '2147483648'
NAME bad COMMAND counter whole TIMEOUT soon|TIMEOUT must be a time such as 30, 2.5, 90s, 10m, 1.5h or 2d, not 'soon'
NAME bad COMMAND counter whole DEADLOCK_AFTER 1e3|DEADLOCK_AFTER must be a time such as 30, 2.5, 90s, 10m, 1.5h or 2d, not '1e3'
NAME bad COMMAND counter whole DURATION 5w|DURATION must be a time such as 30, 2.5, 90s, 10m, 1.5h or 2d, not '5w'
NAME bad COMMAND counter whole DURATION 0|DURATION must be above 0, not '0'
NAME bad COMMAND counter whole TIMEOUT 20000d|TIMEOUT must be at most a billion seconds, not '20000d'
NAME bad COMMAND counter whole EXPECT_EXIT 300|EXPECT_EXIT must be a whole number from 0 to 255, not '300'
NAME bad COMMAND counter whole EACH_TEST COMPARE|EACH_TEST cannot be used with COMPARE
NAME bad COMMAND counter whole EACH_TEST EXPECT_STDOUT expected.txt|EACH_TEST cannot be used with EXPECT_STDOUT
NAME bad COMMAND counter whole JUNIT out.xml SUMMARY_JSON out.xml|JUNIT and SUMMARY_JSON are the same file
NAME bad COMMAND counter whole KEEP logs JUNIT logs|JUNIT and KEEP are the same file
NAME bad COMMAND counter whole KEEP logs SUMMARY_JSON logs/run-0001.out|is in the KEEP directory, where a run's log takes that name
NAME bad COMMAND counter whole RUNS 5 JOBS 2 RUNS 6|RUNS is given twice
NAME bad COMMAND counter whole CHECK ""|CHECK has an empty value
NAME bad RUNS 5|COMMAND is required
NAME bad COMMAND Threads::Threads|Threads::Threads is a INTERFACE_LIBRARY target, not an executable
NAME bad COMMAND counter whole JUNIT|no value given to JUNIT
END
fi
# And what the command takes, the function takes.
if [ "$mode" = tree ]; then
  while read -r call; do
    "$cmake" -S "$project" -B "$scratch/taken" "-DCMAKE_PREFIX_PATH=$prefix_path" "-DTULVE_CALL=$call" \
      >"$scratch/taken.log" 2>&1 || {
      cat "$scratch/taken.log"
      fail "pthreads_tulve_add_test($call) was refused"
    }
  done <<'END'
NAME ok COMMAND counter whole DURATION .5s TIMEOUT 1m DEADLOCK_AFTER 5s
NAME ok COMMAND counter whole RUNS 2147483647 EXPECT_EXIT 255 TIMEOUT 0 DURATION 1.5h
NAME ok COMMAND counter whole DURATION 2d TIMEOUT 2.5 DEADLOCK_AFTER 0
END
fi
echo "consumer project OK ($mode): racy failed, correct passed"
