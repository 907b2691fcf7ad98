#include "run/run_life.h"

namespace tulve_tool {
namespace {

// The table's short names; g++ 10 (Debian 11) has no `using enum`.
constexpr life running = life::running, crash_stacks = life::crash_stacks,
               taking_stacks = life::taking_stacks, killing = life::killing, ended = life::ended;
constexpr life_action none = life_action::none, take_stacks = life_action::take_stacks,
                      take_crash_stacks = life_action::take_crash_stacks, kill = life_action::kill,
                      kill_dumper = life_action::kill_dumper, kill_both = life_action::kill_both;
using R = kill_reason;

constexpr int state_count = 5;
constexpr int event_count = 8;
static_assert(static_cast<int>(life::ended) == state_count - 1 &&
                  static_cast<int>(life_event::ended) == event_count - 1,
              "a state or an event without its row or column");

// The state by event table, one row a state, one column an event, in the
// order of their declarations. An entry says the next state, what is done on
// the way, and what the process is ended for from then on.
constexpr life_step transitions[state_count][event_count] = {
    // running: timed out and deadlocked, then discarded, stacks done, stacks
    // late, crashed, overflowed (killed at once, as nothing of it is looked
    // into), ended
    {{taking_stacks, take_stacks, R::timed_out},
     {taking_stacks, take_stacks, R::deadlocked},
     {killing, kill, R::discarded},
     {running},
     {running},
     {crash_stacks, take_crash_stacks},
     {killing, kill, R::overflowed},
     {ended}},
    // crash_stacks: gdb done or late, the crashed process dies of its own
    // signal and the run, which may have other processes, is watched again;
    // a second crash waits with the first; ended on its own, gdb goes
    {{crash_stacks},
     {crash_stacks},
     {killing, kill_both, R::discarded},
     {running},
     {running, kill_dumper},
     {crash_stacks},
     {crash_stacks},
     {ended, kill_dumper}},
    // taking_stacks: gdb done, late, or no longer wanted, the kill follows;
    // a crash is let die at once; ended on its own, gdb goes and nothing is
    // carried on
    {{taking_stacks},
     {taking_stacks},
     {killing, kill_both, R::discarded},
     {killing, kill},
     {killing, kill_both},
     {taking_stacks},
     {taking_stacks},
     {ended, kill_dumper}},
    // killing: being killed already, a discard only changes what for
    {{killing},
     {killing},
     {killing, none, R::discarded},
     {killing},
     {killing},
     {killing},
     {killing},
     {ended}},
    // ended: final; nothing is sent to a pid that may be another's
    {{ended}, {ended}, {ended}, {ended}, {ended}, {ended}, {ended}, {ended}},
};

constexpr std::string_view state_names[state_count] = {"running", "crash_stacks", "taking_stacks", "killing",
                                                       "ended"};

}  // namespace

life_step next_step(life now, life_event event, bool takes_stacks) {
  const life_step step = transitions[static_cast<int>(now)][static_cast<int>(event)];
  // Without stacks to take, what would have started gdb kills at once, or
  // lets the crashed process die at once.
  if (step.action == take_stacks && !takes_stacks) return {killing, kill, step.reason};
  if (step.action == take_crash_stacks && !takes_stacks) return {now};
  return step;
}

std::string_view life_name(life state) { return state_names[static_cast<int>(state)]; }

}  // namespace tulve_tool
