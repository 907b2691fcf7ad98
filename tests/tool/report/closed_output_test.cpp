// Standard output a pipe whose reader has gone (`pthreads-tulve ... | head`
// after head ended): every mode says so on standard error and exits 125,
// and the JUnit and summary files are still written whole. The runs
// themselves get SIGPIPE's default, as natively.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include "report/merge.h"
#include "tool_run.h"

using namespace tulve_test;

namespace {

struct ended {
  int exit_status = -1;
  int signal = 0;
  std::string err;
};

// The command with `args`, its standard output the write end of a pipe
// whose read end is closed before it starts, so that its first write
// there fails, and SIGPIPE as a shell leaves it (default).
ended run_into_closed_pipe(const std::vector<std::string>& args, const std::string& err_path) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  close(ends[0]);
  std::vector<std::string> words = {tool_path()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& each : words) argv.push_back(each.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || dup2(ends[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(99);
    setenv("LD_PRELOAD", stub_path("tool_rand_zero").c_str(), 1);
    execv(argv[0], argv.data());
    _exit(98);
  }
  close(ends[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ended result;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.err = read_file(err_path);
  return result;
}

int junit_cases(const std::string& path) {
  tinyxml2::XMLDocument document;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return -1;
  int cases = 0;
  for (const auto* suite = document.FirstChildElement("testsuites")->FirstChildElement("testsuite"); suite;
       suite = suite->NextSiblingElement("testsuite")) {
    for (const auto* each = suite->FirstChildElement("testcase"); each;
         each = each->NextSiblingElement("testcase"))
      ++cases;
  }
  return cases;
}

TEST(ClosedOutput, EveryModeSaysSoExits125AndWritesItsFilesWhole) {
  if (!tulve_tool::merge_supported()) GTEST_SKIP() << "built without nlohmann-json";
  scratch_directory scratch;
  // Each run kills itself with SIGPIPE: it crashes, as it would natively,
  // whatever the command does with the signal for itself.
  const ended session =
      run_into_closed_pipe({"--runs", "4", "--jobs", "2", "--junit", scratch / "runs.xml", "--summary-json",
                            scratch / "runs.json", "--", "/bin/sh", "-c", "kill -PIPE $$"},
                           scratch / "session.err");
  EXPECT_EQ(session.signal, 0) << session.err;
  EXPECT_EQ(session.exit_status, 125) << session.err;
  EXPECT_NE(session.err.find("pthreads-tulve: cannot write the summary: Broken pipe\n"), std::string::npos)
      << session.err;
  EXPECT_EQ(junit_cases(scratch / "runs.xml"), 4);
  std::vector<tulve_tool::series> read;
  tulve_tool::summary_session about;
  const tulve_tool::failure failed =
      tulve_tool::read_summary(scratch / "runs.json", read, false, false, about);
  ASSERT_FALSE(failed) << *failed;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].count(tulve_tool::outcome::crashed), 4);

  const ended merged = run_into_closed_pipe(
      {"merge", "--junit", scratch / "merged.xml", scratch / "runs.json"}, scratch / "merge.err");
  EXPECT_EQ(merged.signal, 0) << merged.err;
  EXPECT_EQ(merged.exit_status, 125) << merged.err;
  EXPECT_NE(merged.err.find("pthreads-tulve: merge: cannot write the summary: Broken pipe\n"),
            std::string::npos)
      << merged.err;
  EXPECT_EQ(junit_cases(scratch / "merged.xml"), 4);

  const ended compared = run_into_closed_pipe(
      {"compare", "--force", scratch / "runs.json", scratch / "runs.json"}, scratch / "compare.err");
  EXPECT_EQ(compared.signal, 0) << compared.err;
  EXPECT_EQ(compared.exit_status, 125) << compared.err;
  EXPECT_NE(compared.err.find("cannot write the comparison: Broken pipe\n"), std::string::npos)
      << compared.err;
}

}  // namespace
