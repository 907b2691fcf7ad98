// The log is exact whatever surrounds the program: one table of cells over
// how standard output is buffered, which allocator sits beside the library
// and where, where the output goes, and whether the program is run by hand
// or by the command's stress mode. In every cell the log holds each of the
// host's lines exactly once, every line whole, and no library line beyond
// those that the same allocator in the same place makes without buffering.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "host_run.h"
#include "regular_entry_points.h"
#include "robustness.h"

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

// line, unbuffered and fixed are coreutils' libstdbuf preloaded last with
// _STDBUF_O set, as `stdbuf -o` would set it but without running stdbuf
// itself under the library. host_line and host_full are the host's own
// setvbuf, made after the library has written its first line.
enum class buffering { none, line, unbuffered, fixed, host_line, host_full };
// early_runtime is glibc's malloc with a host whose runtime calls
// pthread_once from its constructor, before libstdbuf's (libstdc++ does so
// since GCC 13): the library's first line then comes before the buffering
// is chosen.
enum class allocator { glibc, jemalloc, tcmalloc, early_runtime };
enum class form { by_hand, stress };

struct cell {
  form run_as;
  buffering buffered;
  allocator beside;
  bool allocator_first;
  output_to output;
};

constexpr const char* fixed_size = "4096";

bool uses_libstdbuf(buffering buffered) {
  return buffered == buffering::line || buffered == buffering::unbuffered || buffered == buffering::fixed;
}

const char* stdbuf_mode(buffering buffered) {
  return buffered == buffering::line ? "L" : buffered == buffering::unbuffered ? "0" : fixed_size;
}

// Whether each line leaves the buffer as soon as it is complete, so that a
// run ending in _exit loses none of the log. stdio line-buffers a terminal
// of its own accord; the command line-buffers its runs unless told not to.
bool written_line_by_line(const cell& each) {
  switch (each.buffered) {
    case buffering::line:
    case buffering::unbuffered:
    case buffering::host_line:
      return true;
    case buffering::none:
      return each.run_as == form::by_hand && each.output == output_to::terminal;
    case buffering::fixed:
    case buffering::host_full:
      return false;
  }
  return false;
}

const char* host_mode(buffering buffered) {
  return buffered == buffering::host_line ? "line" : buffered == buffering::host_full ? "full" : "keep";
}

std::string cell_name(const testing::TestParamInfo<cell>& info) {
  const cell& each = info.param;
  static const char* const buffered[] = {"None", "Line", "Unbuffered", "Fixed", "HostLine", "HostFull"};
  static const char* const beside[] = {"Glibc", "Jemalloc", "Tcmalloc", "EarlyRuntime"};
  static const char* const output[] = {"File", "Pipe", "Terminal"};
  std::string name = each.run_as == form::by_hand ? "ByHand_" : "Stress_";
  name += buffered[static_cast<int>(each.buffered)];
  name += std::string("_") + beside[static_cast<int>(each.beside)];
  if (each.beside == allocator::jemalloc || each.beside == allocator::tcmalloc) {
    name += each.allocator_first ? "First" : "After";
  }
  if (each.run_as == form::by_hand) name += std::string("_") + output[static_cast<int>(each.output)];
  return name;
}

// For gtest's messages, which would otherwise show the cell's bytes.
void PrintTo(const cell& each, std::ostream* out) { *out << cell_name({each, 0}); }

std::vector<cell> every_cell() {
  const buffering bufferings[] = {buffering::none,  buffering::line,      buffering::unbuffered,
                                  buffering::fixed, buffering::host_line, buffering::host_full};
  const std::pair<allocator, bool> placements[] = {
      {allocator::glibc, false},   {allocator::jemalloc, true},  {allocator::jemalloc, false},
      {allocator::tcmalloc, true}, {allocator::tcmalloc, false}, {allocator::early_runtime, false}};
  std::vector<cell> cells;
  for (const buffering buffered : bufferings) {
    for (const auto& [beside, first] : placements) {
      for (const output_to output : {output_to::file, output_to::pipe, output_to::terminal}) {
        cells.push_back({form::by_hand, buffered, beside, first, output});
      }
      // The command always puts the library first in LD_PRELOAD, and its
      // runs write to log files.
      if (!first) cells.push_back({form::stress, buffered, beside, false, output_to::file});
    }
  }
  return cells;
}

#define TULVE_ENTRY_POINT_NAME(frame, name, shape, lookup) "Call to " #name,
const std::set<std::string> library_lines = {
    TULVE_REGULAR_ENTRY_POINTS(TULVE_ENTRY_POINT_NAME) "Call to pthread_create", "Call to pthread_cond_wait"};
#undef TULVE_ENTRY_POINT_NAME

const std::vector<std::string> host_part = {
    "Call to pthread_mutex_lock", "host line 1", "Call to pthread_mutex_unlock",
    "Call to pthread_mutex_lock", "host line 2", "Call to pthread_mutex_unlock",
    "Call to pthread_mutex_lock", "host line 3", "Call to pthread_mutex_unlock",
};

// A log split around the host's own part: what the allocator and the
// libraries' start-up wrote before it, and what was written after it.
struct log_parts {
  std::vector<std::string> start_up;
  std::vector<std::string> after_host;
};

// Records a failure for every torn or unknown line, and for a host part that
// is not there exactly once, whole and in order.
log_parts split_log(const std::string& text) {
  log_parts parts;
  if (!text.empty() && text.back() != '\n') ADD_FAILURE() << "the log ends inside a line";
  const std::vector<std::string> lines = lines_of(text);
  std::vector<std::size_t> host_starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool host_line = lines[i].rfind("host line ", 0) == 0;
    if (!host_line && library_lines.count(lines[i]) == 0)
      ADD_FAILURE() << "torn or unknown line: \"" << lines[i] << '"';
    if (host_line && count_line(text, lines[i]) != 1)
      ADD_FAILURE() << '"' << lines[i] << "\" is not there once";
    if (lines[i] == host_part[1]) host_starts.push_back(i - 1);
  }
  const bool whole = host_starts.size() == 1 && host_starts[0] + host_part.size() <= lines.size() &&
                     std::equal(host_part.begin(), host_part.end(), lines.begin() + host_starts[0]);
  if (!whole) {
    ADD_FAILURE() << "the host's lines are not there once, whole and in order";
    return parts;
  }
  parts.start_up.assign(lines.begin(), lines.begin() + host_starts[0]);
  parts.after_host.assign(lines.begin() + host_starts[0] + host_part.size(), lines.end());
  return parts;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  auto next = whole.begin();
  for (const auto& line : part) {
    next = std::find(next, whole.end(), line);
    if (next == whole.end()) return false;
    ++next;
  }
  return true;
}

// A root without /dev/pts mounted (a bare chroot) has none to give; the
// error is empty when one can be had.
std::string pseudo_terminal_error() {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::strerror(errno);
  close(master);
  close(slave);
  return "";
}

class LogMatrix : public testing::TestWithParam<cell> {
 protected:
  static std::string host() {
    return host_path(GetParam().beside == allocator::early_runtime ? "log_matrix_early_host"
                                                                   : "log_matrix_host");
  }

  // By hand: LD_PRELOAD=rand_zero[:allocator]:library[:allocator][:libstdbuf].
  host_run by_hand(buffering buffered, const char* end = "return", const char* allocate = nullptr) const {
    const cell& each = GetParam();
    host_run run;
    run.argv = {host(), host_mode(buffered), end};
    if (allocate != nullptr) run.argv.push_back(allocate);
    run.preload = {stub_path("rand_zero")};
    if (each.allocator_first && !allocator_.empty()) run.preload.push_back(allocator_);
    run.preload.push_back(library_path());
    if (!each.allocator_first && !allocator_.empty()) run.preload.push_back(allocator_);
    if (uses_libstdbuf(buffered)) {
      run.preload.push_back(libstdbuf_);
      run.environment.emplace_back("_STDBUF_O", stdbuf_mode(buffered));
    }
    run.timeout_seconds = 30;
    return run;
  }

  // The logs of two runs under the command's stress mode, which preloads
  // the library ahead of our LD_PRELOAD and line-buffers the runs unless
  // told not to.
  std::vector<std::string> stress_logs(buffering buffered, const char* end) const {
#ifdef TULVE_TOOL_PATH
    const std::string directory = fs::temp_directory_path() / ("tulve-matrix-" + std::to_string(getpid()));
    fs::remove_all(directory);
    host_run run;
    run.argv = {TULVE_TOOL_PATH, "--runs", "2", "--keep", directory, "--keep-all"};
    // Its own line buffering would replace the _STDBUF_O given here.
    if (buffered == buffering::none || buffered == buffering::unbuffered || buffered == buffering::fixed) {
      run.argv.push_back("--no-line-buffer");
    }
    run.argv.insert(run.argv.end(), {"--", host(), host_mode(buffered), end});
    std::string preload = stub_path("rand_zero");
    if (!allocator_.empty()) preload += ":" + allocator_;
    if (buffered == buffering::unbuffered || buffered == buffering::fixed) {
      preload += ":" + libstdbuf_;
      run.environment.emplace_back("_STDBUF_O", stdbuf_mode(buffered));
    }
    run.environment.emplace_back("LD_PRELOAD", preload);
    run.timeout_seconds = 60;
    const host_result result = run_host(run);
    EXPECT_EQ(result.exit_status, 0) << describe(result);
    std::vector<std::string> logs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      if (entry.path().extension() == ".out") logs.push_back(entry.path());
    }
    std::sort(logs.begin(), logs.end());
    std::vector<std::string> texts;
    for (const auto& log : logs) {
      std::ifstream in(log, std::ios::binary);
      texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove_all(directory, error);
    EXPECT_EQ(texts.size(), 2u) << "kept logs in " << directory;
    return texts;
#else
    (void)buffered;
    (void)end;
    return {};
#endif
  }

  // The cell's own logs: one by hand, two in stress mode.
  std::vector<std::string> cell_logs(const char* end) const {
    const cell& each = GetParam();
    if (each.run_as == form::stress) return stress_logs(each.buffered, end);
    host_run run = by_hand(each.buffered, end);
    run.output = each.output;
    const host_result result = run_host(run);
    EXPECT_EQ(result.exit_status, 0) << describe(result);
    return {result.out};
  }

  std::string allocator_;
  std::string libstdbuf_;
};

TEST_P(LogMatrix, EachHostLineOnceWholeAndNoLineAdded) {
  const cell& each = GetParam();
  if (sanitized_build() && (each.beside != allocator::glibc || each.run_as == form::stress)) {
    GTEST_SKIP() << "the address sanitizer brings its own allocator, and its runtime must come first";
  }
  if (each.output == output_to::terminal) {
    const std::string error = pseudo_terminal_error();
    if (!error.empty()) {
      // CI's roots mount a devpts of their own, so there it is a fault.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::strcmp(ci, "true") == 0)
        FAIL() << "no pseudo-terminal can be opened: " << error;
      GTEST_SKIP() << "no pseudo-terminal can be opened here: " << error;
    }
  }
#ifndef TULVE_TOOL_PATH
  if (each.run_as == form::stress) GTEST_SKIP() << "the pthreads-tulve command is not part of this build";
#endif
  if (each.beside == allocator::jemalloc) {
    REQUIRE_INSTALLED(jemalloc, "libjemalloc2", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2");
    allocator_ = jemalloc;
  } else if (each.beside == allocator::tcmalloc) {
    REQUIRE_INSTALLED(tcmalloc, "libtcmalloc-minimal4", "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4");
    if (glibc_older_than("2.34")) {
      GTEST_SKIP() << "tcmalloc cannot initialise beside the library before glibc 2.34 (this is "
                   << gnu_get_libc_version() << ")";
    }
    allocator_ = tcmalloc;
  }
  if (uses_libstdbuf(each.buffered)) {
    REQUIRE_INSTALLED(libstdbuf, "coreutils", "/usr/libexec/coreutils/libstdbuf.so");
    libstdbuf_ = libstdbuf;
  }

  // The allocator's own calls: the same placement, unbuffered by anyone,
  // written to a file.
  const host_result baseline_run = run_host(by_hand(buffering::none));
  ASSERT_EQ(baseline_run.exit_status, 0) << describe(baseline_run);
  const log_parts baseline = split_log(baseline_run.out);
  ASSERT_FALSE(HasFailure()) << "the baseline itself:\n" << describe(baseline_run);

  // libstdbuf allocates a fixed-size buffer with malloc in its constructor,
  // and the allocator's calls for it come before the host's first line. They
  // may be many: jemalloc fills a thread cache on a size's first allocation,
  // about 120 calls for 4096 bytes. Their number is measured by the host
  // making the same allocation itself, and a few lines are allowed beyond it
  // for an allocation made before the allocator's own constructor has run
  // (tcmalloc then adds a pthread_self).
  std::size_t allowed_extra = 0;
  if (each.buffered == buffering::fixed) {
    const host_result allocating = run_host(by_hand(buffering::none, "return", fixed_size));
    ASSERT_EQ(allocating.exit_status, 0) << describe(allocating);
    const std::size_t measured = split_log(allocating.out).start_up.size();
    allowed_extra = std::max(measured, baseline.start_up.size()) - baseline.start_up.size() + 4;
  }

  // jemalloc's own calls vary a little from run to run: it purges unused
  // memory on a clock, and each purge tries its locks. Beside it, the lines
  // around the host's are compared by number, within that jitter.
  const std::size_t jitter = each.beside == allocator::jemalloc ? 8 : 0;
  const auto expect_near = [](const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                              std::size_t more, std::size_t fewer, const char* where) {
    EXPECT_LE(lines.size(), expected.size() + more) << "lines added " << where;
    EXPECT_GE(lines.size() + fewer, expected.size()) << "lines lost " << where;
  };

  const std::vector<std::string> logs = cell_logs("return");
  for (const auto& log : logs) {
    const log_parts parts = split_log(log);
    if (HasFailure()) {
      ADD_FAILURE() << "the log:\n" << log.substr(0, 6000);
      return;
    }
    if (jitter > 0) {
      expect_near(parts.start_up, baseline.start_up, allowed_extra + jitter, jitter, "before the host's");
      expect_near(parts.after_host, baseline.after_host, jitter, jitter, "after the host's");
      continue;
    }
    EXPECT_EQ(parts.after_host, baseline.after_host);
    if (allowed_extra == 0) {
      EXPECT_EQ(parts.start_up, baseline.start_up);
    } else {
      EXPECT_TRUE(is_subsequence(baseline.start_up, parts.start_up))
          << "lines lost or reordered before the host's";
      EXPECT_LE(parts.start_up.size(), baseline.start_up.size() + allowed_extra);
    }
  }

  // Nothing is left waiting in the buffer when the program ends without
  // flushing it.
  if (written_line_by_line(each) && !logs.empty()) {
    const log_parts returned = split_log(logs.front());
    for (const auto& log : cell_logs("_exit")) {
      if (jitter == 0) {
        EXPECT_EQ(log, logs.front()) << "ending with _exit";
        continue;
      }
      const log_parts parts = split_log(log);
      expect_near(parts.start_up, returned.start_up, jitter, jitter, "before the host's, ending with _exit");
      expect_near(parts.after_host, returned.after_host, jitter, jitter,
                  "after the host's, ending with _exit");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, LogMatrix, testing::ValuesIn(every_cell()), cell_name);

}  // namespace
