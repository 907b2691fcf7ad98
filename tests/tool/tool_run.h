// Running the built command the way a user would, and the scratch
// directories its tests need.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host_run.h"

namespace tulve_test {

inline std::string tool_path() { return TULVE_TOOL_PATH; }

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
