// Where the runs' logs are written and kept. With --keep DIR they are
// written under their names in DIR and removed when not kept. Otherwise
// each run writes to nameless files in $TMPDIR (or /tmp), and only the logs
// that are kept are given names, in a directory of ours made there when the
// first of them is kept: nothing is left behind when nothing is kept, even
// by a command that is killed, and the current directory is never written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"

namespace tulve_tool {

struct run_logs {
  std::string name;  // run-0001: the logs are NAME.out, NAME.err, NAME.stacks, NAME.check
  int out = -1;
  int err = -1;
  int stacks = -1;
  int check = -1;  // what the user's check printed
  // The run's own temporary directory, its TMPDIR; empty when it has none.
  std::string directory;
  // Which directory it was when made, to know it again when it is given back.
  dev_t directory_device = 0;
  ino_t directory_inode = 0;
};

class log_store {
 public:
  log_store() = default;
  ~log_store();
  log_store(const log_store&) = delete;
  log_store& operator=(const log_store&) = delete;

  // `keep_directory` empty: the default place.
  failure prepare(const std::string& keep_directory);

  failure open(run_logs& logs);
  failure open_stacks(run_logs& logs);
  failure open_check(run_logs& logs);
  // A fresh directory of the run's own under the user's TMPDIR (or /tmp):
  // one that an earlier run left as it was given, empty, or a new one.
  failure open_directory(run_logs& logs);
  // A nameless file of ours, never kept, for the program's output that a
  // check reads.
  failure open_scratch(int& fd);
  // Gives the logs their names in the log directory and closes them. The
  // stacks are kept only when asked for and not empty, with
  // `stacks_heading` and an empty line before them; `has_stacks` says
  // whether they were. The check's log is kept when not empty, as
  // `has_check` says. The run's directory, when it left anything in it,
  // is moved beside them as NAME.tmp (or, on another file system, left
  // where it is); `kept_directory` is where it is then, or empty.
  failure keep(run_logs& logs, bool with_stacks, const std::string& stacks_heading, bool& has_stacks,
               bool& has_check, std::string& kept_directory);
  // Closes and removes them, and the run's directory with what is in it
  // (one left empty waits for a later run).
  void discard(run_logs& logs);

  // Where kept logs are; empty while none has been kept in a directory of
  // ours.
  const std::string& directory() const { return directory_; }

 private:
  failure open_file(const std::string& name, int& fd);
  std::string keep_directory(run_logs& logs);
  void release_directory(run_logs& logs);
  failure make_directory();

  bool named_ = false;     // written under their names (--keep DIR)
  std::string scratch_;    // where nameless logs are written
  std::string temporary_;  // the user's TMPDIR, or /tmp
  std::string directory_;  // where kept logs go
  // Runs' directories left empty, for later runs: making and removing one
  // for every run takes the lock of a directory that every process of the
  // machine shares.
  struct spare_directory {
    std::string path;
    dev_t device;
    ino_t inode;
  };
  std::vector<spare_directory> spare_;
};

}  // namespace tulve_tool
