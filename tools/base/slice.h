// Which runs a session runs: a job is one run of one series, and a slice
// the share of a number of runs that one of N sessions takes (--shard).
#pragma once

namespace tulve_tool {

struct job {
  int series = 0;
  long long index = 0;  // from 1, among all the slices' runs
};

// The K-th (from 1) of N slices of a number of runs: runs K, K+N, K+2N, ...,
// so that the slices of one total never share a run number. 1 of 1 is every
// run.
struct slice {
  long long index = 1;
  long long count = 1;

  long long runs_of(long long total) const { return total >= index ? (total - index) / count + 1 : 0; }
  long long run_number(long long position) const { return index + position * count; }  // position from 0
};

// The runs of a session given a --duration and no --runs: more than any
// session starts, and far from overflowing a run number.
inline constexpr long long open_ended_runs = 1LL << 60;

}  // namespace tulve_tool
