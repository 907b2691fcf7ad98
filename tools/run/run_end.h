// What an ended run leaves for its verdict, gathered from what the
// supervisor handed back: what we ended it as, and the ends of its logs
// that tell the kind of a failure.
#pragma once

#include <stddef.h>

#include <optional>
#include <string>

#include "base/message.h"
#include "base/outcome.h"
#include "run/process_group.h"
#include "run/run_life.h"
#include "run/run_logs.h"

namespace tulve_tool {

// What a run we killed is judged as when our kill ended it: hung after its
// timeout, or deadlocked; nothing when it ended on its own or was not
// wanted.
std::optional<outcome> killed_as(kill_reason reason);

// How much of its logs is read: the end of its standard error, which holds
// an assertion's or std::terminate's message; all of it, up to a bound,
// where a test's rules read its output; the end of its stacks.
inline constexpr size_t error_read_limit = 64 * 1024;
inline constexpr size_t output_read_limit = 64 * 1024 * 1024;
inline constexpr size_t stacks_read_limit = 4 * 1024 * 1024;

struct logged_evidence {
  std::string standard_error;  // its end
  std::string whole_error;     // with `whole_error` asked for
  std::string stacks;          // their end
};

// Reads them from the logs, which stay open and where they were.
failure read_evidence(const run_logs& logs, bool whole_error, logged_evidence& read);

// The first line of what a check printed, which says why, if it says
// anything.
std::string first_line(int fd);

}  // namespace tulve_tool
