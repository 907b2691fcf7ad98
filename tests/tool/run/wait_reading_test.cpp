// The built command against runs that deadlock in every way it can name:
// the top of each run's stacks must say who waits for what, held by whom,
// with the objects' names, both as this machine's gdb sees the run and as
// one without libc's debug symbols does, which is how most users have it.
#include "run/wait_reading.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tool_run.h"

using namespace tulve_test;

namespace {

// Local to this file, so only in the full symbol table.
long ledger[4];
pthread_mutex_t books = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t shelves[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                              PTHREAD_MUTEX_INITIALIZER};

TEST(SymbolNames, StaticDataOfTheProcessByItsSymbols) {
  tulve_tool::symbol_names names;
  const auto at = [](const void* address) { return reinterpret_cast<uint64_t>(address); };
  EXPECT_EQ(names(getpid(), at(&ledger[0])), "(anonymous namespace)::ledger");
  EXPECT_EQ(names(getpid(), at(&ledger[2])), "(anonymous namespace)::ledger+16");
  EXPECT_EQ(names(getpid(), at(&books)), "(anonymous namespace)::books");
  // An element of an array of mutexes by its index, not its offset.
  EXPECT_EQ(names(getpid(), at(&shelves[1]), sizeof(pthread_mutex_t)), "(anonymous namespace)::shelves[1]");
  EXPECT_EQ(names(getpid(), at(&shelves[0]), sizeof(pthread_mutex_t)), "(anonymous namespace)::shelves[0]");
  EXPECT_EQ(names(getpid(), at(&books), sizeof(pthread_mutex_t)), "(anonymous namespace)::books");
  EXPECT_EQ(names(getpid(), at(&ledger[2]), sizeof(pthread_mutex_t)), "(anonymous namespace)::ledger+16");
  const auto on_heap = std::make_unique<long>(0);
  EXPECT_EQ(names(getpid(), at(on_heap.get())), "");
  long on_stack = 0;
  EXPECT_EQ(names(getpid(), at(&on_stack)), "");
}

// The lines before the first empty one: the description, if any.
std::vector<std::string> description_of(const std::string& stacks) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(stacks)) {
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

const std::string address = R"(\(0x[0-9a-f]+\))";
const std::string no_signal = ", for a signal that no running thread can send";

std::string holds(const std::string& thread, const std::string& object) {
  return "  thread \\d+ \\(" + thread + "\\) waits for " + object + " " + address + ", held by thread \\d+";
}

// The function that takes the locks, or, where an optimised build inlined
// it, the one that called it.
const std::string lock_taker =
    R"(\(anonymous namespace\)::(hold_then_take|transfer|audit|reconcile|close_books))";

// Each mode's description, a pattern a line, in any order.
const std::map<std::string, std::vector<std::string>> expected = {
    {"inversion",
     {"deadlock between 2 threads:", holds("forward", "mutex second"), holds("backward", "mutex first"),
      R"(thread \d+ \(main\) waits for thread \d+ to end \(pthread_join\))"}},
    {"inversion-recursive",
     {"deadlock between 2 threads:", holds("forward", "mutex second"), holds("backward", "mutex first")}},
    {"inversion-errorcheck",
     {"deadlock between 2 threads:", holds("forward", "mutex second"), holds("backward", "mutex first")}},
    {"inversion-robust",
     {"deadlock between 2 threads:", holds("forward", "mutex second"), holds("backward", "mutex first")}},
    // The kernel refuses the priority-inheritance lock that would close the
    // cycle, and glibc parks that thread for good: which mutex it wanted
    // only libc's debug symbols tell.
    {"inversion-pi",
     {R"(.*thread \d+ \((forward|backward)\) waits for mutex (first|second) \(0x[0-9a-f]+\), held by thread \d+)",
      R"(.*thread \d+ \((forward|backward)\) waits for (mutex (first|second) \(0x[0-9a-f]+\), held by thread \d+|)"
      R"(ever: glibc parked it .*))"}},
    {"relock",
     {"deadlock of a thread with itself:",
      R"(  thread \d+ \(main\) waits for mutex 0x[0-9a-f]+, held by thread \d+)"}},
    {"ring",
     {"deadlock between 3 threads:", holds("take_next", "mutex fork_one"),
      holds("take_next", "mutex fork_two"), holds("take_next", "mutex fork_three")}},
    {"rwlock",
     {"deadlock between 2 threads:", holds("write_then_lock", "mutex first"),
      R"(  thread \d+ \(lock_then_take\) waits for rwlock table_lock \(0x[0-9a-f]+\), write-locked by thread \d+)"}},
    {"rwlock-reader",
     {"deadlock between 2 threads:", holds("write_then_lock", "mutex first"),
      R"(  thread \d+ \(lock_then_take\) waits for rwlock table_lock \(0x[0-9a-f]+\), write-locked by thread \d+)"}},
    {"join-ring",
     {"deadlock between 3 threads:", R"(  thread \d+ \(main\) waits for thread \d+ to end \(pthread_join\))",
      R"(  thread \d+ \(join_last\) waits for thread \d+ to end \(pthread_join\))",
      R"(  thread \d+ \(join_main\) waits for thread \d+ to end \(pthread_join\))"}},
    // The wait's mutex comes from the library's frame, which has its
    // arguments in a build with debug information.
    {"unsignalled",
     {R"(thread \d+ \(main\) waits on condition variable never_signalled \(0x[0-9a-f]+\)( with mutex first )"
      R"(\(0x[0-9a-f]+\))?)" +
      no_signal}},
    {"unposted", {R"(thread \d+ \(main\) waits on semaphore never_posted \(0x[0-9a-f]+\))" + no_signal}},
    {"short-barrier", {R"(thread \d+ \(main\) waits at barrier too_few \(0x[0-9a-f]+\))" + no_signal}},
    {"shared",
     {"deadlock between 2 threads:",
      R"(  thread \d+ \(main, process \d+\) waits for mutex 0x[0-9a-f]+, held by thread \d+)",
      R"(  thread \d+ \(main, process \d+\) waits for mutex 0x[0-9a-f]+, held by thread \d+)"}},
    {"child",
     {"deadlock between 2 threads:", holds(R"(forward, process \d+)", "mutex second"),
      holds(R"(backward, process \d+)", "mutex first"),
      R"(thread \d+ \(main, process \d+\) waits for process \d+ to end \(waitpid\))"}},
    {"two",
     {"deadlock between 2 threads:", holds(lock_taker, "mutex audit_lock"),
      holds(lock_taker, "mutex accounts_lock")}},
    {"three",
     {"deadlock between 3 threads:", holds(lock_taker, "mutex audit_lock"),
      holds(lock_taker, "mutex ledger_lock"), holds(lock_taker, "mutex accounts_lock")}},
};

// Every pattern matches a line of its own.
void expect_described(const std::string& mode, const std::string& stacks) {
  if (expected.count(mode) == 0) {
    ADD_FAILURE() << "a run that printed " << mode << " first, with the stacks\n" << stacks;
    return;
  }
  const std::vector<std::string> lines = description_of(stacks);
  std::vector<bool> used(lines.size(), false);
  for (const std::string& pattern : expected.at(mode)) {
    const std::regex line_form(pattern);
    bool found = false;
    for (size_t i = 0; i < lines.size() && !found; ++i) {
      if (!used[i] && std::regex_match(lines[i], line_form)) used[i] = found = true;
    }
    EXPECT_TRUE(found) << mode << ": no line like " << pattern << " in\n" << stacks;
  }
}

// Runs every mode once, side by side, and checks each run's stacks.
void expect_cycles_named(const std::string& host, const std::vector<std::string>& modes,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         const std::vector<std::string>& kinds = {}) {
  scratch_directory scratch;
  std::vector<std::string> args = {"--runs",    std::to_string(modes.size()),
                                   "--jobs",    std::to_string(modes.size()),
                                   "--timeout", "60",
                                   "--keep",    scratch / "logs",
                                   "--",        host,
                                   "sequence",  scratch.path()};
  args.insert(args.end(), modes.begin(), modes.end());
  const host_result result = run_tool(args, environment);
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(first_cell(result.out, "deadlocked"), std::to_string(modes.size())) << result.out;
  size_t seen = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(scratch / "logs", ignored)) {
    if (entry.path().extension() != ".out") continue;
    // The mode, the program's first line: the C++ runtime may call the
    // library before main (pthread_once, in Debian 13).
    std::string mode;
    for (const std::string& line : lines_of(read_file(entry.path()))) {
      if (!line.starts_with("Call to ")) {
        mode = line;
        break;
      }
    }
    std::filesystem::path stacks = entry.path();
    stacks.replace_extension(".stacks");
    expect_described(mode, read_file(stacks));
    ++seen;
  }
  EXPECT_EQ(seen, modes.size()) << result.out;
  // Each run's cycle is its kind, the same whatever the mutexes' type;
  // a kind's line starts so.
  for (const std::string& kind : kinds)
    EXPECT_NE(result.out.find("    deadlocked\n    " + kind), std::string::npos) << kind << "\n"
                                                                                 << result.out;
}

// A home whose gdb startup file hides libc's debug symbols from it.
class without_debug_symbols {
 public:
  without_debug_symbols() { std::ofstream(home_ / ".gdbinit") << "set debug-file-directory /nonexistent\n"; }
  std::vector<std::pair<std::string, std::string>> environment() const { return {{"HOME", home_.path()}}; }

 private:
  scratch_directory home_;
};

const std::vector<std::string> c_modes = {"inversion",
                                          "inversion-recursive",
                                          "inversion-errorcheck",
                                          "inversion-robust",
                                          "inversion-pi",
                                          "relock",
                                          "ring",
                                          "rwlock",
                                          "rwlock-reader",
                                          "join-ring",
                                          "unsignalled",
                                          "unposted",
                                          "short-barrier",
                                          "shared",
                                          "child"};
const std::vector<std::string> cxx_modes = {"two", "three"};

TEST(DeadlockCycles, AreNamedAtTheTopOfTheStacks) {
  if (!have_gdb()) GTEST_SKIP() << "the stacks, and the cycle with them, need gdb";
  expect_cycles_named(
      host_path("tool_deadlock"), c_modes, {},
      {"deadlock between 2 threads over mutex first and mutex second: take_both and take_both",
       "deadlock between 3 threads over mutex fork_one, mutex fork_three and mutex fork_two: take_next, "
       "take_next "
       "and take_next",
       "deadlock between 2 threads over mutex first and rwlock table_lock: lock_then_take and "
       "write_then_lock",
       "deadlock between 3 threads over pthread_join, pthread_join and pthread_join: join_last, join_main "
       "and "
       "join_ring",
       // The wait's mutex only where the library's frame shows it.
       "wait_for_nothing waits on condition variable never_signalled"});
  expect_cycles_named(host_path("tool_deadlock_cxx"), cxx_modes, {});
}

TEST(DeadlockCycles, AreNamedWithoutLibcsDebugSymbols) {
  if (!have_gdb()) GTEST_SKIP() << "the stacks, and the cycle with them, need gdb";
  const without_debug_symbols home;
  expect_cycles_named(host_path("tool_deadlock"), c_modes, home.environment());
  expect_cycles_named(host_path("tool_deadlock_cxx"), cxx_modes, home.environment());
}

}  // namespace
