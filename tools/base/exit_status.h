// What the command exits with, by who failed: the conventions of timeout(1),
// env(1), nice(1) and stdbuf(1) for the command itself and a program that
// cannot start, and the statuses a session's runs end it with.
#pragma once

namespace tulve_tool {

inline constexpr int exit_tool_error = 125;
inline constexpr int exit_cannot_run = 126;
inline constexpr int exit_not_found = 127;

// Some runs were slow and none failed.
inline constexpr int exit_slow_runs = 3;

}  // namespace tulve_tool
