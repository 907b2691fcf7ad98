#include "base/stop.h"

namespace tulve_tool {

std::string_view stop_cause_id(stop_cause cause) {
  switch (cause) {
    case stop_cause::runs:
      return "runs";
    case stop_cause::duration:
      return "duration";
    case stop_cause::failures:
      return "max_failures";
    case stop_cause::interrupted:
      return "interrupted";
    case stop_cause::error:
      return "error";
  }
  return "";
}

std::optional<stop_cause> stop_cause_named(std::string_view id) {
  for (const auto cause : {stop_cause::runs, stop_cause::duration, stop_cause::failures,
                           stop_cause::interrupted, stop_cause::error}) {
    if (stop_cause_id(cause) == id) return cause;
  }
  return std::nullopt;
}

}  // namespace tulve_tool
