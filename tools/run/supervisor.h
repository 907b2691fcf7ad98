// The supervisor of stress mode, passive in the manner of a subprocess set:
// it starts runs and checks (and, alone, the listings of tests), waits for the first of a child's end, a
// signal or a deadline, and hands back what ended: its pid, wait status, what we killed it for, its time and
// logs, and what only the living run could show (the thread that crashed, where its late output begins, what
// its threads waited on). What each run's life allows is in run_life; what a run amounts to is the caller's
// business: the supervisor knows nothing of records, series or progress.
//
// It is a single thread that sleeps in sigtimedwait. It polls nothing but
// the runs' state in /proc, for deadlocks, and only while a run is watched
// for them, and the size of a listing's output, which may hold only so
// much. A run's crash catcher asks it for help on the crash channel,
// whose arrivals raise SIGIO.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/message.h"
#include "run/crash_channel.h"
#include "run/deadlock.h"
#include "run/process_group.h"
#include "run/run_life.h"
#include "run/run_logs.h"
#include "run/schedule.h"
#include "run/spawn.h"
#include "run/stacks.h"
#include "run/wait_reading.h"

namespace tulve_tool {

// What to start, and how to watch it.
struct watched_start {
  process_request request;
  job run;        // the caller's name for it, handed back with it
  run_logs logs;  // moved in when it starts, handed back when it ends
  std::optional<steady::duration> timeout;
  std::optional<steady::duration> deadlock_after;  // runs only
  bool is_check = false;                           // never looked into: no deadlocks, no stacks
  // Preloaded with the crash catcher, which is given the channel.
  bool catches_crashes = false;
  // Its standard output carries the library's lines: the calls it makes in
  // the last part of its time are counted, to tell slow from stuck.
  bool counts_calls = false;
  // The most its standard output may hold (a listing's); past it, it is
  // killed as overflowed. Looked at every output_look_interval.
  std::optional<off_t> output_limit;
  // When it could not be started: the step that failed (spawn()).
  std::string failed_step;
};

// The last part of a run's time in which its calls are counted: a quarter
// of its timeout, at most 10 s.
steady::duration late_window(steady::duration timeout);

// A part of a run's standard output: from offset `from` to offset `until`,
// written in `seconds`.
struct output_part {
  off_t from = 0;
  off_t until = 0;
  double seconds = 0;
};

struct ended_watched {
  pid_t pid = 0;
  job run;
  bool is_check = false;
  int status = 0;  // as from waitpid
  kill_reason killed_for = kill_reason::none;
  blocked_waits blocked;  // when killed as deadlocked: what its threads waited in
  run_logs logs;
  // From start to end, time stopped and time a crash waited for its stacks
  // left out.
  double seconds = 0;
  bool crash_stacks = false;  // gdb took its stacks when it crashed
  pid_t crashed_thread = 0;   // then: the thread that took the signal
  // Why its stacks are missing or cut short, when they are; also written
  // in its .stacks.
  std::string stacks_missing;
  // Of a run found deadlocked: what its threads waited on, read while it
  // stood, for its wait-for graph.
  std::optional<wait_readings> waits;
  // Of a run ended at its timeout that counts calls: what it wrote in its
  // last seconds, whose calls tell slow from stuck.
  std::optional<output_part> late;
};

// What one collect brought.
struct supervisor_news {
  std::vector<ended_watched> ended;
  std::vector<std::string> warnings;  // for people, said once each
};

class supervisor {
 public:
  // Starts the guard at once: construct it before opening any descriptor
  // that the guard should not hold. `gdb` empty: no stacks are taken.
  supervisor(log_store& logs, std::string gdb);
  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;

  // From here on the supervisor's signals are taken only by wait.
  void take_signals() { signals_.emplace(); }

  // Opens the channel on which a run's crash catcher asks for its stacks,
  // before the signals are taken.
  failure listen_for_crashes();
  // NAME=NUMBER for the environment of a run with the catcher; empty
  // without a channel.
  std::string crash_channel_entry() const;

  // Starts the process; on success its logs are moved from `what`.
  // Returns the pid, or -1 with errno set and `what.failed_step` named.
  pid_t start(watched_start& what);

  // Runs and checks going (gdb aside).
  size_t watched() const { return entries_.size(); }
  // When the one of them that started first did (time stopped left out);
  // none when none is going.
  std::optional<steady::time_point> oldest_start() const;

  // Ends the runs and checks of one series (or, with -1, of every one);
  // they are handed back as discarded.
  void discard(int series);

  // Sleeps until the first of: a child's end, a signal, a deadline of ours
  // or `wake_by`. Returns the signal taken, or 0. The caller deals with it
  // (discard, suspend) before it collects.
  int wait(steady::time_point wake_by);
  // What has ended since, and what the deadlines that have passed and the
  // looks for deadlocks made of the rest.
  supervisor_news collect();

  // Stops every process we started, then ourselves as the stop signal would
  // have, and continues them once we are continued; the time stopped counts
  // towards no timeout and no run time.
  void suspend();

 private:
  struct entry {
    job run;
    run_logs logs;
    bool is_check = false;
    life state = life::running;
    kill_reason reason = kill_reason::none;
    steady::time_point started;
    std::optional<steady::time_point> deadline;      // while running
    std::optional<deadlock_watch> watch;             // while running
    std::optional<steady::duration> deadlock_after;  // to watch it again after a crash
    blocked_waits blocked;                           // once found deadlocked
    pid_t dumper = 0;                                // gdb, while taking stacks
    steady::time_point dumper_deadline;              // while taking stacks
    bool stacks_asked = false;                       // of gdb, which is asked once at most
    bool crash_stacks = false;                       // gdb was started on it at a crash
    // While its crash stacks are taken: since when, the crash that heads
    // them, and each process that crashed, stopped until it is let go.
    steady::time_point crash_began;
    crash_channel::request crash;
    std::vector<crash_channel::request> crashed;
    // The processes whose crash had its stacks taken, each once; where in
    // the stacks the latest crash's part starts, and the run's own crash's.
    std::set<pid_t> crashes_shown;
    off_t crash_part = 0;
    off_t own_crash_part = -1;
    pid_t own_crash_thread = 0;
    bool catches = false;             // with the catcher, which has a channel
    bool handled_by_program = false;  // the catcher stood aside for a signal
    std::string stacks_missing;
    // Of a deadlocked run: what its threads waited on, read before gdb
    // stopped them, and completed once gdb has shown their stacks.
    std::vector<thread_reading> waits;
    std::optional<wait_readings> waits_read;
    // While running with a timeout and counting calls: when its late part
    // begins; once it has, the size of its output then; at the deadline,
    // that part.
    std::optional<steady::time_point> late_from;
    off_t late_offset = -1;
    std::optional<output_part> late;
    std::optional<off_t> output_limit;
  };

  // A process stopped at its crash, let go: its signal is sent again to
  // the thread that took it, which dies of it once the process is
  // continued; that waits until it has stopped.
  struct stopped_crash {
    pid_t pid = 0;
    pid_t tid = 0;
    int signal = 0;
    steady::time_point given_up;
  };

  void apply(pid_t pid, entry& process, life_event event);
  void let_go(const crash_channel::request& crash);
  void continue_let_go();
  void take_stacks(pid_t pid, entry& process, const std::string& heading = "");
  void read_waits_alone(pid_t pid, entry& process);
  void take_crash_requests();
  void say_why_stacks_are_missing(entry& process, const std::string& why);
  void reap(supervisor_news& news);
  void mark_late_parts();
  void end_late_part(entry& process);
  void enforce_deadlines();
  void enforce_output_limits();
  void look_for_deadlocks(supervisor_news& news);
  steady::time_point next_wake(steady::time_point wake_by) const;

  log_store& logs_;
  std::string gdb_;
  run_guard guard_;
  std::optional<supervisor_signals> signals_;
  // After the signals, so that it is closed before SIGIO is unblocked.
  crash_channel crashes_;
  std::map<pid_t, entry> entries_;
  std::map<pid_t, pid_t> dumpers_;  // gdb's pid -> its run's pid, or 0 once that has ended
  std::vector<stopped_crash> let_go_;
  steady::time_point next_sample_;
  steady::time_point next_output_look_;
  bool warned_unreadable_ = false;
};

// Starts one process under a supervisor of its own, before any session
// (a listing of tests), and waits for its end, which it gives in `ended`.
// An interruption ends it, then us as the signal would have; a stop stops
// it with us. Fails, saying why, when it could not be started (with
// `what.failed_step` named).
failure run_watched(watched_start& what, ended_watched& ended);

}  // namespace tulve_tool
