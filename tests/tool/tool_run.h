// Running the built command the way a user would, and the scratch
// directories its tests need.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_run.h"

namespace tulve_test {

inline std::string tool_path() { return TULVE_TOOL_PATH; }

// The host that passes, fails, crashes or hangs as its argument says.
inline std::string outcome_host() { return host_path("tool_outcome"); }

inline host_result run_tool(const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& environment = {},
                            const std::string& working_directory = {}, int timeout_seconds = 120) {
  host_run run;
  run.argv.push_back(tool_path());
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.environment = environment;
  run.working_directory = working_directory;
  run.timeout_seconds = timeout_seconds;
  return run_host(run);
}

// The stub that makes every library delay zero, so that runs are quick and
// their lines exact.
inline std::vector<std::pair<std::string, std::string>> zero_delays() {
  return {{"LD_PRELOAD", stub_path("tool_rand_zero")}};
}

// The cells of the summary row that starts with `label`.
inline std::vector<std::string> summary_row(const std::string& out, const std::string& label) {
  for (const auto& line : lines_of(out)) {
    if (line.rfind(label + " ", 0) != 0) continue;
    std::istringstream words(line.substr(label.size()));
    std::vector<std::string> cells;
    for (std::string word; words >> word;) cells.push_back(word);
    return cells;
  }
  return {};
}

// Its first cell: a count, for most rows.
inline std::string first_cell(const std::string& out, const std::string& label) {
  const auto cells = summary_row(out, label);
  return cells.empty() ? std::string("(no row " + label + ")") : cells.front();
}

inline std::set<std::string> files_in(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
    names.insert(entry.path().filename());
  return names;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The processors this process may run on, as nproc counts them: what a test
// sizes its --jobs by.
inline int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

inline bool have_gdb() { return system("command -v gdb >/dev/null 2>&1") == 0; }

// A fresh directory, removed with everything in it at the end of the test.
class scratch_directory {
 public:
  scratch_directory() {
    char name[] = "/tmp/tulve-tool-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~scratch_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tulve_test
