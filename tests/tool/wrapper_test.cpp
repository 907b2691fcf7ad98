// The command run once: it becomes COMMAND with the library preloaded, so
// the status, the signal and the output are the command's own. With --log
// it stays COMMAND's parent instead; see log_option_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tool_run.h"

using namespace tulve_test;

namespace {

// The list takes in statuses the command also uses for itself: 125 is its own error status, so
// that row shows that a program's 125 comes through unchanged. 255 is the highest value the eight
// bits of an exit status hold.
TEST(Wrapper, ExitStatusIsTheCommands) {
  for (const int status : {0, 1, 3, 124, 125, 255}) {
    const host_result result = run_tool({outcome_host(), "exit", std::to_string(status)});
    EXPECT_EQ(result.exit_status, status) << describe(result);
  }
}

// The parent must see a real death by signal. A shell would turn SIGKILL into exit status 137 (128
// + 9), and a wrapper that did the same would fail here.
TEST(Wrapper, DeathBySignalIsTheCommands) {
  for (const int signal_number : {SIGABRT, SIGSEGV, SIGTERM, SIGKILL}) {
    const host_result result = run_tool({outcome_host(), "signal", std::to_string(signal_number)});
    EXPECT_EQ(result.signal, signal_number) << describe(result);
  }
}

TEST(Wrapper, CommandRunsUnderTheLibrary) {
  const host_result result = run_tool({outcome_host(), "exit", "0"});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(count_line(result.out, "Call to pthread_mutex_lock"), 1);
  EXPECT_EQ(count_line(result.out, "Call to pthread_join"), 1);
  // An empty standard error shows that the command adds no message of its own to a run that works.
  EXPECT_TRUE(result.err.empty()) << result.err;
}

TEST(Wrapper, PreloadPutsTheLibraryFirstOnce) {
  const std::string library = library_path();
  const std::string stub = stub_path("tool_rand_zero");
  // Each row is the LD_PRELOAD found and the one expected. The library goes in front and the
  // others stay behind it; one that already names it is not given it twice. The last row separates
  // its entries with a space, which the dynamic linker accepts as it does a colon, and comes out
  // joined by a colon.
  const std::pair<std::string, std::string> table[] = {
      {"", library},
      {stub, library + ":" + stub},
      {library + ":" + stub, library + ":" + stub},
      {stub + " " + library, library + ":" + stub},
  };
  for (const auto& [existing, expected] : table) {
    std::vector<std::pair<std::string, std::string>> environment;
    // The first row stands for a variable the test does not add, which is different from one set
    // to nothing.
    if (!existing.empty()) environment.emplace_back("LD_PRELOAD", existing);
    const host_result result = run_tool({outcome_host(), "print-preload"}, environment);
    ASSERT_EQ(result.exit_status, 0) << describe(result);
    EXPECT_EQ(lines_of(result.out), std::vector<std::string>{"LD_PRELOAD=" + expected})
        << "from '" << existing << "'";
  }
}

TEST(Wrapper, ArgumentsReachTheCommandUnparsed) {
  // Options of ours after COMMAND, shell syntax and an empty word are the
  // command's arguments.
  const host_result result = run_tool({"/bin/echo", "--runs", "3", "$(id)", ";", "'*'", "", "--"});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  // echo joins its arguments with one space, so the empty word shows as two spaces before the last
  // --. Had a shell read the line, $(id) would have been replaced and the semicolon would have
  // ended the command.
  EXPECT_EQ(result.out, "--runs 3 $(id) ; '*'  --\n");
}

TEST(Wrapper, CommandsAreFoundOnThePath) {
  // The bare name can be found only through the PATH given here, and status 4 cannot be mistaken
  // for the 127 of a command not found.
  const std::string directory = std::filesystem::path(outcome_host()).parent_path().string();
  const host_result result =
      run_tool({"tool_outcome", "exit", "4"}, {{"PATH", directory + ":/usr/bin:/bin"}});
  EXPECT_EQ(result.exit_status, 4) << describe(result);
}

// Sets the mode after writing, since a new file's permissions depend on the umask, and returns the
// path so that a table row can make its file in place. The inner call must stay qualified: this
// overload hides the one in tulve_test.
std::string write_file(const std::string& path, const std::string& content, mode_t mode) {
  tulve_test::write_file(path, content);
  chmod(path.c_str(), mode);
  return path;
}

// A copy of the outcome host with `bytes` written at `offset`, or at the
// first occurrence of `text` when one is given.
std::string patched_host(const std::string& path, size_t offset, const std::string& bytes,
                         const std::string& text = {}) {
  std::ifstream in(outcome_host(), std::ios::binary);
  std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Text that is not in the program gives npos, and replace then throws instead of leaving an
  // unpatched host to be tested.
  if (!text.empty()) offset = program.find(text);
  // Overwrites as many bytes as it writes, so later offsets in the ELF file still hold: "/nolib/"
  // takes the seven bytes of "/lib64/" and the rest of the path stays.
  program.replace(offset, bytes.size(), bytes);
  return write_file(path, program, 0755);
}

// One error, in one format, before any run: exec alone would report a
// missing interpreter as a missing command, and stress mode would fail every
// run the same way.
TEST(Wrapper, CommandsThatCannotRun) {
  scratch_directory scratch;
  std::filesystem::create_directory(scratch / "folder");
  struct row {
    std::string command;
    int status;
    std::string reason;
  };
  // Status 127 is for a command that is not there, 126 for one that is there but cannot start. The
  // rows are evaluated from top to bottom, so not-executable exists before the row whose #! line
  // names it.
  const row table[] = {
      {"tulve-no-such-command", 127, "command not found"},
      {scratch / "missing", 127, "No such file or directory"},
      {write_file(scratch / "not-executable", "#!/bin/sh\nexit 0\n", 0644), 126, "Permission denied"},
      {scratch / "folder", 126, "Is a directory"},
      {write_file(scratch / "missing-interpreter", "#!/nonexistent/sh\n", 0755), 126,
       "interpreter /nonexistent/sh not found"},
      {write_file(scratch / "interpreter-not-executable", "#!" + scratch / "not-executable" + "\n", 0755),
       126, "interpreter " + scratch / "not-executable" + " is not executable"},
      {write_file(scratch / "env-missing", "#!/usr/bin/env tulve-no-such-program\n", 0755), 126,
       "interpreter tulve-no-such-program not found on PATH"},
      // Never handed to a shell, unlike execvp would.
      {write_file(scratch / "no-interpreter-line", "exit 0\n", 0755), 126,
       "Exec format error (neither an ELF program nor a script with a #! line)"},
      {patched_host(scratch / "no-dynamic-linker", 0, "/nolib/", "/lib64/ld-linux-x86-64.so.2"), 126,
       "dynamic linker /nolib/ld-linux-x86-64.so.2 not found"},
      // e_machine, at 18: IA-64, which no binfmt_misc entry claims.
      {patched_host(scratch / "ia64", 18, std::string("\x32\x00", 2)), 126,
       "Exec format error (an ELF program for IA-64, not x86-64)"},
  };
  const std::pair<std::string, std::vector<std::string>> modes[] = {
      {"", {}},
      {" (stress)", {"--runs", "2", "--keep", scratch / "logs", "--"}},
      {" (log)", {"--log", scratch / "logs", "--"}},
  };
  for (const auto& each : table) {
    for (const auto& [mode, options] : modes) {
      std::vector<std::string> args = options;
      args.push_back(each.command);
      const host_result result = run_tool(args);
      const std::string label = each.command + mode;
      EXPECT_EQ(result.exit_status, each.status) << label << describe(result);
      // The whole of standard error is compared, so two runs in stress mode must still give the
      // message once. That scratch / "logs" does not exist afterwards shows that the check comes
      // before the log directory is made.
      EXPECT_EQ(result.err, "pthreads-tulve: cannot run " + each.command + ": " + each.reason + "\n")
          << label << describe(result);
      EXPECT_TRUE(result.out.empty()) << label << describe(result);
      EXPECT_FALSE(std::filesystem::exists(scratch / "logs")) << label;
    }
  }
}

TEST(Wrapper, CommandGetsItsNameAsTyped) {
  // sh -c gives the shell's own argv[0] as $0.
  const host_result result = run_tool({"sh", "-c", "echo \"$0\""});
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  // A full path in argv[0], as the search on PATH finds it, would be printed here instead;
  // programs that act by the name they are called with depend on this.
  EXPECT_EQ(lines_of(result.out), std::vector<std::string>{"sh"});
}

TEST(Wrapper, WarnsWhenPreloadingCannotWork) {
  scratch_directory scratch;
  const std::string setuid_copy = scratch / "setuid";
  std::filesystem::copy_file(outcome_host(), setuid_copy);
  // The leading 4 is the setuid bit, set on a copy so that the host other tests use stays as it
  // is.
  chmod(setuid_copy.c_str(), 04755);

  // A static program has no dynamic linker to read LD_PRELOAD, so the command can only warn; the
  // program must still run and exit with 0.
  const host_result static_run = run_tool({host_path("tool_static")});
  EXPECT_EQ(static_run.exit_status, 0) << describe(static_run);
  EXPECT_NE(static_run.err.find("warning: " + host_path("tool_static") + " is statically linked"),
            std::string::npos)
      << describe(static_run);

  const host_result setuid_run = run_tool({setuid_copy, "exit", "0"});
  EXPECT_EQ(setuid_run.exit_status, 0) << describe(setuid_run);
  EXPECT_NE(setuid_run.err.find("is setuid"), std::string::npos) << describe(setuid_run);

  const host_result dynamic_run = run_tool({outcome_host(), "exit", "0"});
  EXPECT_EQ(dynamic_run.err.find("warning"), std::string::npos) << describe(dynamic_run);
}

TEST(Wrapper, HelpVersionAndOwnErrors) {
  const host_result help = run_tool({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Usage: pthreads-tulve"), std::string::npos) << help.out;

  const host_result version = run_tool({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("pthreads-tulve ", 0), 0u) << version.out;

  // No command, an unknown option, a count of zero, and --jobs without --runs. Each must end with
  // 125; where true is given, a status of 0 would show that it had been run.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--bogus", "true"}, {"--runs", "0", "true"}, {"--jobs", "2", "true"}}) {
    const host_result result = run_tool(args);
    EXPECT_EQ(result.exit_status, 125) << describe(result);
    EXPECT_NE(result.err.find("pthreads-tulve: "), std::string::npos) << describe(result);
  }
}

TEST(Wrapper, FindsTheLibraryThroughASymbolicLink) {
  // Users link the command into ~/bin; the library is found from where the
  // command really is.
  scratch_directory scratch;
  std::filesystem::create_symlink(tool_path(), scratch / "pthreads-tulve");
  // run_tool starts the command by its real path, so the run is built by hand here to go through
  // the link.
  host_run run;
  run.argv = {scratch / "pthreads-tulve", outcome_host(), "print-preload"};
  const host_result result = run_host(run);
  ASSERT_EQ(result.exit_status, 0) << describe(result);
  EXPECT_EQ(result.out, "LD_PRELOAD=" + library_path() + "\n");
}

}  // namespace
