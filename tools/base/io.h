// Reading and writing whole files and descriptors, for every part of the
// command. Both return 0 or the errno of the failure, which the caller turns
// into a message that names the file.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace tulve_tool {

// The whole of the file at `path` into `contents`, or at most its first
// `limit` bytes, or with `from_end` its last; `cut_short`, when given, says
// whether the file had more.
int read_file(const std::string& path, std::string& contents, size_t limit = SIZE_MAX, bool from_end = false,
              bool* cut_short = nullptr);

// All of `bytes`, waiting out a descriptor that is non-blocking.
int write_all(int fd, std::string_view bytes);

}  // namespace tulve_tool
