// A finished run's outcome from how it ended, and the library's lines
// among what it printed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "judge/log_split.h"

namespace tulve_tool {

// Sets the outcome from a waitpid status. `killed_as`: the verdict we
// killed the run for (hung after its timeout, or deadlocked), if we did. A
// run that ended on its own meanwhile (while its stacks were taken) is
// classified by what it did.
void classify(run_record& run, int status, std::optional<outcome> killed_as);

// Adds the library's lines in one run's standard output to the totals: a
// "Call to NAME" line (a pthread_create is seen in the line its new thread
// prints), and "Spurious return from cond_wait". The program's own output
// goes on to `program`, when given.
class library_counter : public output_splitter::receiver {
 public:
  library_counter(std::map<std::string, long long>& calls, long long& spurious_returns,
                  output_splitter::receiver* program = nullptr)
      : calls_(calls), spurious_returns_(spurious_returns), program_(program) {}

  void program(std::string_view bytes) override {
    if (program_ != nullptr) program_->program(bytes);
  }
  void library(std::string_view line) override;
  // The calls among the lines counted by this counter.
  long long calls() const { return own_calls_; }

 private:
  long long own_calls_ = 0;
  std::map<std::string, long long>& calls_;
  long long& spurious_returns_;
  output_splitter::receiver* program_;
};

// The library's calls among the lines of a run's standard output from
// offset `from` to offset `until`, as library_counter counts them, read
// from at most the last `most` bytes of that part; -1 when it cannot be
// read. A run still writing grows its file as fast as it is read: the end
// is where the file stood when it was asked for.
long long calls_from(int fd, off_t from, off_t until, off_t most);

}  // namespace tulve_tool
