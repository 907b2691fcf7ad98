// What counts as a pass for a CTest test, from its properties: its exit
// status unless PASS_REGULAR_EXPRESSION is given, FAIL_REGULAR_EXPRESSION,
// WILL_FAIL, and the skips of SKIP_RETURN_CODE and SKIP_REGULAR_EXPRESSION,
// applied in CTest's order to a run that exited. The expressions see the
// program's own output (standard output without the library's lines, then
// standard error).
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"

namespace tulve_tool {

struct pass_rules {
  struct expression {
    std::string text;  // as the property gave it
    std::regex compiled;
  };
  bool will_fail = false;
  std::optional<int> skip_return_code;
  std::vector<expression> pass;
  std::vector<expression> fail;
  std::vector<expression> skip;

  bool reads_output() const { return !pass.empty() || !fail.empty() || !skip.empty(); }
};

// `texts` compiled into `into`, or why one does not compile, naming
// `property`.
failure compile_expressions(const std::vector<std::string>& texts, const std::string& property,
                            std::vector<pass_rules::expression>& into);

struct rules_verdict {
  enum class said { pass, fail, skip } what = said::pass;
  // The output decided a failure (no pass expression found, a fail one
  // found), not the exit status; and why, for people.
  bool by_output = false;
  std::string why;
};

// What CTest makes of a run that exited with `exit_status` and printed
// `output`.
rules_verdict apply_rules(const pass_rules& rules, int exit_status, std::string_view output);

}  // namespace tulve_tool
