// Which run starts next. Runs are produced one at a time as slots free up,
// never listed in advance, so that memory does not depend on their number.
// With --compare the two series alternate, so that both see the same load
// on the machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/message.h"
#include "base/slice.h"

namespace tulve_tool {

// What a run of a series holds while it goes (a CTest test's PROCESSORS,
// RUN_SERIAL and RESOURCE_LOCK): slots of --jobs (a run that asks for more
// than there are takes them all), the whole machine, and locks that no two
// runs hold at once, two runs of the same test included.
struct run_needs {
  int slots = 1;
  bool alone = false;
  std::vector<std::string> locks;
};

class run_schedule {
 public:
  run_schedule(long long runs, int series_count, int slots, slice share = {});

  // One per series; without, every run takes one slot and nothing else.
  // A run whose slots or solitude are not free waits, and the runs after
  // it with it, so that it is not passed over for ever; one whose lock is
  // held is passed over until the lock is free.
  void set_needs(std::vector<run_needs> needs);
  // A run of `series` that next() handed out has ended (its check aside).
  void release(int series);

  // The next run to start while `running` are going, if a slot is free and
  // any run is left.
  std::optional<job> next(size_t running);
  // No more runs of that series (--until-failure), or of any.
  void stop(int series);
  void stop_all();
  bool done() const;

 private:
  long long runs_;  // of this slice
  int series_count_;
  int slots_;
  slice share_;
  long long position_ = 0;  // jobs handed out or skipped, in interleaved order
  std::vector<bool> stopped_;
  // With needs: the runs handed out of each series, the series to look at
  // first, and what the runs going hold.
  std::vector<run_needs> needs_;
  std::vector<long long> given_;
  int cursor_ = 0;
  int extra_slots_ = 0;
  int alone_ = 0;
  std::vector<std::string> held_;

  std::optional<job> next_with_needs(size_t running);
  int slots_of(int series) const;
};

// Bazel's test sharding, for a session given no --shard: the 0-based
// TEST_SHARD_INDEX and TEST_TOTAL_SHARDS. Unset or empty, both: nothing.
struct environment_slice {
  std::optional<slice> share;
  failure error;  // when the variables are set but unusable
};
environment_slice slice_from_environment(const char* shard_index, const char* total_shards);

}  // namespace tulve_tool
