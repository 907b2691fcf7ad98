// The command's pure helpers: statistics, LD_PRELOAD composition, XML text,
// line counting, option parsing and the checks made before a command runs.
#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host_run.h"
#include "launch.h"
#include "options.h"
#include "report.h"

using namespace tulve_tool;

namespace {

// Published 95% Wilson intervals (z = 1.96).
TEST(WilsonInterval, MatchesReferenceValues) {
  struct row {
    int failures, runs;
    double low, high;
  };
  // The rows 0/10 and 10/10 mirror each other: 1 - 0.277533 = 0.722467. With no failures the upper
  // bound comes down to z²/(n + z²), for 10 runs 3.841459 / 13.841459 = 0.277533.
  const row table[] = {{0, 10, 0.0, 0.277533},   {10, 10, 0.722467, 1.0}, {5, 10, 0.236593, 0.763407},
                       {1, 100, 0.001767, 0.054486}, {0, 1, 0.0, 0.793451}, {38, 100, 0.290976, 0.477902}};
  for (const auto& each : table) {
    const interval range = wilson_interval(each.failures, each.runs);
    EXPECT_NEAR(range.low, each.low, 1e-6) << each.failures << "/" << each.runs;
    EXPECT_NEAR(range.high, each.high, 1e-6) << each.failures << "/" << each.runs;
  }
}

TEST(Median, OddEvenAndUnsorted) {
  EXPECT_DOUBLE_EQ(median({3.0}), 3.0);
  EXPECT_DOUBLE_EQ(median({5.0, 1.0, 3.0}), 3.0);
  // An even count has two middle values and gives their mean: (2 + 3) / 2.
  EXPECT_DOUBLE_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
}

TEST(Preload, LibraryFirstAndNeverTwice) {
  const std::string library = "/opt/tulve/lib/libpthreads-tulve.so";
  struct row {
    std::string existing, composed, stripped;
  };
  // Entries are matched by their whole file name, not by path: /old/libpthreads-tulve.so goes,
  // while libpthreads-tulve.so.old stays. Empty entries vanish, so "::/a/libx.so: :" leaves one,
  // and an empty value gives the library with no colon after it.
  const row table[] = {
      {"", library, ""},
      {"/a/libx.so", library + ":/a/libx.so", "/a/libx.so"},
      {library, library, ""},
      {"/a/libx.so:" + library, library + ":/a/libx.so", "/a/libx.so"},
      // The dynamic linker splits at spaces too, and an older copy elsewhere
      // would stack its delays on ours.
      {"/old/libpthreads-tulve.so /a/libx.so", library + ":/a/libx.so", "/a/libx.so"},
      {"::/a/libx.so: :", library + ":/a/libx.so", "/a/libx.so"},
      {"/a/libpthreads-tulve.so.old", library + ":/a/libpthreads-tulve.so.old", "/a/libpthreads-tulve.so.old"},
  };
  for (const auto& each : table) {
    EXPECT_EQ(compose_preload(each.existing, library), each.composed) << "'" << each.existing << "'";
    // Stripping is given no library path, so it must know the file name itself. What it leaves is
    // what composing puts after the library.
    EXPECT_EQ(strip_library(each.existing), each.stripped) << "'" << each.existing << "'";
  }
}

TEST(XmlText, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
  const std::string replacement = "\xEF\xBF\xBD";
  // Malformed input costs one replacement for each byte: the overlong C0 AF gives two, the
  // surrogate ED A0 80 three. EF BF BE is well-formed UTF-8 for U+FFFE, which XML forbids, so the
  // whole sequence gives one. The explicit length 9 keeps that string from ending at its NUL byte.
  const std::pair<std::string, std::string> table[] = {
      {"a<b&c>d", "a&lt;b&amp;c&gt;d"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("nul\0bell\a", 9), "nul" + replacement + "bell" + replacement},
      {"\xFF", replacement},
      {"cut \xC3", "cut " + replacement},
      {"overlong \xC0\xAF", "overlong " + replacement + replacement},
      {"surrogate \xED\xA0\x80", "surrogate " + replacement + replacement + replacement},
      {"not a character \xEF\xBF\xBE", "not a character " + replacement},
  };
  for (const auto& [raw, escaped] : table) EXPECT_EQ(xml_text(raw), escaped) << raw;
}

TEST(LibraryLines, CountsCallLinesByNameAndSpuriousReturns) {
  std::istringstream out(
      "Call to pthread_mutex_lock\n"
      "Call to pthread_mutex_lock\n"
      "Call to sem_post\n"
      "Spurious return from cond_wait\n"
      "Wrapped worker thread called. Going to sleep for 5\n"
      "the host says: Call to pthread_join\n"
      "Call to pthread_join and more\n"
      "Call to \n"
      "Call to pthread_mutex_lock");  // the last line of a killed run has no newline
  std::map<std::string, long long> calls;
  long long spurious = 0;
  count_library_lines(out, calls, spurious);
  // The pthread_create entry comes from the worker's sleep line, as no call line here names it.
  // Lines with text before or after the form, or with no name, must add nothing; comparing whole
  // maps would show a stray key.
  const std::map<std::string, long long> expected{{"pthread_mutex_lock", 3}, {"sem_post", 1}, {"pthread_create", 1}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(spurious, 1);
}

// Puts the program name in front, as in argv, so tests list only the words typed after it. The
// array has no null pointer at its end, so parse_command_line must stop at the count.
parse_result parse(std::vector<const char*> args) {
  args.insert(args.begin(), "pthreads-tulve");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, TheCommandStartsAtTheFirstWordThatIsNotOurs) {
  struct row {
    std::vector<const char*> args;
    std::vector<std::string> command;
    std::optional<int> runs;
  };
  // Parsing stops at the first word that is neither an option nor an option's value. A "--" before
  // the command ends the options and is dropped, so "-- --runs 3" runs a command named --runs and
  // leaves runs unset; a "--" after the command belongs to it.
  const row table[] = {
      {{"ls", "-l"}, {"ls", "-l"}, std::nullopt},
      {{"--", "--runs", "3"}, {"--runs", "3"}, std::nullopt},
      {{"--runs", "3", "prog", "--runs", "9"}, {"prog", "--runs", "9"}, 3},
      {{"--runs=4", "--", "prog", "--"}, {"prog", "--"}, 4},
      {{"-n", "2", "-j", "1", "prog"}, {"prog"}, 2},
  };
  for (const auto& each : table) {
    const parse_result result = parse(each.args);
    ASSERT_EQ(result.what, parse_result::action::run) << result.text;
    EXPECT_EQ(result.chosen.command, each.command);
    EXPECT_EQ(result.chosen.runs, each.runs);
  }
}

TEST(CommandLine, StressOptionsAndDefaults) {
  const parse_result defaults = parse({"--runs", "5", "prog"});
  ASSERT_EQ(defaults.what, parse_result::action::run) << defaults.text;
  // Zero stands for no --jobs given; typed as a value it is refused, as the error table below
  // shows.
  EXPECT_EQ(defaults.chosen.jobs, 0);
  EXPECT_EQ(defaults.chosen.timeout_seconds, 60);
  EXPECT_TRUE(defaults.chosen.line_buffer);
  EXPECT_FALSE(defaults.chosen.compare || defaults.chosen.keep_all || defaults.chosen.until_failure);

  const parse_result all = parse({"--runs", "5", "--jobs", "3", "--timeout", "0.5", "--keep", "logs", "--keep-all",
                                  "--until-failure", "--junit", "r.xml", "--no-line-buffer", "--compare", "prog"});
  ASSERT_EQ(all.what, parse_result::action::run) << all.text;
  EXPECT_EQ(all.chosen.jobs, 3);
  EXPECT_EQ(all.chosen.timeout_seconds, 0.5);
  EXPECT_EQ(all.chosen.keep_directory, "logs");
  EXPECT_EQ(all.chosen.junit_file, "r.xml");
  EXPECT_FALSE(all.chosen.line_buffer);
  EXPECT_TRUE(all.chosen.compare && all.chosen.keep_all && all.chosen.until_failure);
}

TEST(CommandLine, ErrorsSayWhatIsWrong) {
  struct row {
    std::vector<const char*> args;
    std::string message_part;
  };
  // 2147483647 is the largest 32-bit int, and one more has to be refused rather than wrap round.
  // 1e300 is a valid double but is still refused as a timeout. The last row ends where the value
  // of --runs should be.
  const row table[] = {
      {{}, "no COMMAND"},
      {{"--runs", "2"}, "no COMMAND"},
      {{"--runs", "0", "prog"}, "a whole number from 1 to 2147483647, not '0'"},
      {{"--runs", "2147483648", "prog"}, "not '2147483648'"},
      {{"--runs", "1", "--timeout", "1e300", "prog"}, "--timeout"},
      {{"--runs", "many", "prog"}, "'many'"},
      {{"--runs", "1", "--jobs", "0", "prog"}, "--jobs"},
      {{"--runs", "1", "--timeout", "-1", "prog"}, "--timeout"},
      {{"--jobs", "2", "prog"}, "--jobs needs --runs"},
      {{"--compare", "prog"}, "--compare needs --runs"},
      {{"--bogus", "prog"}, "unknown option --bogus"},
      {{"--runs"}, "--runs"},
  };
  for (const auto& each : table) {
    const parse_result result = parse(each.args);
    EXPECT_EQ(result.what, parse_result::action::error);
    EXPECT_NE(result.text.find(each.message_part), std::string::npos) << result.text;
  }
}

TEST(CommandLine, HelpAndVersion) {
  const parse_result help = parse({"--help"});
  EXPECT_EQ(help.what, parse_result::action::help);
  EXPECT_NE(help.text.find("COMMAND [ARG...]"), std::string::npos);
  EXPECT_NE(help.text.find("--until-failure"), std::string::npos);
  EXPECT_EQ(parse({"--version"}).what, parse_result::action::version);
  // After the command, --help is the command's.
  EXPECT_EQ(parse({"prog", "--help"}).what, parse_result::action::run);
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char name[] = "/tmp/tulve-helpers-XXXXXX";
    directory = mkdtemp(name);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = directory + "/" + name;
    // The temporary stream closes at the end of this statement, before the mode is set. The
    // separate chmod gives the exact mode, whatever the umask is.
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  std::string directory;
};

TEST_F(Scratch, CommandsResolveLikeExecvpWithoutTheShellFallback) {
  file("tool", "#!/bin/sh\n", 0755);
  file("plain", "#!/bin/sh\n", 0644);
  std::filesystem::create_directory(directory + "/folder");
  const std::string path = "/nonexistent:" + directory;

  EXPECT_EQ(resolve_command("tool", path.c_str()).path, directory + "/tool");
  // A file found but not executable gives EACCES, kept apart from ENOENT for a name found nowhere.
  // A name with a slash is taken as it stands, without the search.
  EXPECT_EQ(resolve_command("plain", path.c_str()).error, EACCES);
  EXPECT_EQ(resolve_command("missing", path.c_str()).error, ENOENT);
  EXPECT_EQ(resolve_command(directory + "/folder", path.c_str()).error, EISDIR);
  EXPECT_EQ(resolve_command(directory + "/missing", path.c_str()).error, ENOENT);
  EXPECT_EQ(resolve_command("", path.c_str()).error, ENOENT);

  // Shells use the same pair: 127 for a command not found, 126 for one found but not runnable.
  EXPECT_EQ(exit_status_for_exec_error(ENOENT), 127);
  for (const int error : {EACCES, EISDIR, ENOEXEC}) EXPECT_EQ(exit_status_for_exec_error(error), 126);
}

TEST_F(Scratch, ObstaclesToPreloading) {
  std::string elf32(64, '\0');
  // The ELF magic with class byte 1, which marks a 32-bit file; the other 59 bytes stay zero. The
  // literal is split because E is a hex digit and would be read as part of the \x7f escape.
  elf32.replace(0, 5, "\x7f" "ELF\x01");
  const std::string setuid_copy = directory + "/setuid";
  // A copy of the program that has no obstacle in the table, so the setuid bit is the one
  // difference and the original keeps its mode.
  std::filesystem::copy_file(tulve_test::host_path("tool_outcome"), setuid_copy);
  chmod(setuid_copy.c_str(), 04755);

  struct row {
    std::string path;
    std::string obstacle;  // empty: none
  };
  const row table[] = {
      {tulve_test::host_path("tool_outcome"), ""},
      {tulve_test::host_path("tool_static"), "statically linked"},
      {file("script", "#!/bin/sh\nexit 0\n", 0755), ""},
      {file("elf32", elf32, 0755), "32-bit"},
      {setuid_copy, "setuid"},
  };
  for (const auto& each : table) {
    const auto obstacles = preload_obstacles(each.path);
    if (each.obstacle.empty()) {
      EXPECT_TRUE(obstacles.empty()) << each.path << ": " << (obstacles.empty() ? "" : obstacles.front());
    } else {
      // One obstacle must not bring others with it; stopping here also keeps front() off an empty
      // list.
      ASSERT_EQ(obstacles.size(), 1u) << each.path;
      EXPECT_NE(obstacles.front().find(each.obstacle), std::string::npos) << obstacles.front();
    }
  }
}

TEST_F(Scratch, OnlyFilesTheKernelCanStartAreRunInStressMode) {
  EXPECT_TRUE(has_executable_format(tulve_test::host_path("tool_outcome")));
  EXPECT_TRUE(has_executable_format(file("script", "#!/bin/sh\n", 0755)));
  // Executable by its mode, yet the kernel refuses it with ENOEXEC for want of a "#!" line or a
  // binary format. execvp would hand such a file to the shell.
  EXPECT_FALSE(has_executable_format(file("no-interpreter-line", "echo hi\n", 0755)));
  EXPECT_FALSE(has_executable_format(file("empty", "", 0755)));
}

}  // namespace
