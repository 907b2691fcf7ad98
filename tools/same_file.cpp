/*
 * Gives each file name an identity that can be compared, then looks for clashes between them.
 * outputs_overlapping() gathers the names that were given, compares them in pairs, and last holds
 * each output against the --keep directory and the log names used in it. The first clash found
 * becomes the message, so later ones go untold.
 */
#include "same_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace tulve_tool {
namespace {

namespace fs = std::filesystem;

// What makes two names one file.
struct identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // when the file does not exist yet
  bool operator==(const identity&) const = default;
};

// Where a name that does not exist yet would be made: through the links of
// the part that exists, and through a link that points to nothing yet.
fs::path made_at(fs::path path) {
  std::error_code error;
  // The bound of 40 ends the walk when links point in a circle.
  for (int links = 0; links < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++links) {
    const fs::path target = fs::read_symlink(path, error);
    if (error) break;
    // A relative target counts from the link's own directory: logs/a pointing to b gives logs/b.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? fs::absolute(path, error).lexically_normal() : resolved;
}

// None for a device, a pipe or a socket.
std::optional<identity> identity_of(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return std::nullopt;
    return identity{status.st_dev, status.st_ino, {}};
  }
  // Device and inode stay 0 here, so the path alone tells two such names apart.
  return identity{0, 0, made_at(path).string()};
}

// A name a run's log takes in the --keep directory: run-0001.out,
// native-0002.stacks.
bool is_log_name(const std::string& name) {
  for (const std::string prefix : {"run-", "native-"}) {
    if (!name.starts_with(prefix)) continue;
    // In run-0001.out the digits end at index 8, leaving .out; run-.out has no digits and run-12
    // no suffix, so neither is a log name.
    const size_t digits = name.find_first_not_of("0123456789", prefix.size());
    if (digits == prefix.size() || digits == std::string::npos) return false;
    const std::string suffix = name.substr(digits);
    return suffix == ".out" || suffix == ".err" || suffix == ".stacks" || suffix == ".check";
  }
  return false;
}

struct named_file {
  std::string option;
  std::string path;
  bool output;
  std::optional<identity> file;
};

std::string as_given(const named_file& each) { return each.option + " " + each.path; }

}  // namespace

failure outputs_overlapping(const options& chosen) {
  std::vector<named_file> files;
  const auto add = [&](const char* option, const std::string& path, bool output) {
    if (!path.empty()) files.push_back({option, path, output, identity_of(path)});
  };
  add("--expect-stdout", chosen.expect_stdout_file, false);
  add("--junit", chosen.junit_file, true);
  add("--summary-json", chosen.summary_json_file, true);
  add("--html", chosen.html_file, true);
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = i + 1; j < files.size(); ++j) {
      const named_file& a = files[i];
      const named_file& b = files[j];
      // The only input is added first, so testing b alone for output covers every pair. Two
      // devices both lack an identity and would compare equal, hence the test of a.file.
      if (!b.output || !a.file || a.file != b.file) continue;
      return as_given(a) + " and " + as_given(b) + " are the same file: " +
             (a.output ? std::string("one would overwrite the other") : "it would be overwritten");
    }
  }
  if (chosen.keep_directory.empty()) return std::nullopt;
  const std::optional<identity> keep = identity_of(chosen.keep_directory);
  for (const named_file& each : files) {
    // Were keep without an identity, an output to a device would compare equal to it.
    if (!each.output || !keep) continue;
    if (each.file == keep) return as_given(each) + " is the --keep directory";
    // A bare file name has an empty parent, taken below as the current directory.
    const fs::path parent = fs::path(each.path).parent_path();
    if (identity_of(parent.empty() ? "." : parent.string()) == keep &&
        is_log_name(fs::path(each.path).filename().string()))
      return as_given(each) + " is in the --keep directory " + chosen.keep_directory +
             ", where a run's log takes that name";
  }
  return std::nullopt;
}

}  // namespace tulve_tool
