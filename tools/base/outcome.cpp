#include "base/outcome.h"

#include <algorithm>

namespace tulve_tool {

std::string_view outcome_name(outcome which) {
  switch (which) {
    case outcome::passed:
      return "passed";
    case outcome::failed:
      return "failed";
    case outcome::crashed:
      return "crashed";
    case outcome::hung:
      return "hung";
    case outcome::deadlocked:
      return "deadlocked";
    case outcome::wrong_output:
      return "wrong output";
    case outcome::slow:
      return "slow";
    case outcome::skipped:
      return "skipped";
  }
  return "";
}

std::string outcome_id(outcome which) {
  std::string id(outcome_name(which));
  std::replace(id.begin(), id.end(), ' ', '_');
  return id;
}

}  // namespace tulve_tool
