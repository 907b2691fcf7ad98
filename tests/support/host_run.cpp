#include "host_run.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <string.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tulve_test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

int temporary_file(std::string& path) {
  char name[] = "/tmp/tulve-host-XXXXXX";
  const int fd = mkstemp(name);
  path = name;
  return fd;
}

}  // namespace

host_result run_host(const host_run& run) {
  std::string out_path, err_path;
  const int out_fd = temporary_file(out_path);
  const int err_fd = temporary_file(err_path);
  host_result result;

  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    if (run.preload.empty()) {
      unsetenv("LD_PRELOAD");
    } else {
      std::vector<std::string> preload = run.preload;
      if (sanitized_build()) {
        preload.insert(preload.begin(), TULVE_SANITIZER_RUNTIME);
        // Leaks are valgrind's to find: the programs run here are not all
        // ours, and some keep their memory until exit on purpose.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 1);
      }
      setenv("LD_PRELOAD", join(preload, ':').c_str(), 1);
    }
    for (const auto& [name, value] : run.environment) setenv(name.c_str(), value.c_str(), 1);
    if (!run.working_directory.empty() && chdir(run.working_directory.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const auto& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    dprintf(STDERR_FILENO, "cannot run %s\n", argv[0]);
    _exit(127);
  }
  setpgid(child, child);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeout_seconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);

  close(out_fd);
  close(err_fd);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

bool sanitized_build() { return TULVE_SANITIZER_RUNTIME[0] != '\0'; }

bool glibc_older_than(const char* version) { return strverscmp(gnu_get_libc_version(), version) < 0; }

std::string library_path() { return TULVE_LIBRARY_PATH; }
std::string host_path(const std::string& name) { return std::string(TULVE_HOST_DIR) + "/" + name; }
std::string stub_path(const std::string& name) { return std::string(TULVE_STUB_DIR) + "/lib" + name + ".so"; }

host_run under_library(const std::string& host, const std::vector<std::string>& args,
                       const std::vector<std::string>& before, const std::vector<std::string>& after) {
  host_run run;
  run.argv.push_back(host_path(host));
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  for (const auto& stub : before) run.preload.push_back(stub_path(stub));
  run.preload.push_back(library_path());
  for (const auto& stub : after) run.preload.push_back(stub_path(stub));
  return run;
}

host_result run_under_library(const std::string& host, const std::vector<std::string>& args,
                              const std::vector<std::string>& before, const std::vector<std::string>& after) {
  return run_host(under_library(host, args, before, after));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int count_line(const std::string& text, const std::string& line) {
  int count = 0;
  for (const auto& each : lines_of(text)) count += each == line;
  return count;
}

std::string describe(const host_result& result) {
  std::ostringstream text;
  if (result.timed_out) text << "timed out; ";
  text << "exit " << result.exit_status << ", signal " << result.signal << "\n--- stdout ---\n"
       << result.out.substr(0, 4000) << "\n--- stderr ---\n" << result.err.substr(0, 4000);
  return text.str();
}

}  // namespace tulve_test
