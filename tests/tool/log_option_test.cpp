// The command run once with --log: the program's own output on standard
// output exactly as a native run writes it, the library's lines in the log,
// and the command standing between them as a transparent parent.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "judge/log_split.h"
#include "options.h"
#include "stress.h"
#include "tool_run.h"

using namespace tulve_test;

namespace {

// Runs the command with --log around small helper programs and compares what comes out with a
// native run of the same helper. Two builders assemble the argument lists, one for the bare
// program and one with the command in front; the tests then check standard output, standard error,
// exit status or signal, and the log file. Later tests need a shell to set up redirections and
// pipelines, or a pseudo-terminal where a typed key has to become a signal. Tests that change a
// signal's disposition put the old one back, because the whole test process shares it. The last
// test starts no process and calls the option parser directly.
std::string output_host() { return host_path("tool_output"); }

// The reference side of a comparison. It takes the same arguments and kind of output as
// run_logged, so a difference between the two results comes from the command standing in between.
host_result run_native(const std::vector<std::string>& args, output_to output = output_to::file) {
  host_run run;
  run.argv.push_back(output_host());
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.output = output;
  return run_host(run);
}

// The command's own words must come before the program's name, because from that name on the words
// belong to the program. With options {"--no-line-buffer"} and args {"buffering"} the line is:
// tool, --no-line-buffer, --log, the log, tool_output, buffering.
host_result run_logged(const std::string& log, const std::vector<std::string>& args,
                       output_to output = output_to::file, const std::vector<std::string>& options = {}) {
  host_run run;
  run.argv = {tool_path()};
  run.argv.insert(run.argv.end(), options.begin(), options.end());
  run.argv.insert(run.argv.end(), {"--log", log, output_host()});
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.output = output;
  return run_host(run);
}

// Where two outputs first differ, instead of megabytes of both.
std::string first_difference(const std::string& ours, const std::string& native) {
  // If one text is a prefix of the other, the loop stops at the shorter size. The substr calls
  // stay valid there: a start equal to the size gives an empty string, and only a larger one
  // throws. "abc" against "abd" gives byte 2.
  size_t at = 0;
  while (at < ours.size() && at < native.size() && ours[at] == native[at]) ++at;
  std::ostringstream text;
  text << "sizes " << ours.size() << " and " << native.size() << ", first difference at byte " << at
       << ": ours '" << ours.substr(at, 80) << "', native '" << native.substr(at, 80) << "'";
  return text.str();
}

// Adds each comparison as 0 or 1. A line is counted once per prefix asked for, so callers that sum
// several counts need prefixes of which no line can match two.
int count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  int count = 0;
  for (const auto& line : lines) count += line.starts_with(prefix);
  return count;
}

const char* kind_name(output_to kind) {
  return kind == output_to::file ? "file" : kind == output_to::pipe ? "pipe" : "terminal";
}

TEST(LogOption, OutputIsTheProgramsOwnByteForByte) {
  scratch_directory scratch;
  struct row {
    std::vector<std::string> args;
    // The row is repeated for each of these kinds of standard output, natively and under the
    // command.
    std::vector<output_to> outputs;
    // Lines of the log that start so, and how many; -1: as the program
    // says on stderr, -2: any number.
    std::vector<std::pair<std::string, int>> lines;
  };
  const row table[] = {
      {{"partial"},
       {output_to::file, output_to::pipe, output_to::terminal},
       {{"Call to pthread_mutex_lock", 1},
        {"Call to pthread_mutex_unlock", 1},
        {"Call to pthread_join", 1},
        {"Call to pthread_cond_signal", 1},
        {"Call to pthread_cond_broadcast", 1},
        {"Wrapped worker thread called. Going to sleep for ", 1}}},
      {{"waits"},
       {output_to::file, output_to::terminal},
       {{"Call to pthread_mutex_lock", -2},
        {"Call to pthread_mutex_unlock", -2},
        {"Call to pthread_cond_signal", 1},
        {"Call to pthread_join", 1},
        {"Wrapped worker thread called. Going to sleep for ", 1},
        {"Call to pthread_cond_wait", -2},
        {"Spurious return from cond_wait", -2},
        {"Proceeding with pthread_cond_wait", -2},
        {"Unlocked the mutex", -2},
        {"Locked the mutex again after a random delay", -2}}},
      {{"binary"}, {output_to::file, output_to::terminal}, {{"Call to pthread_cond_signal", 33}}},
      {{"bulk", "50"}, {output_to::file, output_to::pipe}, {{"Call to pthread_cond_signal", -1}}},
  };
  for (const auto& each : table) {
    for (const output_to kind : each.outputs) {
      const std::string label = each.args.front() + " to a " + kind_name(kind);
      // One path serves the whole table, so the exact counts below also require that a run's log
      // replaces the previous one: appended, the second "partial" run would show two pthread_join
      // lines instead of one.
      const std::string log = scratch / "log";
      const host_result native = run_native(each.args, kind);
      const host_result ours = run_logged(log, each.args, kind);
      // Fatal, because a failed native run leaves nothing to compare with. It returns from the
      // whole test, so the remaining rows are not tried.
      ASSERT_EQ(native.exit_status, 0) << label << describe(native);
      EXPECT_EQ(ours.exit_status, 0) << label << describe(ours);
      // Nothing of the library's or the command's may show on standard error either: the text must
      // equal the native one.
      EXPECT_EQ(ours.err, native.err) << label;
      EXPECT_TRUE(ours.out == native.out) << label << ": " << first_difference(ours.out, native.out);

      const std::vector<std::string> lines = lines_of(read_file(log));
      for (const auto& line : lines)
        EXPECT_EQ(tulve_tool::library_suffix(line), line.size()) << label << ": '" << line << "'";
      // Sums the lines matched by the row's prefixes. Compared with the size of the log at the
      // end, it proves that no line of another sort got in, which works because the prefixes of a
      // row exclude one another.
      size_t counted = 0;
      for (const auto& [prefix, expected] : each.lines) {
        const int count = count_starting(lines, prefix);
        counted += static_cast<size_t>(count);
        // A count of -2 gets no check of its own and enters through the sum alone. For -1 the
        // program reports its number itself: 1200 matching lines require "signals 1200" on the
        // native run's standard error, which the command's run has already been found to equal.
        if (expected >= 0) {
          EXPECT_EQ(count, expected) << label << ": " << prefix;
        } else if (expected == -1) {
          EXPECT_EQ("signals " + std::to_string(count) + "\n", native.err) << label;
          EXPECT_GT(count, 1000) << label;
        }
      }
      EXPECT_EQ(counted, lines.size()) << label;
    }
  }
}

TEST(LogOption, ExitStatusAndDeathAreTheCommands) {
  scratch_directory scratch;
  struct row {
    std::vector<std::string> args;
    // -1 where the command is expected to die of a signal instead of exiting.
    int status;
    // 0 where it is expected to exit. For a signal, the command itself has to end by that same
    // signal, not with a status that merely encodes it.
    int signal;
  };
  const row table[] = {
      {{"exit", "0"}, 0, 0},
      {{"exit", "3"}, 3, 0},
      {{"signal", std::to_string(SIGSEGV)}, -1, SIGSEGV},
      {{"signal", std::to_string(SIGABRT)}, -1, SIGABRT},
  };
  for (const auto& each : table) {
    const std::string log = scratch / "log";
    std::vector<std::string> args = {"--log", log, host_path("tool_outcome")};
    args.insert(args.end(), each.args.begin(), each.args.end());
    const host_result result = run_tool(args);
    const std::string label = each.args.front() + " " + each.args.back();
    EXPECT_EQ(result.exit_status, each.status) << label << describe(result);
    EXPECT_EQ(result.signal, each.signal) << label << describe(result);
    EXPECT_EQ(result.err, "") << label;
    // The log is examined for the rows that exit; after a death by signal its content is left
    // open.
    if (each.signal == 0) {
      EXPECT_EQ(count_line(read_file(log), "Call to pthread_join"), 1) << label;
    }
  }
}

TEST(LogOption, SignalsSentToTheCommandReachTheProgram) {
  scratch_directory scratch;
  // The test sends nothing itself. The number goes to the program as its argument, and the line
  // the program prints is the evidence that the signal arrived.
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
    // One ignored where we were started (a background job of a script
    // ignores SIGINT and SIGQUIT) is left ignored by the command, and so
    // never passed on.
    const sighandler_t inherited = signal(signal_number, SIG_DFL);
    host_run run;
    run.argv = {tool_path(),   "--log",   scratch / "log",
                output_host(), "forward", std::to_string(signal_number)};
    // A signal that got lost ends in a failed expectation after this time instead of a test that
    // waits on.
    run.timeout_seconds = 30;
    const host_result result = run_host(run);
    EXPECT_EQ(result.exit_status, 0) << strsignal(signal_number) << describe(result);
    EXPECT_EQ(result.out, "got signal " + std::to_string(signal_number) + "\n") << strsignal(signal_number);
    // Puts back what the test process was started with, so that later tests and the programs they
    // start inherit the same dispositions as before.
    signal(signal_number, inherited);
  }
}

TEST(LogOption, TheProgramGetsOurInputErrorAndSignalsAsTheyAre) {
  scratch_directory scratch;
  // As under nohup: what was ignored stays so, and only that; what we take
  // over meanwhile (SIGPIPE, the signals passed on) is the program's again.
  const sighandler_t inherited = signal(SIGHUP, SIG_IGN);
  // The program's expected report, built from this process's own state, since a blocked mask and
  // ignored signals survive fork and exec. Standard output is the exception: run_logged sends it
  // to a file here, yet the program must see a pipe, the one the command reads from.
  std::string expected = "stdin is the parent's\nstderr is the parent's\nstdout is a pipe\nblocked:";
  sigset_t blocked;
  // With a null new set this merely reads the current mask; the first argument then has no effect.
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  for (int each = 1; each < 32; ++each) {
    if (sigismember(&blocked, each)) expected += " " + std::to_string(each);
  }
  expected += "\n";
  // Also a query, signal by signal from 1 to 31. SIGHUP has to be ignored before this loop, or it
  // would be missing from the expected text, and must stay ignored until run_logged has started
  // the program.
  for (int each = 1; each < 32; ++each) {
    struct sigaction found {};
    if (sigaction(each, nullptr, &found) == 0 && found.sa_handler == SIG_IGN)
      expected += "ignored: " + std::to_string(each) + "\n";
  }
  const host_result result = run_logged(scratch / "log", {"descriptors"});
  signal(SIGHUP, inherited);
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  // Guards the comparison below against passing with no ignored signal at all in the expected
  // text.
  EXPECT_NE(expected.find("ignored: " + std::to_string(SIGHUP) + "\n"), std::string::npos);
  EXPECT_EQ(result.out, expected);

  std::string data;
  // 7 and 256 share no factor, so each stretch of 256 bytes holds every byte value once, zero and
  // newline included: i = 37 gives 259 % 256 = 3. Text handling anywhere on the way would show as
  // a difference.
  for (int i = 0; i < 20000; ++i) data += static_cast<char>(i * 7 % 256);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(scratch / "input", std::ios::binary) << data;
  host_run run;
  // The words after the script become $0 to $3: tool, log, program and input. The redirection
  // makes the file the command's standard input, and exec replaces the shell, so the status is the
  // command's own.
  run.argv = {"/bin/sh",
              "-c",
              "exec \"$0\" --log \"$1\" \"$2\" cat < \"$3\"",
              tool_path(),
              scratch / "log",
              output_host(),
              scratch / "input"};
  const host_result copied = run_host(run);
  EXPECT_EQ(copied.exit_status, 0) << describe(copied);
  EXPECT_TRUE(copied.out == data) << first_difference(copied.out, data);
  EXPECT_EQ(count_line(read_file(scratch / "log"), "Call to pthread_cond_signal"), 5);
}

TEST(LogOption, LineBufferedOnlyWhereANativeRunWouldBe) {
  // Without coreutils' library there is no line buffering to test. Where CI is set, even to an
  // empty value, that is a failure, so that the check cannot drop out unnoticed; elsewhere the
  // test is skipped.
  if (tulve_tool::find_libstdbuf().empty()) {
    if (getenv("CI") != nullptr) FAIL() << "coreutils' libstdbuf.so is missing";
    GTEST_SKIP() << "coreutils' libstdbuf.so is missing";
  }
  scratch_directory scratch;
  EXPECT_EQ(run_native({"buffering"}, output_to::terminal).out, "stdout is line-buffered\n");
  struct row {
    output_to output;
    std::vector<std::string> options;
    std::string expected;
  };
  // The program's output goes into a pipe in each of these rows, so its own choice would be full
  // buffering. Line buffering has to be asked for on its behalf, and just where the command's own
  // output is a terminal.
  const row table[] = {
      {output_to::terminal, {}, "stdout is line-buffered\n"},
      {output_to::terminal, {"--no-line-buffer"}, "stdout is fully buffered\n"},
      {output_to::file, {}, "stdout is fully buffered\n"},
      {output_to::pipe, {}, "stdout is fully buffered\n"},
  };
  for (const auto& each : table) {
    const host_result result = run_logged(scratch / "log", {"buffering"}, each.output, each.options);
    EXPECT_EQ(result.exit_status, 0) << describe(result);
    // The number of options tells the two terminal rows apart in a failure message.
    EXPECT_EQ(result.out, each.expected) << kind_name(each.output) << " " << each.options.size();
  }
}

TEST(LogOption, AnUnusableLogStopsEverythingBeforeTheProgram) {
  scratch_directory scratch;
  std::filesystem::create_directory(scratch / "folder");
  // The program to run is touch with this path, so the file exists exactly if the program was
  // started in spite of the unusable log.
  const std::string marker = scratch / "ran";
  struct row {
    std::string log;
    std::string redirect;  // of our standard output
    std::string message;
  };
  const row table[] = {
      {scratch / "missing/log", "", "cannot open " + scratch / "missing/log" + ": No such file or directory"},
      {scratch / "folder", "", "cannot open " + scratch / "folder" + ": Is a directory"},
      {scratch / "out", " > \"$1\"",
       "cannot log to " + scratch / "out" + ": it is also standard output, which the log would overwrite"},
  };
  for (const auto& each : table) {
    host_run run;
    // $0 is the tool, $1 the log and $2 the marker. In the last row the appended redirection opens
    // the log's own path as standard output before the command starts, so both names lead to one
    // file.
    run.argv = {"/bin/sh",   "-c",     "exec \"$0\" --log \"$1\" touch \"$2\"" + each.redirect,
                tool_path(), each.log, marker};
    const host_result result = run_host(run);
    // 125 is the command's own failure, as with timeout(1), and distinct from the statuses used
    // when a program is not found or cannot be run.
    EXPECT_EQ(result.exit_status, 125) << each.log << describe(result);
    EXPECT_EQ(result.err, "pthreads-tulve: " + each.message + "\n") << each.log;
    EXPECT_FALSE(std::filesystem::exists(marker)) << each.log;
  }
}

TEST(LogOption, ALogThatCannotBeWrittenFailsTheCommandButNotTheOutput) {
  const host_result native = run_native({"partial"});
  // /dev/full opens normally and fails each write with ENOSPC. Unlike an unusable path, it
  // therefore lets the program start, and the error comes up while output is already being passed
  // on.
  const host_result ours = run_logged("/dev/full", {"partial"});
  EXPECT_EQ(ours.exit_status, 125) << describe(ours);
  EXPECT_EQ(ours.err, "pthreads-tulve: error writing /dev/full: No space left on device\n");
  EXPECT_EQ(ours.out, native.out);
}

TEST(LogOption, AClosedOutputEndsTheProgramAsItWouldNatively) {
  scratch_directory scratch;
  // The status of the first command of the pipeline, which reads no more
  // than a kilobyte.
  const std::string script = "\"$@\" | head -c 1000 > /dev/null; echo ${PIPESTATUS[0]}";
  host_run native;
  native.argv = {"/bin/bash", "-c", script, "bash", output_host(), "bulk", "50"};
  // Copied first and given new arguments after, so the two runs share every other setting.
  host_run ours = native;
  ours.argv = {"/bin/bash",     "-c",          script, "bash", tool_path(), "--log",
               scratch / "log", output_host(), "bulk", "50"};
  const host_result native_result = run_host(native);
  const host_result our_result = run_host(ours);
  EXPECT_EQ(native_result.out, std::to_string(128 + SIGPIPE) + "\n") << describe(native_result);
  EXPECT_EQ(our_result.out, native_result.out) << describe(our_result);
  EXPECT_EQ(our_result.err, "") << describe(our_result);
}

TEST(LogOption, OutputOfWhatOutlivesTheProgramStillArrives) {
  // The child the program leaves holds its output until we are gone: the
  // command must end with the program, and what the child writes after must
  // still be split and passed on.
  scratch_directory scratch;
  const host_result result = run_logged(scratch / "log", {"outlive"}, output_to::pipe);
  EXPECT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "before\nafter the command\n") << describe(result);
  // Compared whole, so neither of the two output lines may have strayed into the log.
  EXPECT_EQ(read_file(scratch / "log"), "Call to pthread_cond_signal\n");
}

// The command run as a terminal's foreground job, as from an interactive
// shell, with `keys` typed once the program says "ready". What the terminal
// showed, until the command ends.
struct terminal_session {
  // Standard output and standard error together, since forkpty puts both on the one terminal.
  std::string shown;
  // Stays -1 if no child could be started. Its low seven bits are all set, which WIFEXITED does
  // not take for a normal exit, so the caller's check fails.
  int status = -1;  // as from waitpid
};

// Forks the command onto a new terminal, collects what it shows and types the keys once. It
// returns when the terminal is closed or after 60 seconds, in both cases with the child reaped.
terminal_session run_on_a_terminal(const std::vector<std::string>& argv, const std::string& keys) {
  terminal_session session;
  int master = -1;
  // execv wants writable char pointers, so they point into this copy, which must not change once
  // they are taken.
  std::vector<std::string> words = argv;
  std::vector<char*> arguments;
  for (auto& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  // The child leads a new session whose controlling terminal is the pty,
  // and is its foreground process group.
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    // The command must not start with a library that was preloaded into the test process.
    unsetenv("LD_PRELOAD");
    execv(arguments[0], arguments.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  if (child < 0) return session;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool typed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{master, POLLIN, 0};
    // Waiting at most 100 ms at a time gets the deadline looked at even while the terminal is
    // silent. A timeout and an interrupted poll both simply go round again.
    if (poll(&readable, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got <= 0) break;  // EIO: every process of the session has closed it
    session.shown.append(chunk, static_cast<size_t>(got));
    // Searches everything shown so far, not just the new chunk, so a "ready" split over two reads
    // is still found. A write that fails leaves typed false, and the next chunk tries again.
    if (!typed && session.shown.find("ready") != std::string::npos) {
      typed = write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
  }
  // Past the deadline the child may still be running, and the waitpid below would then block
  // without end.
  if (std::chrono::steady_clock::now() >= deadline) kill(child, SIGKILL);
  // Reaped before the terminal is closed: closing it first would hang up a child still on its way
  // out and could change its status.
  waitpid(child, &session.status, 0);
  close(master);
  return session;
}

TEST(LogOption, TheTerminalsInterruptReachesTheProgramOnce) {
  // Ctrl-C signals the whole foreground group, the program included: passed
  // on as well, it would come twice.
  scratch_directory scratch;
  // Byte 3 is what Ctrl-C sends. The terminal itself turns it into SIGINT for the foreground
  // group.
  const terminal_session session =
      run_on_a_terminal({tool_path(), "--log", scratch / "log", output_host(), "interrupt"}, "\x03");
  EXPECT_TRUE(WIFEXITED(session.status) && WEXITSTATUS(session.status) == 0)
      << session.status << session.shown;
  EXPECT_NE(session.shown.find("SIGINT came 1 times"), std::string::npos) << session.shown;
}

TEST(LogOption, LineBufferingCanBeLeftOutWithTheLogOnly) {
  // The count passed to the parser includes the command's name and must match the array, which has
  // no null at its end.
  const char* const with_log[] = {"pthreads-tulve", "--no-line-buffer", "--log", "f", "prog"};
  const auto accepted = tulve_tool::parse_command_line(5, with_log);
  EXPECT_EQ(accepted.what, tulve_tool::parse_result::action::run) << accepted.text;
  EXPECT_FALSE(accepted.chosen.line_buffer);
  EXPECT_EQ(accepted.chosen.log_file, "f");

  const char* const alone[] = {"pthreads-tulve", "--no-line-buffer", "prog"};
  const auto refused = tulve_tool::parse_command_line(3, alone);
  EXPECT_EQ(refused.what, tulve_tool::parse_result::action::error);
  EXPECT_EQ(refused.text, "option '--no-line-buffer' needs --runs, --duration or --log");

  const char* const stress[] = {"pthreads-tulve", "--runs", "2", "--log", "f", "prog"};
  EXPECT_EQ(tulve_tool::parse_command_line(6, stress).text, "option '--log' cannot be used with --runs");
}

}  // namespace
