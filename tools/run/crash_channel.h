// The command's end of crash stacks. Every run gets the same end of one
// datagram socket pair under a fixed number, named in its environment; a
// run's catcher sends on it when a fatal signal strikes, with a socket of
// its own whose closing lets the run die. Arrivals raise SIGIO, which the
// supervisor waits for with its other signals.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "base/message.h"

namespace tulve_tool {

inline constexpr const char* crash_catcher_file_name = "libpthreads-tulve-crash.so";

// The catcher beside the library, if it is there.
std::optional<std::string> find_crash_catcher(const std::string& library);

class crash_channel {
 public:
  struct request {
    pid_t pid = 0;
    pid_t tid = 0;
    int signal = 0;  // negative: a notice that the program handles this signal itself
    int reply = -1;  // ours to close; -1 with a notice
  };

  crash_channel() = default;
  ~crash_channel();
  crash_channel(const crash_channel&) = delete;
  crash_channel& operator=(const crash_channel&) = delete;

  failure open();
  bool is_open() const { return receiving_ >= 0; }
  // For a run's process_request: {ours, its}.
  std::pair<int, int> inherited() const { return {sending_, run_number_}; }
  // NAME=NUMBER for the run's environment.
  std::string environment_entry() const;
  // The next request that has arrived, without waiting.
  std::optional<request> next();

 private:
  int receiving_ = -1;
  int sending_ = -1;
  int run_number_ = -1;
};

}  // namespace tulve_tool
