/*
 * Drives getopt_long from a table of options: each option found goes to its own callback, and the
 * other words come back as operands. Callbacks run as their options are met, so those ahead of a
 * faulty one have already taken effect when a usage error is returned. An empty result tells the
 * caller to go on.
 */
#include "report/subcommand.h"

#include <getopt.h>

#include <iostream>

#include "base/exit_status.h"

namespace tulve_tool {

int usage_error(const subcommand& command, const std::string& message) {
  return error(message + "\nTry 'pthreads-tulve " + command.name + " --help' for more information.");
}

std::optional<int> read_subcommand_line(const subcommand& command, int count, char** argv,
                                        std::vector<std::string>& operands) {
  // Each option is told by 256 and its place in the table.
  constexpr int first_option = 256;
  std::vector<option> long_options;
  for (size_t i = 0; i < command.options.size(); ++i) {
    const subcommand_option& each = command.options[i];
    long_options.push_back({each.name, each.takes_value ? required_argument : no_argument, nullptr,
                            first_option + static_cast<int>(i)});
  }
  long_options.push_back({"help", no_argument, nullptr, 'h'});
  long_options.push_back({nullptr, 0, nullptr, 0});
  // getopt may permute the words it is given, so that the options come
  // first; it is given a copy, ended as argv is.
  std::vector<char*> words(argv, argv + count);
  words.push_back(nullptr);
  // Zero makes glibc start its scan afresh, so a second call in one process does not carry on from
  // the first.
  optind = 0;
  opterr = 0;
  for (;;) {
    // The leading colon makes a missing value come back as ':' instead of '?'.
    const int found = getopt_long(count, words.data(), ":h", long_options.data(), nullptr);
    if (found == -1) break;
    if (found == 'h') {
      std::cout << command.usage;
      return std::cout.flush() ? 0 : exit_tool_error;
    }
    if (found == ':')
      return usage_error(command, "option '" + std::string(words[optind - 1]) + "' requires an argument");
    // With two options in the table 256 and 257 pass; '?' is below the range and lands here.
    if (found < first_option || found >= first_option + static_cast<int>(command.options.size()))
      return usage_error(command, "unrecognized option '" + std::string(words[optind - 1]) + "'");
    const subcommand_option& each = command.options[static_cast<size_t>(found - first_option)];
    if (each.takes_value && *optarg == '\0')
      return usage_error(command, "option '--" + std::string(each.name) + "' has an empty value");
    if (const failure failed = each.take(each.takes_value ? optarg : nullptr))
      return usage_error(command, *failed);
  }
  operands.assign(words.begin() + optind, words.begin() + count);
  return std::nullopt;
}

}  // namespace tulve_tool
