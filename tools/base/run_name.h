// How a run's logs, its JUnit test case and its records are named.
#pragma once

#include <string>
#include <string_view>

#include "base/series.h"

namespace tulve_tool {

// The name of a run's logs and of its JUnit test case, "run-0007": its
// number among all the runs, as wide as the total needs and at least 4.
std::string run_name(std::string_view prefix, long long index, long long total_runs);

// How the logs of the case's runs are named, "Suite.Case.run" for
// run-NNNN: '/' becomes '-', and any other byte but letters, digits, '_'
// and '.' is written %XX, so that two cases never share a name. A name too
// long for a file name is cut, with a hash of the whole. Its native runs
// (`pthreads-tulve ctest --compare`) are "Suite.Case.native".
std::string log_prefix(const std::string& name, bool preloaded = true);

// What the names of a series' logs start with: "run", or "native" for the
// native runs of --compare; a case's log_prefix; "*.run" or "*.native" of
// the sum of every case, whose logs are those of each.
std::string series_log_prefix(const series& runs);

}  // namespace tulve_tool
