// The command's one voice on standard error, as coreutils' error(): every
// message goes out whole, in one write, after the command's name.
#pragma once

#include <string_view>

#include "run/launch.h"

namespace tulve_tool {

// "pthreads-tulve: MESSAGE". Returns `status`, so that a failure reads
// `return error(...)`.
int error(std::string_view message, int status = exit_tool_error);

// "pthreads-tulve: warning: MESSAGE".
void warning(std::string_view message);

// What precedes every message; a subcommand names itself here
// ("pthreads-tulve: merge").
void set_message_voice(std::string_view voice);

}  // namespace tulve_tool
