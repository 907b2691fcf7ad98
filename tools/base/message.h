// The command's one voice on standard error, as coreutils' error(): every
// message goes out whole, in one write, after the command's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/exit_status.h"

namespace tulve_tool {

// What a step of the command that can fail returns: nothing when it worked,
// or else a message for people that names what failed and why, ready for
// error(). Errors are returned rather than thrown, so that a session that
// meets one still ends its runs and writes what it has; an empty string
// could not tell "no message" from success, nor an errno which file it was.
// Only the wrappers of single system calls in io.h (and the like, such as
// write_junit_file) return a bare errno, as the calls they wrap do, since
// their callers decide by it and name the file.
using failure = std::optional<std::string>;

// "pthreads-tulve: MESSAGE". Returns `status`, so that a failure reads
// `return error(...)`.
int error(std::string_view message, int status = exit_tool_error);

// "pthreads-tulve: warning: MESSAGE".
void warning(std::string_view message);

// What precedes every message; a subcommand names itself here
// ("pthreads-tulve: merge").
void set_message_voice(std::string_view voice);

}  // namespace tulve_tool
