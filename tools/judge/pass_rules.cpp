#include "judge/pass_rules.h"

namespace tulve_tool {
namespace {

const pass_rules::expression* first_found(const std::vector<pass_rules::expression>& expressions,
                                          std::string_view output) {
  for (const auto& each : expressions) {
    if (std::regex_search(output.begin(), output.end(), each.compiled)) return &each;
  }
  return nullptr;
}

// A CMake regular expression written as an ECMAScript one that finds the
// same text. CMake's are Henry Spencer's: '.' matches any character, a
// newline too; a backslash makes the character after it literal, whatever
// it is (\d is a 'd'); braces are literal, with no counted repetition; and
// in a bracket expression a backslash is itself, and a ']' or '-' first is
// literal. The other forms read the same in both.
std::string as_ecmascript(std::string_view cmake) {
  std::string out;
  const auto literal = [&out](char c) {
    if (std::string_view("^$\\.*+?()[]{}|/-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  };
  for (size_t at = 0; at < cmake.size(); ++at) {
    const char c = cmake[at];
    if (c == '\\' && at + 1 < cmake.size()) {
      literal(cmake[++at]);
    } else if (c == '.') {
      out += "[\\s\\S]";
    } else if (c == '{' || c == '}') {
      literal(c);
    } else if (c == '[') {
      out += '[';
      size_t inside = at + 1;
      if (inside < cmake.size() && cmake[inside] == '^') out += cmake[inside++];
      if (inside < cmake.size() && (cmake[inside] == ']' || cmake[inside] == '-')) literal(cmake[inside++]);
      for (; inside < cmake.size() && cmake[inside] != ']'; ++inside) {
        if (cmake[inside] == '\\' || cmake[inside] == '[') out += '\\';
        out += cmake[inside];
      }
      // An unclosed one stays unclosed, which ECMAScript refuses as CMake does.
      if (inside < cmake.size()) out += ']';
      at = inside;
    } else {
      out += c;  // a trailing backslash too, refused by both
    }
  }
  return out;
}

}  // namespace

failure compile_expressions(const std::vector<std::string>& texts, const std::string& property,
                            std::vector<pass_rules::expression>& into) {
  into.clear();
  for (const auto& text : texts) {
    try {
      into.push_back({text, std::regex(as_ecmascript(text), std::regex::ECMAScript)});
    } catch (const std::regex_error& bad) {
      return "its " + property + " '" + text + "' is not a regular expression this command reads";
    }
  }
  return std::nullopt;
}

rules_verdict apply_rules(const pass_rules& rules, int exit_status, std::string_view output) {
  rules_verdict verdict;
  if (const auto* found = first_found(rules.skip, output)) {
    verdict.what = rules_verdict::said::skip;
    verdict.why = "SKIP_REGULAR_EXPRESSION '" + found->text + "' found";
    return verdict;
  }
  if (rules.skip_return_code && exit_status == *rules.skip_return_code) {
    verdict.what = rules_verdict::said::skip;
    verdict.why = "SKIP_RETURN_CODE " + std::to_string(exit_status);
    return verdict;
  }
  bool forced_failure = false;
  if (!rules.pass.empty() && first_found(rules.pass, output) == nullptr) {
    forced_failure = true;
    verdict.why = rules.pass.size() == 1
                      ? "PASS_REGULAR_EXPRESSION '" + rules.pass.front().text + "' not found"
                      : std::string("no PASS_REGULAR_EXPRESSION found");
  }
  if (const auto* found = first_found(rules.fail, output); found != nullptr && !forced_failure) {
    forced_failure = true;
    verdict.why = "FAIL_REGULAR_EXPRESSION '" + found->text + "' found";
  }
  bool success = !forced_failure && (exit_status == 0 || !rules.pass.empty());
  verdict.by_output = forced_failure;
  if (rules.will_fail) {
    success = !success;
    verdict.by_output = false;
    verdict.why = success ? std::string()
                          : "exited with status " + std::to_string(exit_status) +
                                (rules.pass.empty() ? "" : " and its output passed") +
                                ", and WILL_FAIL expects a failure";
  }
  verdict.what = success ? rules_verdict::said::pass : rules_verdict::said::fail;
  if (success) verdict.why.clear();
  return verdict;
}

}  // namespace tulve_tool
