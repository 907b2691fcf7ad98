// Runs that crash: every thread's stack at the crash point, taken while the
// run waits in its catcher, the run still dying of its own signal, no core
// left behind, and each kind of crash grouped by its own signature.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>

#include "run/stacks.h"
#include "tool_run.h"

namespace {

using namespace tulve_test;

std::string crash_host() { return host_path("tool_crash"); }

// The first thread's block of a .stacks file, its heading line with it.
std::string first_thread(const std::string& stacks) {
  const size_t start = stacks.find("\nThread ");
  if (start == std::string::npos) return {};
  const size_t end = stacks.find("\n\n", start + 1);
  return stacks.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST(CrashStacks, EachKindOfCrashGivesStacksAtTheCrashPoint) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const struct {
    const char* mode;
    const char* signal;
    const char* function;
    const char* message;
  } cases[] = {
      {"assert", "SIGABRT", "check_balance",
       "Assertion `balance > 1000 && \"balance went negative\"' failed."},
      {"segv", "SIGSEGV", "corrupt_table", nullptr},
      {"terminate", "SIGABRT", "reject_request",
       "terminate called after throwing an instance of 'std::runtime_error' what():  request N rejected"},
      {"abort", "SIGABRT", "give_up", nullptr},
  };
  for (const auto& each : cases) {
    scratch_directory scratch;
    const host_result result = run_tool(
        {"--runs", "2", "--jobs", "2", "--keep", scratch / "logs", crash_host(), each.mode}, zero_delays());
    EXPECT_EQ(result.exit_status, 1) << describe(result);
    EXPECT_EQ(first_cell(result.out, "crashed"), "2") << result.out;
    // Killed by its own signal, as without the catcher.
    EXPECT_NE(result.out.find(std::string("run-0001.stacks  (crashed: killed by signal ")), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(std::string("(") + each.signal + ")"), std::string::npos) << result.out;
    const std::string stacks = read_file(scratch / "logs/run-0001.stacks");
    EXPECT_EQ(stacks.rfind("crashed: thread ", 0), 0u) << stacks;
    // First the thread that crashed, from the frame that took the signal
    // down to the function that crashed; none of the catcher's frames.
    const std::string first = first_thread(stacks);
    EXPECT_NE(first.find(each.function), std::string::npos) << stacks;
    EXPECT_EQ(stacks.find("<signal handler called>"), std::string::npos) << stacks;
    EXPECT_EQ(stacks.find("on_fatal_signal"), std::string::npos) << stacks;
    // One kind, its signature in the summary.
    EXPECT_EQ(count_line(result.out, "failures by kind, most frequent first:"), 1) << result.out;
    EXPECT_NE(result.out.find(std::string("    crashed: ") + each.signal + "\n"), std::string::npos)
        << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(std::string("    in [^\\n]*") + each.function +
                                                         ", called from [^\\n]*worker")))
        << result.out;
    if (each.message != nullptr) EXPECT_NE(result.out.find(each.message), std::string::npos) << result.out;
  }
}

// The heading and the first block name the same thread, the one that
// took the signal: among 200 sleeping threads, and when two threads crash
// at once.
TEST(CrashStacks, TheThreadThatCrashedComesFirst) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const char* mode : {"crowd", "two-at-once"}) {
    scratch_directory scratch;
    const host_result result = run_tool(
        {"--runs", "2", "--jobs", "2", "--keep", scratch / "logs", crash_host(), mode}, zero_delays());
    EXPECT_EQ(first_cell(result.out, "crashed"), "2") << mode << result.out;
    for (const char* name : {"logs/run-0001.stacks", "logs/run-0002.stacks"}) {
      const std::string stacks = read_file(scratch / name);
      std::smatch heading;
      ASSERT_TRUE(std::regex_search(stacks, heading, std::regex("^crashed: thread ([0-9]+) of process")))
          << mode << stacks.substr(0, 2000);
      const std::string first = first_thread(stacks);
      EXPECT_NE(first.find("(LWP " + heading[1].str() + ")"), std::string::npos) << mode << first;
      // #0 is the frame that took the signal.
      EXPECT_TRUE(std::regex_search(first, std::regex("\n#0 [^\n]*corrupt_table"))) << mode << first;
    }
    EXPECT_TRUE(std::regex_search(result.out, std::regex("    in [^\n]*corrupt_table")))
        << mode << result.out;
  }
}

// A forked child's crash has stacks of its own, kept apart with its pid:
// after the run's own crash, which gives the run its kind, and kept when
// the run passes.
TEST(CrashStacks, AChildsCrashIsKeptApart) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  scratch_directory scratch;
  const host_result both =
      run_tool({"--runs", "1", "--keep", scratch / "both", crash_host(), "child-then-main"}, zero_delays());
  EXPECT_EQ(first_cell(both.out, "crashed"), "1") << both.out;
  EXPECT_TRUE(
      std::regex_search(both.out, std::regex("    crashed: SIGSEGV\n    in [^\n]*corrupt_table[^\n]*\n\n")))
      << both.out;
  const std::string stacks = read_file(scratch / "both/run-0001.stacks");
  EXPECT_TRUE(std::regex_search(stacks, std::regex("^crashed: thread [0-9]+ of process [0-9]+ took SIGSEGV")))
      << stacks;
  EXPECT_NE(first_thread(stacks).find("corrupt_table"), std::string::npos) << stacks;
  const size_t child = stacks.find("\na child process crashed: thread ");
  ASSERT_NE(child, std::string::npos) << stacks;
  EXPECT_NE(stacks.find("took SIGABRT", child), std::string::npos) << stacks;
  EXPECT_NE(stacks.find("check_balance", child), std::string::npos) << stacks;

  const host_result passed =
      run_tool({"--runs", "1", "--keep", scratch / "passed", crash_host(), "child-crash"}, zero_delays());
  EXPECT_EQ(passed.exit_status, 0) << describe(passed);
  EXPECT_NE(passed.out.find("run-0001.stacks  (passed)"), std::string::npos) << passed.out;
  const std::string kept = read_file(scratch / "passed/run-0001.stacks");
  EXPECT_EQ(kept.rfind("a child process crashed: thread ", 0), 0u) << kept;
  EXPECT_NE(first_thread(kept).find("corrupt_table"), std::string::npos) << kept;
}

// A crash the catcher could not see has no stacks, and says why, in its
// .stacks and in the summary.
TEST(CrashStacks, MissingStacksSayWhy) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const char* mode : {"blocked", "thread-overflow", "closed-fds"}) {
    scratch_directory scratch;
    const host_result result =
        run_tool({"--runs", "1", "--keep", scratch / "logs", crash_host(), mode}, zero_delays());
    EXPECT_EQ(first_cell(result.out, "crashed"), "1") << mode << result.out;
    const std::string why = "no stacks: SIGSEGV ended the run where the crash catcher could not run";
    EXPECT_NE(result.out.find("run-0001.stacks  (crashed: "), std::string::npos) << mode << result.out;
    EXPECT_NE(result.out.find("\n    " + why), std::string::npos) << mode << result.out;
    EXPECT_EQ(read_file(scratch / "logs/run-0001.stacks").rfind(why, 0), 0u) << mode;
  }
}

// One frequent assertion and one rare crash: two kinds, the frequent first,
// with their exact counts, and a few logs of each listed.
TEST(CrashStacks, TwoBugsAreTwoKinds) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  scratch_directory scratch;
  const host_result result =
      run_tool({"--runs", "40", "--jobs", "8", "--keep", scratch / "logs", "--summary-json",
                scratch / "summary.json", crash_host(), "two-bugs", scratch.path()},
               zero_delays());
  EXPECT_EQ(result.exit_status, 1) << describe(result);
  EXPECT_EQ(first_cell(result.out, "crashed"), "40") << result.out;
  const size_t frequent = result.out.find("  35 runs, 87.5% (95% CI ");
  const size_t rare = result.out.find("  5 runs, 12.5% (95% CI ");
  ASSERT_NE(frequent, std::string::npos) << result.out;
  ASSERT_NE(rare, std::string::npos) << result.out;
  EXPECT_LT(frequent, rare) << result.out;
  EXPECT_NE(result.out.find("check_balance", frequent), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("corrupt_table", rare), std::string::npos) << result.out;
  // Three of each kind named, then the rest counted.
  EXPECT_EQ(count_line(result.out, "  and the logs of 34 more runs (run-*)"), 1) << result.out;
  const std::string summary = read_file(scratch / "summary.json");
  EXPECT_NE(summary.find("\"runs\": 35, \"first_run\": "), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"runs\": 5, \"first_run\": "), std::string::npos) << summary;
}

// A runaway recursion: stacks of a bounded depth, taken in far less than
// gdb's time limit, rather than none when gdb is ended at that limit while
// still unwinding the hundreds of thousands of frames.
TEST(CrashStacks, ARunawayRecursionGivesItsTopFrames) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  scratch_directory scratch;
  const host_result result =
      run_tool({"--runs", "1", "--keep", scratch / "logs", crash_host(), "overflow"}, zero_delays());
  EXPECT_EQ(first_cell(result.out, "crashed"), "1") << result.out;
  EXPECT_TRUE(std::regex_search(result.out, std::regex("    in [^\\n]*descend, called from [^\\n]*descend")))
      << result.out;
  const std::string stacks = read_file(scratch / "logs/run-0001.stacks");
  // With debug information its argument, without it its parameter list.
  EXPECT_TRUE(std::regex_search(stacks, std::regex(R"(descend( \(depth=|\(int\) \())")))
      << stacks.substr(0, 2000);
  // gdb got to the end.
  EXPECT_TRUE(std::regex_search(stacks, std::regex("\\[Inferior 1 \\(process [0-9]+\\) detached\\]")))
      << stacks.substr(0, 2000);
}

// The wait for gdb is not the run's: a timeout shorter than gdb takes
// still leaves the crash to end the run by its own signal. Every run whose
// stacks were taken at its crash is crashed, never hung; on a machine too
// loaded for the host to reach its crash within the timeout, a run may be
// hung before it crashed, and that run has no crash heading.
TEST(CrashStacks, TheTimeoutWaitsWhileGdbTakesTheStacks) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  scratch_directory scratch;
  const host_result result = run_tool(
      {"--runs", "2", "--timeout", "0.2", "--keep", scratch / "logs", crash_host(), "segv"}, zero_delays());
  int taken_at_the_crash = 0;
  for (const std::string& name : files_in(scratch / "logs")) {
    if (name.ends_with(".stacks") && read_file(scratch / ("logs/" + name)).starts_with("crashed:")) {
      ++taken_at_the_crash;
    }
  }
  EXPECT_EQ(first_cell(result.out, "crashed"), std::to_string(taken_at_the_crash)) << result.out;
  EXPECT_EQ(first_cell(result.out, "hung"), std::to_string(2 - taken_at_the_crash)) << result.out;
  if (taken_at_the_crash > 0) {
    EXPECT_NE(result.out.find("(crashed: killed by signal 11 (SIGSEGV)"), std::string::npos) << result.out;
  }
}

// From the fatal signal on the process stands still: a crash on a worker
// ends the run although main would return 0 a moment later, and another
// thread writes nothing after the crash.
TEST(CrashStacks, NoOtherThreadRunsOnAfterTheCrash) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  scratch_directory scratch;
  const host_result exits =
      run_tool({"--runs", "4", "--jobs", "2", crash_host(), "exit-first"}, zero_delays());
  EXPECT_EQ(exits.exit_status, 1) << describe(exits);
  EXPECT_EQ(first_cell(exits.out, "crashed"), "4") << exits.out;
  const host_result chatter = run_tool(
      {"--runs", "2", "--jobs", "2", "--keep", scratch / "logs", crash_host(), "chatter"}, zero_delays());
  EXPECT_EQ(first_cell(chatter.out, "crashed"), "2") << chatter.out;
  for (const char* name : {"logs/run-0001.out", "logs/run-0002.out"}) {
    const std::string out = read_file(scratch / name);
    EXPECT_NE(out.find("line 0\n"), std::string::npos) << out;
    // The line the main thread may write as the worker crashes, and a few
    // more should the crashing thread be held up by a loaded machine on
    // its way to stopping the process (its handler's few system calls);
    // never the hundreds a waiting catcher let through.
    EXPECT_LE(count_line(out, "after"), 10) << out;
  }
}

// The native series of --compare has its crashes' stacks too: one bug,
// one kind on both sides.
TEST(CrashStacks, NativeRunsHaveTheSameKind) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  scratch_directory scratch;
  const host_result result =
      run_tool({"--runs", "2", "--compare", "--keep", scratch / "logs", crash_host(), "segv"}, zero_delays());
  EXPECT_EQ(summary_row(result.out, "crashed"), (std::vector<std::string>{"2", "2"})) << result.out;
  const std::regex kind(
      "first (run|native)-0001 \\[kind ([0-9a-f]+)\\]\n    crashed: SIGSEGV\n    in [^\n]*"
      "corrupt_table");
  std::vector<std::string> kinds;
  for (auto each = std::sregex_iterator(result.out.begin(), result.out.end(), kind);
       each != std::sregex_iterator(); ++each)
    kinds.push_back((*each)[2]);
  ASSERT_EQ(kinds.size(), 2u) << result.out;
  EXPECT_EQ(kinds[0], kinds[1]) << result.out;
  EXPECT_NE(read_file(scratch / "logs/native-0001.stacks").find("corrupt_table"), std::string::npos);
}

// A program that reads its signal actions and its alternate stack sees
// what it would natively, and what it sets; one that sets the default
// itself still has its crash's stacks taken.
TEST(CrashStacks, TheProgramSeesItsOwnSignalActions) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  scratch_directory scratch;
  const host_result checked = run_tool(
      {"--runs", "2", "--compare", "--keep", scratch / "logs", crash_host(), "dispositions"}, zero_delays());
  EXPECT_EQ(checked.exit_status, 0) << describe(checked) << read_file(scratch / "logs/run-0001.out");
  EXPECT_EQ(summary_row(checked.out, "passed"), (std::vector<std::string>{"2", "2"})) << checked.out;
  const host_result crashed = run_tool(
      {"--runs", "1", "--keep", scratch / "crash", crash_host(), "dispositions", "segv"}, zero_delays());
  EXPECT_EQ(first_cell(crashed.out, "crashed"), "1") << crashed.out;
  EXPECT_NE(read_file(scratch / "crash/run-0001.stacks").find("corrupt_table"), std::string::npos);
}

// Not even from a program that raises its own limit as far as it may, with
// the catcher, without it, or native.
TEST(CrashStacks, NoCoreIsLeftBehind) {
  rlimit before{};
  getrlimit(RLIMIT_CORE, &before);
  rlimit all = before;
  all.rlim_cur = all.rlim_max;
  setrlimit(RLIMIT_CORE, &all);
  const std::vector<std::string> table[] = {
      {crash_host(), "segv"},
      {crash_host(), "raise-core-limit"},
      {"--no-crash-stacks", crash_host(), "raise-core-limit"},
      {"--compare", crash_host(), "raise-core-limit"},
  };
  for (const auto& options : table) {
    scratch_directory scratch;
    std::vector<std::string> args{"--runs", "2", "--keep", scratch / "logs"};
    args.insert(args.end(), options.begin(), options.end());
    const host_result result = run_tool(args, zero_delays(), scratch.path());
    EXPECT_EQ(first_cell(result.out, "crashed"), "2") << options.back() << result.out;
    EXPECT_EQ(files_in(scratch.path()), std::set<std::string>{"logs"}) << options.front();
  }
  setrlimit(RLIMIT_CORE, &before);
}

// A handler of the program's own is kept: its crash is reported as before,
// without stacks; and --no-crash-stacks preloads nothing but the library.
TEST(CrashStacks, OwnHandlersAndTheOptionLeaveTheCrashAsItWas) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{crash_host(), "own-handler"}, {"--no-crash-stacks", crash_host(), "segv"}}) {
    scratch_directory scratch;
    std::vector<std::string> command{"--runs", "2", "--keep", scratch / "logs"};
    command.insert(command.end(), args.begin(), args.end());
    const host_result result = run_tool(command, zero_delays());
    EXPECT_EQ(first_cell(result.out, "crashed"), "2") << result.out;
    EXPECT_NE(result.out.find("(crashed: killed by signal 11 (SIGSEGV)"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(".stacks"), std::string::npos) << result.out;
    if (args.front() == "--no-crash-stacks") continue;
    EXPECT_EQ(read_file(scratch / "logs/run-0001.err"), "own handler\n");
  }
  scratch_directory scratch;
  const host_result preload = run_tool({"--runs", "1", "--keep-all", "--keep", scratch / "logs",
                                        "--no-crash-stacks", host_path("tool_outcome"), "print-preload"});
  EXPECT_EQ(preload.exit_status, 0) << describe(preload);
  const std::string out = read_file(scratch / "logs/run-0001.out");
  EXPECT_NE(out.find("LD_PRELOAD="), std::string::npos) << out;
  EXPECT_EQ(out.find("libpthreads-tulve-crash.so"), std::string::npos) << out;
}

// gdb's output is read as English, whatever the user's locale.
TEST(CrashStacks, GdbRunsInTheCLocale) {
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  const std::vector<std::string> environment = tulve_tool::gdb_environment();
  for (const char* name : {"LANG", "LC_MESSAGES", "LC_ALL"}) unsetenv(name);
  std::vector<std::string> locale;
  for (const auto& entry : environment) {
    if (entry.starts_with("LC_") || entry.starts_with("LANG")) locale.push_back(entry);
  }
  EXPECT_EQ(locale, std::vector<std::string>{"LC_ALL=C"});
}

TEST(CrashStacks, WithoutGdbSayItOnce) {
  scratch_directory scratch;
  const host_result result =
      run_tool({"--runs", "2", crash_host(), "segv"},
               {zero_delays().front(), {"PATH", "/nonexistent"}, {"TMPDIR", scratch.path()}});
  EXPECT_EQ(first_cell(result.out, "crashed"), "2") << result.out;
  EXPECT_EQ(count_line(result.out, "no thread stacks: gdb not found"), 1) << result.out;
}

}  // namespace
