// The one clock that run times, deadlines and the progress line are read on.
#pragma once

#include <chrono>

namespace tulve_tool {

using steady = std::chrono::steady_clock;

}  // namespace tulve_tool
