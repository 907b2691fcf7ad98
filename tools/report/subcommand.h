// The command line of a subcommand that reads summaries (merge, compare):
// one getopt loop over a table of its options, with --help and the usage
// errors said alike.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/message.h"

namespace tulve_tool {

struct subcommand_option {
  const char* name;  // without its --
  bool takes_value = false;
  // Takes the option (its value, or nullptr); fails with what is wrong
  // with the value. An empty value is refused before it is taken.
  std::function<failure(const char* value)> take;
};

struct subcommand {
  const char* name;   // "merge"
  const char* usage;  // what --help prints
  std::vector<subcommand_option> options;
};

// Reads the options among the `count` words of argv (argv[0] is the
// subcommand's name) and puts the other words in `operands`. Returns an
// exit status when the command ends here: after --help, or at a usage
// error.
std::optional<int> read_subcommand_line(const subcommand& command, int count, char** argv,
                                        std::vector<std::string>& operands);

// Says `message` and how to get help; returns exit_tool_error.
int usage_error(const subcommand& command, const std::string& message);

}  // namespace tulve_tool
