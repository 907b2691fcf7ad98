// Which run starts next. Runs are produced one at a time as slots free up,
// never listed in advance, so that memory does not depend on their number.
// With --compare the two series alternate, so that both see the same load
// on the machine.
#pragma once

#include <optional>
#include <vector>

namespace tulve_tool {

struct job {
  int series = 0;
  long long index = 0;  // from 1
};

class run_schedule {
 public:
  run_schedule(long long runs, int series_count, int slots);

  // The next run to start while `running` are going, if a slot is free and
  // any run is left.
  std::optional<job> next(size_t running);
  // No more runs of that series (--until-failure), or of any.
  void stop(int series);
  void stop_all();
  bool done() const;

 private:
  long long runs_;
  int series_count_;
  int slots_;
  long long position_ = 0;  // jobs handed out or skipped, in interleaved order
  std::vector<bool> stopped_;
};

}  // namespace tulve_tool
