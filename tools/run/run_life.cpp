#include "run/run_life.h"

namespace tulve_tool {

life_step next_step(life now, life_event event, bool takes_stacks) {
  using enum life;
  using enum life_action;
  const life_step stay{now};
  switch (now) {
    case running:
      switch (event) {
        case life_event::timed_out:
        case life_event::deadlocked: {
          const kill_reason reason =
              event == life_event::timed_out ? kill_reason::timed_out : kill_reason::deadlocked;
          return takes_stacks ? life_step{taking_stacks, take_stacks, reason}
                              : life_step{killing, kill, reason};
        }
        case life_event::discarded:
          return {killing, kill, kill_reason::discarded};
        case life_event::ended:
          return {ended};
        case life_event::stacks_done:
        case life_event::stacks_late:
          return stay;
      }
      break;
    case taking_stacks:
      switch (event) {
        case life_event::stacks_done:
          return {killing, kill};
        case life_event::stacks_late:
          return {killing, kill_both};
        case life_event::discarded:
          return {killing, kill_both, kill_reason::discarded};
        // It ended on its own while gdb looked: gdb is of no more use, and
        // what it ended by is its verdict.
        case life_event::ended:
          return {ended, kill_dumper};
        case life_event::timed_out:
        case life_event::deadlocked:
          return stay;
      }
      break;
    case killing:
      switch (event) {
        case life_event::discarded:
          return {killing, none, kill_reason::discarded};
        case life_event::ended:
          return {ended};
        case life_event::timed_out:
        case life_event::deadlocked:
        case life_event::stacks_done:
        case life_event::stacks_late:
          return stay;
      }
      break;
    case ended:
      return stay;
  }
  return stay;
}

std::string_view life_name(life which) {
  switch (which) {
    case life::running:
      return "running";
    case life::taking_stacks:
      return "taking_stacks";
    case life::killing:
      return "killing";
    case life::ended:
      return "ended";
  }
  return "";
}

}  // namespace tulve_tool
