/*
 * Turns an outcome into text by using its enum value as an index into one table of names, from
 * which the form for programs is made too.
 */
#include "base/outcome.h"

#include <algorithm>
#include <iterator>

namespace tulve_tool {

namespace {

// In the order of the enum.
constexpr std::string_view outcome_names[] = {"passed",     "failed",       "crashed", "hung",
                                              "deadlocked", "wrong output", "slow",    "skipped"};
static_assert(std::size(outcome_names) == outcome_count, "every outcome has its name for people");

}  // namespace

std::string_view outcome_name(outcome result) {
  const auto at = static_cast<size_t>(result);
  // A value outside the enum gives an empty name.
  return at < std::size(outcome_names) ? outcome_names[at] : "";
}

std::string outcome_id(outcome result) {
  std::string id(outcome_name(result));
  std::replace(id.begin(), id.end(), ' ', '_');
  return id;
}

}  // namespace tulve_tool
