#include "run/stacks.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "run/deadlock.h"

namespace tulve_tool {
namespace {

// What gdb attaches to for one process: the process, or, when its main
// thread has exited, each of its threads still going, since gdb cannot
// attach through a zombie leader; it then shows one thread at a time.
std::vector<pid_t> attach_targets(pid_t pid) {
  const auto stat = read_stat(pid);
  const auto tids = task_ids(pid);
  if (!stat || stat->state != 'Z' || process_ended(*stat) || !tids) return {pid};
  std::vector<pid_t> threads;
  for (const pid_t tid : *tids) {
    const auto thread = read_stat(pid, tid);
    if (tid != pid && thread && thread->state != 'Z' && thread->state != 'X') threads.push_back(tid);
  }
  std::sort(threads.begin(), threads.end());
  return threads.empty() ? std::vector<pid_t>{pid} : threads;
}

// The heading of one process's part of the stacks, as gdb's echo command
// takes it: "--- process 1234: ./prog --flag ---", from its command line
// (its name in brackets when it has none), with the backslashes that echo
// would read as escapes doubled and control characters shown as '?'.
std::string process_heading(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string words;
  for (const char* file : {"/cmdline", "/comm"}) {
    std::string text;
    if (FILE* in = fopen((base + file).c_str(), "re")) {
      char buffer[4096];
      for (size_t got; (got = fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
      fclose(in);
    }
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
    if (text.empty()) continue;
    words = file == std::string("/comm") ? "[" + text + "]" : text;
    break;
  }
  std::string heading = "--- process " + std::to_string(pid) + (words.empty() ? "" : ": ");
  for (const char c : words) {
    if (c == '\0') {
      heading += ' ';
    } else if (c == '\\') {
      heading += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      heading += '?';
    } else {
      heading += c;
    }
  }
  return heading + " ---\\n";
}

}  // namespace

std::vector<std::string> gdb_environment() {
  std::vector<std::string> entries = helper_environment();
  std::erase_if(entries, [](const std::string& entry) {
    return entry.starts_with("LC_") || entry.starts_with("LANG=") || entry.starts_with("LANGUAGE=");
  });
  entries.push_back("LC_ALL=C");
  return entries;
}

process_request stack_dump_request(const std::string& gdb, pid_t group,
                                   const std::vector<std::string>& environment, int fd) {
  // A command that runs others (a shell script, a test driver) may hang in
  // any of them: each process of the run's group gets its stacks shown,
  // under a heading of its own when there are several.
  const std::vector<pid_t> members = scan_group(group);
  std::vector<std::pair<pid_t, std::string>> targets;  // and the heading before it
  for (const pid_t member : members) {
    const std::vector<pid_t> each = attach_targets(member);
    for (size_t i = 0; i < each.size(); ++i)
      targets.emplace_back(each[i], members.size() > 1 && i == 0 ? process_heading(member) : std::string());
  }
  process_request request;
  request.file = gdb;
  request.argv = {"gdb", "-batch",
                  // No network here to wait for, and no prompt to answer.
                  "-iex", "set debuginfod enabled off",
                  // A runaway recursion has hundreds of thousands of frames,
                  // more than gdb unwinds in its time; the top ones tell.
                  "-iex", "set backtrace limit 1000"};
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& [target, heading] = targets[i];
    std::vector<std::string> steps;
    if (i > 0) steps.push_back("detach");
    // A heading goes before what attaching prints, so the first process is
    // attached to by a command too.
    if (!heading.empty()) steps.push_back("echo " + std::string(i > 0 ? "\\n" : "") + heading);
    if (i > 0 || !heading.empty()) {
      steps.push_back("attach " + std::to_string(target));
    } else {
      request.argv.insert(request.argv.end(), {"-p", std::to_string(target)});
    }
    steps.push_back("thread apply all bt");
    for (const std::string& step : steps) request.argv.insert(request.argv.end(), {"-ex", step});
  }
  request.environment = &environment;
  request.out_fd = fd;
  request.err_fd = fd;
  return request;
}

namespace {

constexpr std::string_view crash_heading_start = "crashed: thread ";

}  // namespace

std::string crash_stacks_heading(pid_t pid, pid_t tid, int signal) {
  return std::string(crash_heading_start) + std::to_string(tid) + " of process " + std::to_string(pid) +
         " took " + signal_short_name(signal) + "; its stacks as gdb found them there:\n\n";
}

std::string child_crash_stacks_heading(pid_t pid, pid_t tid, int signal) {
  return "a child process crashed: thread " + std::to_string(tid) + " of process " + std::to_string(pid) +
         " took " + signal_short_name(signal) + "; its stacks as gdb found them there:\n\n";
}

pid_t crashing_thread(std::string_view stacks) {
  if (!stacks.starts_with(crash_heading_start)) return 0;
  const std::string_view number = stacks.substr(crash_heading_start.size());
  pid_t tid = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), tid);
  return error == std::errc() && end != number.data() ? tid : 0;
}

namespace {

// gdb's heading of a thread's backtrace names its id as "(LWP N)", or
// "(process N)" for a process without threads.
bool heads_thread(std::string_view line, pid_t tid) {
  if (!line.starts_with("Thread ")) return false;
  const std::string id = std::to_string(tid) + ")";
  return line.find("(LWP " + id) != std::string_view::npos ||
         line.find("(process " + id) != std::string_view::npos;
}

bool is_frame(std::string_view line) { return line.starts_with("#"); }

// A frame line with its number replaced, padded as gdb pads it.
std::string renumbered(std::string_view line, int number) {
  const size_t digits_end = line.find_first_not_of("0123456789", 1);
  if (digits_end == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(digits_end);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::string label = "#" + std::to_string(number);
  while (label.size() < 3) label += ' ';
  return label + " " + std::string(rest);
}

}  // namespace

std::string crashing_thread_first(std::string_view stacks, pid_t tid) {
  // The heading, after the blank line that parts it from what came before.
  std::string_view heading;
  std::string_view rest = stacks;
  const size_t start = stacks.find_first_not_of('\n');
  const size_t heading_end = stacks.find(":\n\n");
  if (start != std::string_view::npos && heading_end != std::string_view::npos &&
      stacks.substr(start, heading_end - start).find('\n') == std::string_view::npos &&
      stacks.substr(0, heading_end).ends_with("found them there")) {
    heading = stacks.substr(0, heading_end + 3);
    rest = stacks.substr(heading_end + 3);
  }
  const std::vector<std::string_view> lines = lines_of(rest);
  size_t first = 0;
  while (first < lines.size() && !heads_thread(lines[first], tid)) ++first;
  if (first == lines.size()) return std::string(stacks);
  size_t last = first + 1;  // one past the block
  while (last < lines.size() && (is_frame(lines[last]) || lines[last].starts_with("Backtrace stopped") ||
                                 lines[last].starts_with("(More stack frames follow")))
    ++last;
  size_t signal_frame = first + 1;
  while (signal_frame < last && lines[signal_frame].find("<signal handler called>") == std::string_view::npos)
    ++signal_frame;
  const size_t top = signal_frame < last ? signal_frame + 1 : first + 1;
  std::string arranged(heading);
  arranged += std::string(lines[first]) + "\n";
  int number = 0;
  for (size_t i = top; i < last; ++i)
    arranged += (is_frame(lines[i]) ? renumbered(lines[i], number++) : std::string(lines[i])) + "\n";
  arranged += "\n";
  // The rest as it was; the blank line that followed the block goes with it.
  size_t resume = last < lines.size() && lines[last].empty() ? last + 1 : last;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i >= first && i < resume) continue;
    arranged += lines[i];
    if (i + 1 < lines.size()) arranged += "\n";
  }
  return arranged;
}

namespace {

int read_from(int fd, off_t from, std::string& text) {
  char buffer[64 * 1024];
  for (off_t at = from;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
}

// Writes `text` at `from`, and makes it the end of the file; gdb wrote
// through the same open file, so what is written next goes on from there.
int write_end(int fd, off_t from, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t put = pwrite(fd, text.data() + done, text.size() - done, from + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    done += static_cast<size_t>(put);
  }
  const off_t end = from + static_cast<off_t>(text.size());
  if (ftruncate(fd, end) != 0) return errno;
  return lseek(fd, end, SEEK_SET) < 0 ? errno : 0;
}

}  // namespace

int put_crashing_thread_first(int fd, pid_t tid, off_t from) {
  std::string text;
  if (const int error = read_from(fd, from, text); error != 0) return error;
  const std::string arranged = crashing_thread_first(text, tid);
  return arranged == text ? 0 : write_end(fd, from, arranged);
}

int put_last_part_first(int fd, off_t from) {
  std::string text;
  if (const int error = read_from(fd, 0, text); error != 0) return error;
  if (from <= 0 || static_cast<size_t>(from) >= text.size()) return 0;
  std::string last = text.substr(static_cast<size_t>(from));
  while (last.starts_with("\n")) last.erase(0, 1);
  if (!last.ends_with("\n")) last += "\n";
  return write_end(fd, 0, last + "\n" + text.substr(0, static_cast<size_t>(from)));
}

}  // namespace tulve_tool
