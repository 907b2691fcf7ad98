/*
 * Builds the JSON summary of a session piece by piece and keeps a whole, readable file at its path
 * while the runs go on. open prepares the fixed head and a nameless file for the run records,
 * add_run collects records there through a buffer, and checkpoint and finish join head, records
 * and totals in write_whole. A regular file is replaced by a rename; a device or pipe is written
 * once, by finish. The first errno stays in error_, stops further writing and is reported by
 * finish.
 */
#include "report/summary_json.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/io.h"
#include "base/text.h"
#include "judge/significance.h"
#include "version.h"

namespace tulve_tool {
namespace {

// Records gather in memory up to 65536 bytes, so that a small one need not cost a write of its
// own.
constexpr size_t flush_at = 64 * 1024;

namespace key = summary_key;

// "name": value
std::string member(std::string_view name, const std::string& value) {
  // Only the name is quoted here. The value goes in as it stands, so it has to be JSON already:
  // callers pass text through json_string first.
  return json_string(name) + ": " + value;
}

// {"a": 1, "b": 2}
std::string object(std::initializer_list<std::string> members) {
  std::string text = "{";
  // A length over 1 means that something follows the brace, so the first member gets no comma.
  for (const std::string& each : members) text += (text.size() > 1 ? ", " : "") + each;
  return text + "}";
}

std::string words(const std::vector<std::string>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) text += (i > 0 ? ", " : "") + json_string(list[i]);
  return text + "]";
}

// Empty text becomes null, which lets a reader tell a setting that was not given from one that
// was.
std::string optional_text(const std::string& text) { return text.empty() ? "null" : json_string(text); }

std::string flag(bool value) { return value ? "true" : "false"; }

template <typename number>
std::string whole_or_null(const std::optional<number>& value) {
  return value ? std::to_string(*value) : "null";
}

std::string settings(const summary_settings& chosen, const slice& share,
                     const std::string& expect_stdout_sha256) {
  // Settings that were not given are written as null and not left out, so a reader finds the same
  // names whichever options were used.
  return object({
      // No number of runs: --duration alone.
      member(key::runs, whole_or_null(chosen.runs)),
      member(key::shard, object({member(key::index, std::to_string(share.index)),
                                 member(key::count, std::to_string(share.count))})),
      member(key::jobs, std::to_string(chosen.jobs)),
      member(key::timeout_seconds, json_number(chosen.timeout_seconds)),
      member(key::deadlock_after_seconds, json_number(chosen.deadlock_after_seconds)),
      member(key::compare, flag(chosen.compare)),
      member(key::each_test, flag(chosen.each_test)),
      member(key::ctest, flag(chosen.suite)),
      member(key::until_failure, flag(chosen.until_failure)),
      member(key::max_failures, whole_or_null(chosen.max_failures)),
      member(key::duration, optional_text(chosen.duration_text)),
      member(key::duration_seconds, chosen.duration_seconds ? json_number(*chosen.duration_seconds) : "null"),
      member(key::line_buffer, flag(chosen.line_buffer)),
      member(key::expect_stdout, optional_text(chosen.expect_stdout_file)),
      member(key::expect_stdout_sha256, optional_text(expect_stdout_sha256)),
      member(key::expect_exit, whole_or_null(chosen.expect_exit)),
      member(key::check, optional_text(chosen.check_command)),
  });
}

// What the counts mean, for a program that would rather not work it out:
// the rate with its interval, the first failing run, and with no failure
// the rate that the runs rule out. Derived from the counts, so that a
// reader (merge) recomputes them over whatever it joins.
std::string rates(const series& each) {
  // Slow and skipped runs have no verdict to count.
  const long long runs = each.judged(), failures = each.not_passed();
  // Gives members without braces, for series_totals to set inside its own object. No judged run
  // makes the rate, interval and bound null; failures give a rate and interval but a null bound;
  // judged runs without a failure give a rate of 0, its interval and the bound.
  std::string text = member(key::failures, std::to_string(failures)) + ", ";
  if (runs == 0) {
    text += member(key::failure_rate, "null") + ", " + member(key::failure_rate_interval, "null");
  } else {
    const interval range = wilson_interval(failures, runs);
    text +=
        member(key::failure_rate, json_number(static_cast<double>(failures) / static_cast<double>(runs))) +
        ", " +
        member(
            key::failure_rate_interval,
            object({member(key::method, json_string("wilson")), member(key::confidence, "0.95"),
                    member(key::low, json_number(range.low)), member(key::high, json_number(range.high))}));
  }
  text += ",\n     " + member(key::first_failure_run, whole_or_null(each.first_failure)) + ", ";
  if (runs == 0 || failures > 0) return text + member(key::no_failure_bound, "null");
  return text + member(key::no_failure_bound,
                       object({member(key::confidence, json_number(bound_confidence)),
                               member(key::rate, json_number(ruled_out_rate(runs))),
                               member(key::one_run_in, std::to_string(ruled_out_one_in(runs)))}));
}

// The case a series runs, with --each-test.
std::string test_member(const series& each) {
  // Begins with a comma because it follows the series' name, and is empty when there is no test.
  return each.test.empty() ? std::string() : ", " + member(key::test, json_string(each.test));
}

std::string counts_of(const series& each) {
  std::string text = "{";
  // Outcomes with a count of zero are written too, unlike in the printed table, so the set of
  // names stays the same.
  for (int i = 0; i < outcome_count; ++i) {
    const auto result = static_cast<outcome>(i);
    text += (i > 0 ? ", " : "") + member(outcome_id(result), std::to_string(each.count(result)));
  }
  return text + "}";
}

std::string calls_of(const series& each) {
  std::string text = "{";
  for (const auto& [name, total] : each.calls)
    text += (text.size() > 1 ? ", " : "") + member(name, std::to_string(total));
  return text + "}";
}

std::string kinds_of(const series& each) {
  std::string text = "[";
  bool first = true;
  for (const failure_kind* kind : each.kinds_by_frequency()) {
    text += std::string(first ? "" : ",") + "\n       " +
            object({member(key::id, json_string(kind->id)),
                    member(key::verdict, json_string(outcome_id(kind->verdict))),
                    member(key::signature, json_string(kind->signature)),
                    member(key::runs, std::to_string(kind->runs)),
                    member(key::first_run, std::to_string(kind->first_run))});
    first = false;
  }
  // An empty list closes at once as "[]"; otherwise the bracket goes on a line of its own.
  return text + (first ? "]" : "\n     ]");
}

std::string series_totals(const series& each, double timeout_seconds) {
  // Worked out from this series and the timeout given; null is written when there is no
  // suggestion.
  const auto suggested = suggested_timeout(each, timeout_seconds);
  return "    {" + member(key::name, json_string(series_key(each))) + test_member(each) + ", " +
         member(key::preloaded, flag(each.preloaded)) + ", " +
         member(key::planned, std::to_string(each.planned)) + ", " +
         member(key::finished, std::to_string(each.finished())) + ", " +
         member(key::stopped_early, flag(each.stopped_early)) + ",\n     " +
         member(key::counts, counts_of(each)) + ",\n     " + member(key::calls, calls_of(each)) + ",\n     " +
         member(key::spurious_returns, std::to_string(each.spurious_returns)) + ",\n     " +
         member(key::kinds, kinds_of(each)) + ",\n     " +
         member(key::suggested_timeout_seconds, suggested ? json_number(*suggested) : "null") + ", " +
         rates(each) + "}";
}

}  // namespace

std::string json_number(double value) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(value)) return "0";
  // Shortest first: a time such as 0.25 stays 0.25, yet every double reads
  // back exactly (17 significant digits always suffice).
  char text[32];
  // 0.1 reads back from 15 digits and stays "0.1". The sum 0.1 + 0.2 gives "0.3" at 15 and 16
  // digits, which is another double, so it goes on to 17 and "0.30000000000000004". The longest
  // such text has 24 characters and fits the buffer.
  for (const int digits : {15, 16, 17}) {
    snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

std::string_view series_key(const series& runs) {
  // The test is no part of the key: series of different cases share it, and the member from
  // test_member tells them apart.
  return runs.preloaded ? summary_key::library_series : summary_key::native_series;
}

summary_file::~summary_file() {
  // finish sets the descriptor to -1, so this closes it only when finish was not reached. The
  // records have no name and go with it.
  if (records_fd_ >= 0) close(records_fd_);
}

namespace {

// A nameless file in `directory`, or in TMPDIR when that cannot be.
int nameless_file(const std::string& directory) {
  for (const std::string& place : {directory, std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp")}) {
    // Some file systems do not support O_TMPFILE. The fallback makes a named file and unlinks it
    // at once, which likewise leaves nothing behind after the last close. Both ways set
    // close-on-exec, so programs started later do not inherit the descriptor.
    int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string name = place + "/.pthreads-tulve-XXXXXX";
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) unlink(name.c_str());
    }
    if (fd >= 0) return fd;
  }
  return -1;
}

// Copies `size` bytes of `from` from its start to the end of `to`: in the
// kernel where it can, by reads and writes elsewhere. Returns 0 or an errno.
int copy_start(int from, off_t size, int to) {
  off_t at = 0;
  while (at < size) {
    // The offset is passed in, so the kernel leaves the file position of `from` alone.
    // flush_records depends on that: its next write has to land after the last record. pread below
    // keeps to the same rule.
    loff_t in = at;
    const ssize_t copied = copy_file_range(from, &in, to, nullptr, static_cast<size_t>(size - at), 0);
    if (copied > 0) {
      at += copied;
      continue;
    }
    if (copied < 0 && errno == EINTR) continue;
    // These errors mean that the kernel cannot copy between these two files, and a result of 0 is
    // treated alike. The loop below then goes on from `at`, so bytes already copied are not
    // written twice.
    if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return errno;
    break;
  }
  char buffer[64 * 1024];
  while (at < size) {
    const ssize_t got =
        pread(from, buffer, std::min<size_t>(sizeof buffer, static_cast<size_t>(size - at)), at);
    if (got < 0 && errno == EINTR) continue;
    // An end of file before `size` means that fewer records are there than were counted, which is
    // reported as EIO so that a short file does not replace a good one.
    if (got <= 0) return got < 0 ? errno : EIO;
    if (const int failed = write_all(to, std::string_view(buffer, static_cast<size_t>(got)))) return failed;
    at += got;
  }
  return 0;
}

std::string parent_of(const std::string& path) {
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

failure summary_file::open(const std::string& path, const summary_header& header) {
  path_ = path;
  struct stat status;
  const bool exists = stat(path.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) return "--summary-json " + path + ": " + strerror(EISDIR);
  // A device or a pipe is written into, not replaced by a file renamed
  // over it (which would take /dev/null away from the whole system).
  in_place_ = exists && !S_ISREG(status.st_mode);
  // A symbolic link to a file stays one: the file it names is replaced.
  struct stat link;
  if (!in_place_ && exists && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // realpath allocates its result, so it is freed once copied. If it fails, path_ stays as
    // given.
    if (char* target = realpath(path.c_str(), nullptr)) {
      path_ = target;
      free(target);
    }
  }
  // A file made now would be rw-r--r-- under the umask.
  const mode_t mask = umask(022);
  // The umask can be read only by setting it, so it is put back at once; a file made by another
  // thread in between would get 022. A umask of 027 gives the mode 0640. write_whole applies it
  // with fchmod, since mkostemp makes files for their owner only.
  umask(mask);
  mode_ = 0666 & ~mask;
  // Found out now rather than at the first checkpoint.
  if (in_place_) {
    if (access(path.c_str(), W_OK) != 0) return "--summary-json " + path + ": " + strerror(errno);
  } else {
    // Making a file beside the target tries out what write_whole will do later; the rights of the
    // target itself would not tell whether that works.
    std::string probe = path_ + ".XXXXXX";
    const int probe_fd = mkostemp(probe.data(), O_CLOEXEC);
    if (probe_fd < 0) return "--summary-json " + path + ": " + strerror(errno);
    close(probe_fd);
    unlink(probe.c_str());
  }
  const char* temporary = getenv("TMPDIR");
  // Beside the target the records share its file system, where an in-kernel copy is most likely to
  // work. A device's own directory is no place for them, so they then go to the temporary
  // directory.
  records_fd_ = nameless_file(!in_place_                                   ? parent_of(path_)
                              : temporary != nullptr && *temporary != '\0' ? std::string(temporary)
                                                                           : std::string("/tmp"));
  if (records_fd_ < 0) return "--summary-json " + path + ": " + strerror(errno);
  const summary_settings& chosen = header.chosen;
  timeout_seconds_ = chosen.timeout_seconds;
  // Built once and repeated in each rewrite. It ends inside the open list of runs, which add_run
  // fills and write_whole closes.
  header_ = "{\n  " + member(key::format, json_string(summary_format_name)) + ",\n  " +
            member(key::format_version, std::to_string(summary_format_version)) + ",\n  " +
            member(key::version, json_string(tulve_version)) + ",\n  " +
            member(key::host, json_string(header.host)) + ",\n  " +
            member(key::started, json_string(header.started)) + ",\n  " +
            member(key::session, json_string(header.session)) + ",\n  " +
            member(key::command, words(chosen.command)) + ",\n  " +
            member(key::command_line, words(header.invocation)) + ",\n  " +
            member(key::settings, settings(chosen, header.share, header.expect_stdout_sha256)) +
            (chosen.each_test ? ",\n  " + member(key::disabled_tests, words(header.disabled_tests))
                              : std::string()) +
            ",\n  " + member(key::runs, "[");
  return std::nullopt;
}

void summary_file::add_run(const series& target, const run_record& run) {
  // Without an open file a call does nothing, so this may be called before open, after a failed
  // one or after finish.
  if (records_fd_ < 0) return;
  // The separator goes ahead of a record, not after it, so the list can be closed after whichever
  // record came last.
  std::string text = first_run_ ? "\n" : ",\n";
  first_run_ = false;
  text += "    {" + member(key::series, json_string(series_key(target))) + test_member(target) + ", " +
          member(key::run, std::to_string(run.index)) + ", " +
          member(key::outcome, json_string(outcome_id(run.result))) + ", " +
          member(key::seconds, json_number(run.seconds));
  // From here on a member is written only where the outcome or the series gives it a meaning; a
  // reader has to expect it to be absent.
  if (run.result == outcome::failed) {
    text += ", " + member(key::exit_status, std::to_string(run.exit_status));
    if (run.expected_exit != 0) text += ", " + member(key::expected_exit, std::to_string(run.expected_exit));
  }
  if (run.result == outcome::crashed) text += ", " + member(key::signal, std::to_string(run.signal));
  if (target.preloaded) text += ", " + member(key::calls, std::to_string(run.calls));
  if (run.result == outcome::slow || run.result == outcome::hung)
    text += ", " + member(key::late_calls, std::to_string(run.late_calls)) + ", " +
            member(key::late_seconds, json_number(run.late_seconds));
  if (!run.kind.empty()) text += ", " + member(key::kind, json_string(run.kind));
  if (run.result == outcome::deadlocked && run.waits.processes > 0)
    text += ", " + member(key::waits, object({member(key::processes, std::to_string(run.waits.processes)),
                                              member(key::futex, std::to_string(run.waits.futex)),
                                              member(key::children, std::to_string(run.waits.children))}));
  if (run.result == outcome::wrong_output && !run.wrong_output.empty())
    text += ", " + member(key::wrong_output, json_string(run.wrong_output));
  if (run.kept)
    text += ", " + member(key::log, json_string(run.log_stem)) + ", " +
            member(key::stacks, flag(run.has_stacks)) + ", " + member(key::check, flag(run.has_check)) +
            (run.kept_directory.empty() ? std::string()
                                        : ", " + member(key::tmp, json_string(run.kept_directory)));
  buffer_ += text + "}";
  if (buffer_.size() >= flush_at) flush_records();
}

void summary_file::flush_records() {
  if (buffer_.empty()) return;
  // After a failure the records are dropped but the buffer is still emptied, so it does not grow
  // for the rest of the session.
  if (error_ == 0) {
    error_ = write_all(records_fd_, buffer_);
    // This is the length that copy_start is asked to copy, so it has to keep step with what was
    // written.
    records_size_ += static_cast<off_t>(buffer_.size());
  }
  buffer_.clear();
}

void summary_file::checkpoint(const std::vector<series>& all, const summary_ending& ending, bool now) {
  // What went into a device or a pipe cannot be replaced: a checkpoint there would put one
  // document after another.
  if (records_fd_ < 0 || error_ != 0 || in_place_) return;
  // `now` passes over the waiting time only, not the checks above.
  if (!now && std::chrono::steady_clock::now() < next_checkpoint_) return;
  const auto began = std::chrono::steady_clock::now();
  summary_ending going = ending;
  going.in_progress = true;
  write_whole(all, going);
  // A second apart, or more when a checkpoint costs more than a twentieth
  // of that.
  const auto took = std::chrono::steady_clock::now() - began;
  // Counted from the start of the checkpoint: one that took 0.2 seconds puts the next at 4
  // seconds, one that took 0.01 leaves it at 1 second.
  next_checkpoint_ =
      began + std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), 20 * took);
}

void summary_file::write_whole(const std::vector<series>& all, const summary_ending& ending) {
  // Comes first, so that the runs still in the buffer are in the file and in records_size_ before
  // the copy.
  flush_records();
  if (error_ != 0) return;
  // Closes the list that the head opened: on the same line when there was no run, on a new one
  // after records.
  std::string text = first_run_ ? "],\n" : "\n  ],\n";
  text += "  " + member(key::series, "[\n");
  for (size_t i = 0; i < all.size(); ++i)
    text += (i > 0 ? ",\n" : "") + series_totals(all[i], timeout_seconds_);
  text += "\n  ],\n  " + member(key::interrupted, flag(ending.interrupted)) + ", " +
          member(key::in_progress, flag(ending.in_progress)) + ",\n  " +
          member(key::stopped_by, json_string(stop_cause_id(ending.stop.cause))) + ", " +
          member(key::stopped_by_series, optional_text(ending.stop.failing_series)) + ",\n  " +
          member(key::elapsed_seconds, json_number(ending.elapsed_seconds)) + ",\n  " +
          member(key::log_directory, optional_text(ending.log_directory)) + ",\n  " +
          member(key::stacks_missing_gdb, flag(ending.stacks_missing_gdb)) + "\n}\n";
  // Made in the target's own directory because rename cannot cross file systems. Whoever opens the
  // path meanwhile gets the old file or the new one, whole.
  std::string temporary = path_ + ".XXXXXX";
  const int fd =
      in_place_ ? ::open(path_.c_str(), O_WRONLY | O_CLOEXEC) : mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  int failed = !in_place_ && fchmod(fd, mode_) != 0 ? errno : 0;
  if (failed == 0) failed = write_all(fd, header_);
  if (failed == 0) failed = copy_start(records_fd_, records_size_, fd);
  if (failed == 0) failed = write_all(fd, text);
  // A failed write may show only at close, so its result counts too, but it does not hide an
  // earlier error.
  if (close(fd) != 0 && failed == 0) failed = errno;
  if (in_place_) {
    if (failed != 0) error_ = failed;
    return;
  }
  if (failed == 0 && rename(temporary.c_str(), path_.c_str()) != 0) failed = errno;
  // The unfinished file is removed and the one from the last good checkpoint stays in place.
  if (failed != 0) {
    unlink(temporary.c_str());
    error_ = failed;
  }
}

failure summary_file::finish(const std::vector<series>& all, const summary_ending& ending) {
  // A second call, or one without an open file, reports success and writes nothing.
  if (records_fd_ < 0) return std::nullopt;
  summary_ending last = ending;
  last.in_progress = false;
  write_whole(all, last);
  close(records_fd_);
  records_fd_ = -1;
  // Also tells of an error met earlier, in a flush or a checkpoint, which was only remembered at
  // the time.
  if (error_ != 0) return "--summary-json " + path_ + ": " + strerror(error_);
  return std::nullopt;
}

namespace {

std::string host_name() {
  // Zeroed, and one byte is held back from gethostname, so a name that is cut off still ends in a
  // null.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string random_session_name() {
  unsigned char bytes[16] = {};
  // Without entropy yet (very early in a boot), the name is less unique.
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // The clock fills the first 8 bytes and the process id the other 8, so two processes started
    // at the same moment still differ.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    const auto pid = static_cast<long long>(getpid());
    memcpy(bytes, &now, sizeof now);
    memcpy(bytes + 8, &pid, sizeof pid);
  }
  std::string name;
  // Two digits and the null: a byte of 10 gives "0a", and 16 bytes make a name of 32 characters.
  char hex[3];
  for (const unsigned char byte : bytes) {
    snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

std::string utc_now() {
  const time_t now = time(nullptr);
  struct tm parts;
  char text[32] = {};
  // If the time cannot be broken down, the zeroed buffer gives an empty string.
  if (gmtime_r(&now, &parts) != nullptr) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

summary_header this_session(summary_settings chosen, const std::vector<std::string>& invocation,
                            slice share) {
  // The values follow the order of summary_header's members, so a change of that order has to be
  // made here too. The last two start out empty.
  return {std::move(chosen), invocation, share, host_name(), utc_now(), random_session_name(), {}, {}};
}

}  // namespace tulve_tool
