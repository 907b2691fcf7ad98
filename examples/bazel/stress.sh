#!/bin/sh
# Runs the program given as arguments under pthreads-tulve, this shard's
# slice of the runs, 4 at a time; the summary goes with the test's outputs.
exec pthreads-tulve --runs 300 --jobs 4 --timeout 10 \
  --summary-json "$TEST_UNDECLARED_OUTPUTS_DIR/summary.json" -- "$@"
