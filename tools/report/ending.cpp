/*
 * Writes what a command ends with: its text, then a JUnit file and an HTML page where they were
 * asked for. summary_ending_of gathers these for a run's summary, and write_ending puts them out
 * and returns the exit status.
 */
#include "report/ending.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "base/io.h"
#include "base/message.h"
#include "base/text.h"

namespace tulve_tool {

failure open_junit_file(const std::string& path, int& fd) {
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "--junit " + path + ": " + strerror(errno);
  return std::nullopt;
}

// The ending keeps a pointer and a reference to `all`, so the caller must keep that vector alive
// until write_ending is done. The page is copied and needs no such care.
ending summary_ending_of(const std::vector<series>& all, const summary_context& context, html_heading page) {
  ending the_end;
  the_end.status = runs_status(all);
  the_end.text = format_summary(all, context);
  the_end.junit_runs = &all;
  the_end.junit.timeout_seconds = context.timeout_seconds;
  the_end.junit.interrupted = context.interrupted;
  page.title = context.command;
  page.timeout_seconds = context.timeout_seconds;
  page.stop_lines = context.stop_lines;
  page.notes = context.notes;
  if (context.stacks_missing_gdb) page.notes.push_back("no thread stacks: gdb not found");
  page.interrupted = context.interrupted;
  page.case_word = context.case_word;
  the_end.page = [&all, page] { return format_html_report(all, page); };
  return the_end;
}

// A failed write replaces the status but does not stop the later ones, so a closed standard output
// still leaves the files written.
int write_ending(const ending& what) {
  int status = what.status;
  if (const int failed = write_all(STDOUT_FILENO, what.text); failed != 0)
    status = error("cannot write " + what.text_name + ": " + strerror(failed));
  if (what.junit_fd >= 0) {
    if (const int failed = write_junit_file(what.junit_fd, *what.junit_runs, what.junit); failed != 0)
      status = error("--junit " + what.junit_file + ": " + strerror(failed));
  }
  if (what.html != nullptr && what.html->is_open()) {
    if (const failure failed = what.html->commit(what.page())) status = error(*failed);
  }
  return status;
}

}  // namespace tulve_tool
