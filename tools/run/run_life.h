// The life of a process the supervisor watches, a run or a check, as an
// explicit state: what it is doing now and what each event makes of it,
// every transition in one state-by-event table (run_life.cpp), so that no
// flag outlives the state it belonged to. The table's rows and columns are
// in the order of the two enums below.
#pragma once

#include <string_view>

namespace tulve_tool {

enum class life {
  running,  // started; its timeout (and, for a run, deadlocks) watched
  // A process of it took a fatal signal and waits in the crash catcher
  // while gdb shows the stacks; its timeout and deadlocks wait too. In any
  // other state a process that crashes is let die of its signal at once,
  // and leaving this one lets those waiting die.
  crash_stacks,
  taking_stacks,  // ended by us: gdb shows its stacks before the kill
  killing,        // SIGKILL sent to its group; waiting for it to be reaped
  ended,          // reaped
};

enum class life_event {
  timed_out,    // its timeout passed
  deadlocked,   // every thread waits on what nothing can wake
  discarded,    // not wanted any more: --until-failure, an interruption
  stacks_done,  // gdb ended, or could not be started
  stacks_late,  // gdb took too long
  crashed,      // a process of it took a fatal signal and asks for its stacks
  overflowed,   // it printed more than it may (a listing of tests)
  ended,        // the process was reaped
};

// What a process was killed for, as the one who reaps it is told.
enum class kill_reason {
  none,        // it ended on its own
  timed_out,   // a run that hung, or a check that took too long
  deadlocked,  // a run found deadlocked
  discarded,   // its outcome is not wanted
  overflowed,  // it printed more than it may
};

enum class life_action {
  none,
  take_stacks,        // start gdb on its group
  take_crash_stacks,  // the same, headed by the thread that crashed
  kill,               // SIGKILL its group
  kill_dumper,        // SIGKILL gdb's group
  kill_both,          // SIGKILL gdb's group, then its own
};

struct life_step {
  life next;
  life_action action = life_action::none;
  // The reason it is being ended for from now on; `none` leaves it as it was.
  kill_reason reason = kill_reason::none;
};

// `takes_stacks`: a run whose stacks gdb can show when we end it or when it
// crashes; a check, any process without gdb at hand, or a run whose stacks
// were taken at a crash already, is killed (or let die) at once.
life_step next_step(life now, life_event event, bool takes_stacks);

std::string_view life_name(life state);

}  // namespace tulve_tool
