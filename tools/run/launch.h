// Starting a command with the library preloaded: where the library is, how
// LD_PRELOAD is composed, how the command is found, and what makes
// preloading useless for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/exit_status.h"

namespace tulve_tool {

inline constexpr const char* library_file_name = "libpthreads-tulve.so";

// The directory holding the running executable, symbolic links resolved.
std::string own_directory();

// The library beside an installed or a built command, as an absolute,
// canonical path; nothing when neither place has it.
std::optional<std::string> find_library(const std::string& command_directory);

// The LD_PRELOAD value that loads `library` first. The dynamic linker splits
// the list at colons and spaces; every entry that names a copy of the library
// (by file name) is dropped, since two copies would log and delay each call
// twice.
std::string compose_preload(const std::string& existing, const std::string& library);

// The same list with every copy of the library dropped: a native run.
std::string strip_library(const std::string& existing);

// Whether the list names a copy of the library.
bool preloads_library(const std::string& list);

// A command name resolved the way execvp would, but without its fallback of
// running a non-executable file through /bin/sh.
struct resolved_command {
  std::string path;  // set when found
  int error = 0;     // errno when not: ENOENT, EACCES, ...
};
resolved_command resolve_command(const std::string& name, const char* search_path);

// The exit status for a command that cannot be started with this errno.
int exit_status_for_exec_error(int error);

// Reasons why preloading would have no effect on the program at `path`, as
// sentences for a warning; empty when there is none we can tell.
std::vector<std::string> preload_obstacles(const std::string& path);

// COMMAND looked up and examined before it is started, so that a command that
// cannot run at all is refused once, with its reason, instead of failing the
// same way in every run. `binfmt_directory` is where the kernel lists the
// extra formats it can start (binfmt_misc).
struct launch_check {
  std::string path;                   // the file to execute, when it can run
  std::string reason;                 // why it cannot, when it cannot
  int exit_status = 0;                // exit_cannot_run or exit_not_found with a reason
  std::vector<std::string> warnings;  // sentences about `path`, when it can run
};
launch_check check_launch(const std::string& name, const char* search_path,
                          const std::string& binfmt_directory = "/proc/sys/fs/binfmt_misc");

// The first executable named `name` on the search path, if any.
std::optional<std::string> find_on_path(const std::string& name, const char* search_path);

// Strings for execve: pointers into `strings`, null-terminated.
std::vector<char*> c_strings(std::vector<std::string>& strings);

}  // namespace tulve_tool
