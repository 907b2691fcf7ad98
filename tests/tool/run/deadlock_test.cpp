// Deadlocked runs: the reading of /proc's files and the judgement, from
// tables; then the built command against runs that stop for good and runs
// that only look stopped for a while (each longer than the grace period, so
// that a wrong verdict would have been given).
#include "run/deadlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tool_run.h"

using namespace tulve_test;
using tulve_tool::group_state;
using tulve_tool::wait_kind;

namespace {

// A line holds the call's number, six arguments, the stack pointer and the program counter; the
// call numbers are those of x86-64. Whatever is not clearly a wait without end has to come out as
// other, including cut or malformed lines, because a wrong futex_forever could condemn a run that
// is still alive.
TEST(SyscallLine, OnlyWaitsWithoutTimeoutBlockForGood) {
  // The futex operation has to be compared without its flags: 0x189 is 0x100 (realtime clock) +
  // 0x80 (private) + 9, the bitset wait. A null fourth argument is not enough by itself, since
  // FUTEX_WAKE has one too. For wait4 the options are the third argument and for waitid the
  // fourth, where 0x5 is WEXITED (4) with WNOHANG (1). A poll without timeout stays other, because
  // its descriptors can be served from outside.
  const std::pair<const char*, wait_kind> table[] = {
      {"running\n", wait_kind::other},
      {"-1 0x7ffd4c1b2a40 0x7f1c2d3e4f50\n", wait_kind::other},
      // FUTEX_WAIT | FUTEX_PRIVATE_FLAG, no timeout, then with one.
      {"202 0x55a1d72bd2e0 0x80 0x2 0x0 0x0 0x0 0x7ffd4c1b2a40 0x7f1c2d3e4f50\n", wait_kind::futex_forever},
      {"202 0x55a1d72bd2e0 0x80 0x2 0x7ffd4c1b2a10 0x0 0x0 0x7ffd4c1b2a40 0x7f1c2d3e4f50", wait_kind::other},
      // FUTEX_WAIT_BITSET with the private and realtime-clock flags.
      {"202 0x7f94631e6990 0x189 0x72cb 0x0 0x0 0xffffffff 0x7f 0x7f", wait_kind::futex_forever},
      {"202 0x7f94631e6990 0x189 0x72cb 0x7ffd0 0x0 0xffffffff 0x7f 0x7f", wait_kind::other},
      {"202 0x1000 0x6 0x0 0x0 0x0 0x0 0x7f 0x7f", wait_kind::futex_forever},   // FUTEX_LOCK_PI
      {"202 0x1000 0x8d 0x0 0x0 0x0 0x0 0x7f 0x7f", wait_kind::futex_forever},  // FUTEX_LOCK_PI2, private
      {"202 0x1000 0x8d 0x0 0x7ffd0 0x0 0x0 0x7f 0x7f", wait_kind::other},
      {"202 0x1000 0xb 0x0 0x0 0x2000 0x0 0x7f 0x7f", wait_kind::futex_forever},  // FUTEX_WAIT_REQUEUE_PI
      {"202 0x1000 0x81 0x1 0x0 0x0 0x0 0x7f 0x7f", wait_kind::other},            // FUTEX_WAKE
      {"202 0x1000 0x85 0x1 0x1 0x2000 0x0 0x7f 0x7f", wait_kind::other},         // FUTEX_WAKE_OP
      {"202 0x1000 0x7 0x0 0x0 0x0 0x0 0x7f 0x7f", wait_kind::other},             // FUTEX_UNLOCK_PI
      // futex_waitv: the timeout is the fourth argument.
      {"449 0x7ffd0 0x2 0x0 0x0 0x1 0x0 0x7f 0x7f", wait_kind::futex_forever},
      {"449 0x7ffd0 0x2 0x0 0x7ffe0 0x1 0x0 0x7f 0x7f", wait_kind::other},
      // wait4 and waitid, without and with WNOHANG.
      {"61 0xffffffffffffffff 0x7ffd0 0x0 0x0 0x0 0x0 0x7f 0x7f", wait_kind::children},
      {"61 0xffffffffffffffff 0x7ffd0 0x1 0x0 0x0 0x0 0x7f 0x7f", wait_kind::other},
      {"247 0x0 0x0 0x7ffd0 0x4 0x0 0x0 0x7f 0x7f", wait_kind::children},
      {"247 0x0 0x0 0x7ffd0 0x5 0x0 0x0 0x7f 0x7f", wait_kind::other},
      // nanosleep, read, poll, restart_syscall (an interrupted timed wait).
      {"35 0x7ffd0 0x7ffd0 0x0 0x0 0x0 0x0 0x7f 0x7f", wait_kind::other},
      {"0 0x3 0x7ffd0 0x1 0x0 0x0 0x0 0x7f 0x7f", wait_kind::other},
      {"7 0x7ffd0 0x1 0xffffffff 0x0 0x0 0x0 0x7f 0x7f", wait_kind::other},
      {"219 0x0 0x0 0x0 0x0 0x0 0x0 0x7f 0x7f", wait_kind::other},
      {"", wait_kind::other},
      {"202 0x1000 0x80", wait_kind::other},
      {"202 0x1000 0x80 0x2 zero 0x0 0x0 0x7f 0x7f", wait_kind::other},
  };
  for (const auto& [line, expected] : table) {
    EXPECT_EQ(tulve_tool::parse_syscall_line(line), expected) << line;
  }
}

// A command name may itself hold spaces and parentheses, as "a (b) c" does here, so the fields can
// only be counted from the last closing parenthesis.
TEST(StatLine, FieldsAfterTheLastParenthesis) {
  const auto stat = tulve_tool::parse_stat_line(
      "4321 (a (b) c) S 17 4300 4300 0 -1 4194560 120 0 0 0 17 5 0 0 20 0 3 0 9876 1 2 3\n");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->parent, 17);
  EXPECT_EQ(stat->group, 4300);
  // User and system time are added up: 17 + 5 = 22 ticks.
  EXPECT_EQ(stat->cpu_ticks, 22);
  EXPECT_EQ(stat->threads, 3);
  // The second text has no parentheses to count from and the third ends too early. The one with
  // "Sleeping" has all its fields, but its state is longer than one letter. The last stops just
  // before the thread count, the last field that is needed.
  for (const char* bad : {"", "4321 no parenthesis S 1 1", "4321 (x) S 17 4300 4300 0 -1 4194560 120 0",
                          "4321 (x) Sleeping 17 4300 4300 0 -1 4194560 120 0 0 0 17 5 0 0 20 0 3",
                          "4321 (x) S 17 4300 4300 0 -1 4194560 120 0 0 0 17 5 0 0 20 0"}) {
    EXPECT_FALSE(tulve_tool::parse_stat_line(bad)) << bad;
  }
}

// The masks all differ, so a value taken from a neighbouring line would show up in the test.
const char* const status_text =
    "Name:\ttool_deadlock\nState:\tS (sleeping)\nSigQ:\t0/96344\n"
    "SigPnd:\t0000000000000100\nShdPnd:\t0000000000002000\nSigBlk:\t0000000000010000\n"
    "SigIgn:\t0000000000000004\nSigCgt:\t0000000043817efb\nCpus_allowed:\tffff\n"
    "voluntary_ctxt_switches:\t85\nnonvoluntary_ctxt_switches:\t9\n";

TEST(StatusText, SignalMasksAndSwitches) {
  const auto status = tulve_tool::parse_status_text(status_text);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pending, 0x100u);
  EXPECT_EQ(status->shared_pending, 0x2000u);
  EXPECT_EQ(status->blocked, 0x10000u);
  EXPECT_EQ(status->caught, 0x43817efbu);
  // Voluntary and involuntary switches are summed: 85 + 9 = 94. Either kind shows that the thread
  // has run.
  EXPECT_EQ(status->switches, 94);
  // A field missing or malformed is no reading at all.
  std::string without_blocked = status_text;
  // Erasing from SigBlk up to SigIgn takes out the whole line, its newline included, and leaves
  // the other fields intact.
  without_blocked.erase(without_blocked.find("SigBlk"),
                        without_blocked.find("SigIgn") - without_blocked.find("SigBlk"));
  EXPECT_FALSE(tulve_tool::parse_status_text(without_blocked));
  std::string malformed = status_text;
  // The 16 is the length of the mask's hexadecimal digits. A caught mask quietly read as zero
  // would claim that no handler can run, which is why a bad field has to void the reading.
  malformed.replace(malformed.find("0000000043817efb"), 16, "xyz");
  EXPECT_FALSE(tulve_tool::parse_status_text(malformed));
}

// In the kernel's masks signal 1 is bit 0, so SIGALRM (14) gives 0x2000. The number has to be at
// least 1, or the shift count would be negative.
constexpr uint64_t bit(int signal_number) { return uint64_t{1} << (signal_number - 1); }

// Each row changes one process whose two threads both sleep in endless futex waits, which by
// itself counts as blocked. Active means that a thread runs or may go on by itself; undecided
// means that something the look cannot rule out, such as a timer, a signal or an outside child,
// may still wake it.
TEST(JudgeProcess, BlockedOnlyWhenNothingInsideCanWakeIt) {
  struct row {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; their auto
    // parameter takes its type from this signature.
    void (*change)(tulve_tool::process_look&);
    group_state expected;
  };
  const row table[] = {
      {"futex waits", [](auto&) {}, group_state::blocked},
      {"a thread runs", [](auto& p) { p.threads[1].stat.state = 'R'; }, group_state::active},
      {"a thread in another call", [](auto& p) { p.threads[1].wait = wait_kind::other; },
       group_state::active},
      {"a thread in disk sleep", [](auto& p) { p.threads[1].stat.state = 'D'; }, group_state::active},
      {"a thread stopped", [](auto& p) { p.threads[1].stat.state = 'T'; }, group_state::undecided},
      {"a thread traced", [](auto& p) { p.threads[0].stat.state = 't'; }, group_state::undecided},
      {"a zombie thread",
       [](auto& p) {
         // A zombie thread has exited and can wake nobody, so its wait must be ignored. Setting it
         // to other proves that, since the same wait in a living thread makes the process active.
         p.threads[1].stat.state = 'Z';
         p.threads[1].wait = wait_kind::other;
       },
       group_state::blocked},
      {"a POSIX timer", [](auto& p) { p.has_timers = true; }, group_state::undecided},
      {"SIGALRM caught", [](auto& p) { p.threads[0].status.caught = bit(SIGALRM); }, group_state::undecided},
      {"SIGIO caught", [](auto& p) { p.threads[1].status.caught = bit(SIGIO); }, group_state::undecided},
      {"SIGALRM caught but blocked",
       [](auto& p) {
         // Both masks are set in both threads. One thread with SIGALRM unblocked would be enough
         // to run the handler, and the verdict would then be undecided, as in the SIGALRM row
         // before.
         for (auto& thread : p.threads) thread.status.caught = thread.status.blocked = bit(SIGALRM);
       },
       group_state::blocked},
      {"SIGUSR1 caught", [](auto& p) { p.threads[0].status.caught = bit(SIGUSR1); }, group_state::blocked},
      {"a signal pending", [](auto& p) { p.threads[1].status.pending = bit(SIGUSR1); },
       group_state::undecided},
      {"a signal pending but blocked",
       [](auto& p) { p.threads[1].status.pending = p.threads[1].status.blocked = bit(SIGUSR1); },
       group_state::blocked},
      {"a signal pending to the process", [](auto& p) { p.threads[0].status.shared_pending = bit(SIGTERM); },
       group_state::undecided},
      {"waiting for children in the group",
       [](auto& p) {
         // A wait for children counts as blocked only when there is a child in the group, because
         // that child is looked at too. Without one the wait is not taken as lasting, so the next
         // row expects active.
         p.threads[0].wait = wait_kind::children;
         p.has_children = true;
       },
       group_state::blocked},
      {"waiting with no child", [](auto& p) { p.threads[0].wait = wait_kind::children; },
       group_state::active},
      {"a child outside the group",
       [](auto& p) {
         // Both threads still wait on futexes here, but a child outside the group is not examined
         // and might yet wake them, so no verdict is given.
         p.has_children = true;
         p.has_outside_children = true;
       },
       group_state::undecided},
  };
  for (const auto& each : table) {
    // The process is built anew for each row, so the changes do not add up. Thread 100 has the
    // process's own id and is therefore its leader.
    tulve_tool::process_look process;
    process.pid = 100;
    for (const pid_t tid : {100, 101}) {
      tulve_tool::thread_look thread;
      thread.tid = tid;
      thread.stat.state = 'S';
      thread.wait = wait_kind::futex_forever;
      process.threads.push_back(thread);
    }
    each.change(process);
    EXPECT_EQ(tulve_tool::judge_process(process), each.expected) << each.what;
  }
}

// A verdict needs the same blocked group, unchanged, from the first look to
// one a grace period later; any other look starts the wait anew.
TEST(DeadlockWatch, GraceCountsFromTheFirstOfUnchangedBlockedLooks) {
  using namespace std::chrono_literals;
  // The marks tell whether anything ran between two looks. The second set differs from the first
  // in a single switch count, which has to be enough to start the grace period again.
  const tulve_tool::activity quiet{{100, 3, 40}, {101, 0, 7}};
  tulve_tool::activity ran = quiet;
  ran[1].switches = 8;
  struct look {
    int at_ms;
    group_state state;
    const tulve_tool::activity* marks;
    bool verdict;
  };
  // With a grace of 1000 ms the verdict falls exactly when it is complete, not after. In the
  // second sequence the marks change at 600, so 1500 is only 900 ms in and 1600 is the first that
  // counts. The third starts again at 1000 after an active look and the fourth at 1200 after an
  // undecided one, although the marks never changed there.
  const std::vector<std::vector<look>> sequences = {
      {{0, group_state::blocked, &quiet, false},
       {500, group_state::blocked, &quiet, false},
       {1000, group_state::blocked, &quiet, true}},
      {{0, group_state::blocked, &quiet, false},
       {600, group_state::blocked, &ran, false},
       {1500, group_state::blocked, &ran, false},
       {1600, group_state::blocked, &ran, true}},
      {{0, group_state::blocked, &quiet, false},
       {500, group_state::active, &quiet, false},
       {1000, group_state::blocked, &quiet, false},
       {1900, group_state::blocked, &quiet, false},
       {2000, group_state::blocked, &quiet, true}},
      {{0, group_state::blocked, &quiet, false},
       {900, group_state::undecided, &quiet, false},
       {1200, group_state::blocked, &quiet, false},
       {2200, group_state::blocked, &quiet, true}},
  };
  for (size_t i = 0; i < sequences.size(); ++i) {
    // A watch remembers earlier looks, so each sequence needs its own.
    tulve_tool::deadlock_watch watch(1s);
    // The watch takes the time from its caller, so the test can pass invented moments counted from
    // the clock's epoch and need not sleep.
    const tulve_tool::deadlock_watch::clock::time_point start{};
    for (const auto& each : sequences[i]) {
      tulve_tool::group_look seen;
      seen.state = each.state;
      seen.marks = *each.marks;
      EXPECT_EQ(watch.observe(start + std::chrono::milliseconds(each.at_ms), seen), each.verdict)
          << "sequence " << i << " at " << each.at_ms << " ms";
    }
  }
}

// worth_full_look compares the leader's CPU time with that of the call before and is true only
// when the two are equal. This saves reading the whole group while the leader is plainly busy.
TEST(DeadlockWatch, FullLookOnlyWhileTheLeaderUsesNoTime) {
  using namespace std::chrono_literals;
  tulve_tool::deadlock_watch watch(1s);
  EXPECT_FALSE(watch.worth_full_look(7));  // nothing to compare with yet
  EXPECT_TRUE(watch.worth_full_look(7));
  // The marks stay empty in each look and so always agree. Only the change of CPU time below can
  // restart the grace period.
  tulve_tool::group_look blocked;
  blocked.state = group_state::blocked;
  const tulve_tool::deadlock_watch::clock::time_point start{};
  EXPECT_FALSE(watch.observe(start, blocked));
  // Time used in between: the grace starts again.
  EXPECT_FALSE(watch.worth_full_look(8));
  EXPECT_TRUE(watch.worth_full_look(8));
  // Without the change from 7 to 8 this look would complete the second begun at start. As it is,
  // it counts as the first blocked look, and the verdict comes one second later.
  EXPECT_FALSE(watch.observe(start + 1s, blocked));
  EXPECT_TRUE(watch.observe(start + 2s, blocked));
}

std::string deadlock_host() { return host_path("tool_deadlock"); }

// The check for emptiness matters because front() of an empty vector is undefined.
std::string first_line(const std::string& path) {
  const auto lines = lines_of(read_file(path));
  return lines.empty() ? std::string() : lines.front();
}

// Each run's mode, from the first line it printed, by its log's stem.
std::map<std::string, std::string> modes_of_kept_runs(const std::string& logs) {
  std::map<std::string, std::string> modes;
  std::error_code ignored;
  // With the error code a directory that is not there gives an end iterator instead of an
  // exception, so the map is simply empty.
  for (const auto& entry : std::filesystem::directory_iterator(logs, ignored)) {
    // A run's files share their stem, so run-0001.out gives the key run-0001, from which the names
    // of its .err and .stacks files can be built.
    if (entry.path().extension() == ".out") modes[entry.path().stem()] = first_line(entry.path());
  }
  return modes;
}

// Five runs are given five modes. Which run had which mode is read back from the kept logs, so the
// checks do not depend on the order in which parallel runs start or end.
TEST(DeadlockedRuns, AreFoundLongBeforeTheTimeoutWithTheirStacks) {
  scratch_directory scratch;
  // The function each mode's stuck threads are in.
  const std::map<std::string, std::string> stuck_in = {{"inversion", "take_both"},
                                                       {"relock", "relock"},
                                                       {"unsignalled", "wait_for_nothing"},
                                                       {"child", "take_both"},
                                                       {"child-main-exited", "take_both"}};
  // The timeout of 60 seconds is far longer than detection should need, so a deadlock that was
  // missed would be counted as hung and not as deadlocked.
  const host_result result = run_tool({"--runs", "5", "--jobs", "5", "--timeout", "60", "--keep",
                                       scratch / "logs", "--", deadlock_host(), "sequence", scratch.path(),
                                       "inversion", "relock", "unsignalled", "child", "child-main-exited"});
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(first_cell(result.out, "deadlocked"), "5") << result.out;
  EXPECT_EQ(first_cell(result.out, "hung"), "0") << result.out;
  EXPECT_EQ(first_cell(result.out, "failure rate"), "100.0%") << result.out;
  const auto modes = modes_of_kept_runs(scratch / "logs");
  // Without this check the loop below would pass for any run whose log is absent, since it visits
  // only the logs it finds.
  ASSERT_EQ(modes.size(), 5u) << result.out;
  for (const auto& [stem, mode] : modes) {
    // An unknown mode has to stop the test here, because at() further down would throw for it.
    ASSERT_EQ(stuck_in.count(mode), 1u) << stem << ": " << mode;
    // The reason names the waits seen: the parent's for its child apart.
    const bool forked = mode.starts_with("child");
    const std::string reason =
        forked ? "a thread waited in waitpid for a child, and every other thread of its 2 "
                 "processes on a futex that nothing could wake"
               : "every thread waited on a futex that nothing could wake";
    // The summary line puts both kept files and the full reason side by side, so searching for
    // them joined proves that the reason belongs to this very run.
    EXPECT_NE(result.out.find(stem + ".err  " + stem + ".stacks  (deadlocked: " + reason + ")"),
              std::string::npos)
        << mode << "\n"
        << result.out;
    // The reason comes without gdb and has been checked by now; what follows needs the thread
    // stacks that gdb prints.
    if (!have_gdb()) continue;
    const std::string stacks = read_file(scratch / ("logs/" + stem + ".stacks"));
    EXPECT_NE(stacks.find(stuck_in.at(mode)), std::string::npos) << mode << "\n" << stacks;
    // Each process's part under its pid and command, the leader's first,
    // when there are several.
    const std::regex heading("^--- process [0-9]+: .*tool_deadlock.* ---$");
    std::vector<std::string> headings;
    for (const auto& line : lines_of(stacks)) {
      if (std::regex_match(line, heading)) headings.push_back(line);
    }
    // A run that forked shows two headings, parent and child. A single process gets none, as there
    // is nothing to tell apart.
    EXPECT_EQ(headings.size(), forked ? 2u : 0u) << mode << "\n" << stacks;
    // The leader's heading before gdb's first thread (the wait-for graph
    // may come first).
    if (forked) EXPECT_LT(stacks.find("--- process "), stacks.find("\nThread ")) << stacks;
  }
  // The notice has to appear once for the whole command, not once for each of the five runs.
  if (!have_gdb()) {
    EXPECT_EQ(count_line(result.out, "no thread stacks: gdb not found"), 1) << result.out;
  }
}

// The cycle is read from /proc and the run's memory, not from gdb: without
// gdb it is still the run's kind, and written where the stacks would be.
TEST(DeadlockedRuns, WithoutGdbTheCycleIsStillTheirKind) {
  scratch_directory scratch;
  // A PATH that leads nowhere hides gdb from the command, even on a machine that has it.
  const host_result result =
      run_tool({"--runs", "2", "--timeout", "60", "--keep", scratch / "logs", deadlock_host(), "inversion"},
               {{"PATH", "/nonexistent"}, {"LD_PRELOAD", stub_path("tool_rand_short")}});
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(first_cell(result.out, "deadlocked"), "2") << result.out;
  // The interval agrees with Wilson's for 2 of 2 runs: its lower end is 2 / (2 + 1.96 * 1.96),
  // about 34.2%. The text stops after "[kind " because the identifier that follows is not fixed by
  // this test.
  EXPECT_NE(result.out.find("  2 runs, 100.0% (95% CI 34.2%-100.0%), first run-0001 [kind "),
            std::string::npos)
      << result.out;
  // Both runs have to fall under one kind, whichever thread was seen first, so the mutexes and the
  // threads are named in a fixed order here.
  EXPECT_NE(
      result.out.find("    deadlocked\n    deadlock between 2 threads over mutex first and mutex second: "
                      "thread backward and thread forward\n"),
      std::string::npos)
      << result.out;
  const std::string stacks = read_file(scratch / "logs/run-0001.stacks");
  // In the stacks file the thread ids differ from run to run and either thread may be listed
  // first, so the pattern allows both names.
  EXPECT_TRUE(std::regex_search(
      stacks,
      std::regex(R"(^deadlock between 2 threads:\n  thread \d+ \((forward|backward)\) waits for mutex )")))
      << stacks;
}

// This is the opposite check to the deadlock tests: each mode waits longer than the grace period
// and then ends by itself, so one false verdict would make its run fail.
TEST(DeadlockedRuns, ThatOnlyWaitAWhilePass) {
  scratch_directory scratch;
  const std::vector<std::string> modes = {"sleep",      "cond-timed",   "sem-timed",   "pipe",
                                          "alarm",      "itimer",       "posix-timer", "thread-timer",
                                          "busy-child", "outside-child"};
  // Runs and jobs are both taken from the list's length, so a mode added there gets its own run
  // and all of them wait at the same time.
  std::vector<std::string> args = {"--runs",    std::to_string(modes.size()),
                                   "--jobs",    std::to_string(modes.size()),
                                   "--timeout", "60",
                                   "--keep",    scratch / "logs",
                                   "--",        deadlock_host(),
                                   "sequence",  scratch.path()};
  args.insert(args.end(), modes.begin(), modes.end());
  const host_result result = run_tool(args);
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(first_cell(result.out, "passed"), std::to_string(modes.size())) << result.out;
  // A run that passed leaves no log behind, so whatever is found here belongs to a failed run and
  // names the mode that went wrong.
  for (const auto& [stem, mode] : modes_of_kept_runs(scratch / "logs"))
    ADD_FAILURE() << mode << " did not pass";
}

// Zero for --deadlock-after turns detection off. The same inversion that is otherwise reported as
// deadlocked then stays until the timeout and is counted as hung. The timeout is short because
// this run is sure to use all of it.
TEST(DeadlockedRuns, AreLeftToTheTimeoutWhenDetectionIsOff) {
  scratch_directory scratch;
  const host_result result =
      run_tool({"--runs", "1", "--timeout", "2", "--deadlock-after", "0", deadlock_host(), "inversion"},
               {{"TMPDIR", scratch.path()}});
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(first_cell(result.out, "hung"), "1") << result.out;
  EXPECT_EQ(first_cell(result.out, "deadlocked"), "0") << result.out;
}

// A process that made itself non-dumpable can be looked into by root only;
// anyone else is told once and left to the timeout.
TEST(DeadlockedRuns, WhereProcCannotBeReadTheTimeoutDecides) {
  // Only root can switch to another user for the second half, and only root can read the process
  // in the first half.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the command both as root and as nobody";
  const std::vector<std::string> args = {"--runs", "2", "--timeout", "3", deadlock_host(), "undumpable"};
  // The kept logs of both users go here.
  scratch_directory scratch;
  // The second command runs under another user id and has to create its logs in this directory,
  // which belongs to root.
  std::filesystem::permissions(scratch.path(), std::filesystem::perms::all);
  const host_result as_root = run_tool(args, {{"TMPDIR", scratch.path()}});
  // As root the same arguments must find both deadlocks without a warning. This shows that the
  // later difference comes from the user and not from the mode.
  EXPECT_EQ(first_cell(as_root.out, "deadlocked"), "2") << describe(as_root);
  EXPECT_EQ(as_root.err.find("cannot look into a run"), std::string::npos) << as_root.err;

  std::string setpriv;
  for (const char* place : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (access(place, X_OK) == 0) setpriv = place;
  }
  if (setpriv.empty()) {
    // On a CI machine a missing setpriv fails the test, so that it cannot drop out unnoticed;
    // elsewhere it is skipped. FAIL and GTEST_SKIP both return from the test, so setpriv is not
    // empty further on.
    const char* ci = getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "package util-linux (setpriv) is missing";
    GTEST_SKIP() << "setpriv (util-linux) not found";
  }
  // A build tree under a private home cannot be reached by nobody.
  host_run reach;
  // The three paths after the script become $0, $1 and $2 for sh, so they need no quoting inside
  // the script. The two programs have to be executable and the library readable for the same user
  // and groups that the real run gets.
  reach.argv = {setpriv,
                "--reuid=65534",
                "--regid=65534",
                "--clear-groups",
                "/bin/sh",
                "-c",
                "test -x \"$0\" && test -x \"$1\" && test -r \"$2\"",
                tool_path(),
                deadlock_host(),
                library_path()};
  if (run_host(reach).exit_status != 0) GTEST_SKIP() << "nobody cannot reach the build tree";
  host_run as_nobody;
  // The arguments are the ones root used, so only the user differs. Clearing the supplementary
  // groups keeps root's groups from granting access.
  as_nobody.argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", tool_path()};
  as_nobody.argv.insert(as_nobody.argv.end(), args.begin(), args.end());
  as_nobody.environment = {{"TMPDIR", scratch.path()}};
  const host_result result = run_host(as_nobody);
  EXPECT_EQ(first_cell(result.out, "hung"), "2") << describe(result);
  EXPECT_EQ(first_cell(result.out, "deadlocked"), "0") << describe(result);
  size_t warnings = 0;
  for (const auto& line : lines_of(result.err)) {
    // The comparison adds 1 for a line with both the beginning and the ending of the warning. The
    // part between them, a path below /proc, holds a process id and is left open.
    warnings += line.find("warning: cannot look into a run (/proc/") != std::string::npos &&
                line.ends_with("); a run that deadlocks is found only by the timeout");
  }
  // Two runs could not be looked into, yet the warning is given once for the whole command.
  EXPECT_EQ(warnings, 1u) << result.err;
}

}  // namespace
