// Whether a session's outputs (--junit, --summary-json, the logs kept in
// --keep) would overwrite one of its inputs (--expect-stdout) or each
// other, told before anything is written.
#pragma once

#include <string>

#include "base/message.h"
#include "options.h"

namespace tulve_tool {

// A message naming the two, nothing when every output is a file of its
// own. Files that exist are compared by device and inode, so that a
// hard link or a symbolic one is found; files still to be made, by their
// path with the symbolic links of its existing part resolved. Devices,
// pipes and sockets are not compared: writing two outputs to /dev/null
// destroys nothing.
failure outputs_overlapping(const options& chosen);

}  // namespace tulve_tool
