/*
 * Turns run records into statistics, a text summary and JUnit XML. Records enter a series through
 * add or absorb, which keep outcome counts, run times and a bounded list of kept logs.
 * format_summary and write_junit then read the finished series without changing them and share
 * describe_outcome for their wording. Log text reaches the XML through file_tail and xml_text,
 * which rest on the UTF-8 decoder and encoder here. Full records are stored only where
 * keeps_records is set, so that flag must be set before the first run is added if test cases are
 * to be written.
 */
#include "report/report.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "io.h"

namespace tulve_tool {
namespace {

// Takes a fraction, not a percentage: 0.125 gives "12.5%". The stream is local, so its fixed
// format cannot leak into a caller's output.
std::string percent(double fraction) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << fraction * 100 << '%';
  return text.str();
}

// The dash for no finished runs also avoids a division by zero. With 0 failures in 10 runs the
// text is "0.0% (95% CI 0.0%-27.8%)".
std::string failure_rate_text(const series& runs) {
  const long long total = runs.finished();
  if (total == 0) return "-";
  const interval range = wilson_interval(runs.not_passed(), total);
  return percent(static_cast<double>(runs.not_passed()) / static_cast<double>(total)) + " (95% CI " +
         percent(range.low) + "-" + percent(range.high) + ")";
}

std::string median_text(const series& runs) {
  if (runs.times.empty()) return "-";
  return duration_text(runs.times.median()) + (runs.times.approximate() ? " (approximate)" : "");
}

// One row of the side-by-side table.
void table_row(std::ostream& out, const std::string& label, const std::vector<std::string>& cells) {
  // setw holds for one output only, so each cell sets it again. It pads but never cuts: an
  // overlong cell pushes the later ones to the right.
  out << std::left << std::setw(22) << label;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i + 1 < cells.size()) {
      out << std::setw(36) << cells[i];
    } else {
      // The last cell gets no width, so lines do not end in padding.
      out << cells[i];
    }
  }
  out << '\n';
}

// sigabbrev_np needs glibc 2.32; the standard signals of Linux on x86-64.
constexpr std::pair<int, const char*> signal_abbreviations[] = {
    {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"},   {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
    {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},     {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},
    {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"},   {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
    {SIGSTKFLT, "STKFLT"}, {SIGCHLD, "CHLD"}, {SIGCONT, "CONT"},   {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},
    {SIGTTIN, "TTIN"},     {SIGTTOU, "TTOU"}, {SIGURG, "URG"},     {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
    {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"}, {SIGIO, "IO"},     {SIGPWR, "PWR"},
    {SIGSYS, "SYS"},
};

}  // namespace

// Does not check its argument: the caller must pass a valid code point, since a surrogate or a
// value beyond U+10FFFF would be encoded all the same. U+FFFD takes the three-byte branch and
// becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `at` must be inside the text, as the lead byte is read before any length check. `c` may hold a
// partial value when 0 is returned, so callers must look at the length first. Example: E2 82 AC
// starts with c = 2, becomes 0x82 after the second byte and 0x20AC after the third, and 3 is
// returned.
size_t decode_utf8(std::string_view text, size_t at, char32_t& c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach. The upper bound is needed because leads F5 to F7 pass the mask test above.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

namespace {

// The characters XML 1.0 permits, which leave out most control characters, surrogates, U+FFFE and
// U+FFFF. There is no upper bound because decode_utf8 has already refused anything beyond
// U+10FFFF.
bool allowed_in_xml(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

// For values between double quotes. xml_text has to run first: afterwards it would turn the
// ampersand of each &quot; into &amp;. A newline becomes a character reference because an XML
// parser turns a literal one in an attribute into a space.
std::string attribute(std::string_view text) {
  std::string escaped = xml_text(text);
  std::string out;
  for (const char c : escaped) {
    if (c == '"') {
      out += "&quot;";
    } else if (c == '\n') {
      out += "&#10;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace {

constexpr double smallest_binned = 1e-6;  // seconds; shorter times share the first bin
constexpr size_t bin_count = 6000;        // up to about 1e6 s at bin_ratio

// Bin 0 takes everything up to smallest_binned, and NaN too, because the test is written as a
// negated comparison. Bin k above it spans bin_ratio^(k-1) to bin_ratio^k times smallest_binned,
// and the last bin also takes whatever lies beyond. Example: 2 us gives 138.98, so bin 139, which
// bin_value turns back into about 1.995 us.
size_t bin_of(double seconds) {
  if (!(seconds > smallest_binned)) return 0;
  const double bin = std::log(seconds / smallest_binned) / std::log(run_times::bin_ratio);
  return std::min(bin_count - 1, static_cast<size_t>(bin) + 1);
}

// The geometric middle of a bin.
double bin_value(size_t bin) {
  // Bin 0 has no lower edge and so no geometric middle; its upper edge stands for it.
  if (bin == 0) return smallest_binned;
  return smallest_binned * std::pow(run_times::bin_ratio, static_cast<double>(bin) - 0.5);
}

}  // namespace

// A one-way step: from here on bins_ is not empty, which is what approximate() tests and what
// sends later times to the bins. count_ stays as it is, since these times were counted when they
// were added.
void run_times::to_bins() {
  bins_.assign(bin_count, 0);
  for (const double each : exact_) ++bins_[bin_of(each)];
  // Swapping with a temporary frees the memory, which clear() would leave allocated.
  std::vector<double>().swap(exact_);
}

void run_times::add(double seconds) {
  ++count_;
  // The first 10000 times are kept exactly; the 10001st moves them all into bins and is then
  // binned itself.
  if (bins_.empty() && exact_.size() < exact_limit) {
    exact_.push_back(seconds);
    return;
  }
  if (bins_.empty()) to_bins();
  ++bins_[bin_of(seconds)];
}

void run_times::absorb(const run_times& other) {
  // Exact times are replayed through add, which counts them and switches to bins if the limit is
  // passed on the way. Adding other.count_ here as well would count them twice.
  if (!other.approximate()) {
    for (const double each : other.exact_) add(each);
    return;
  }
  if (bins_.empty()) to_bins();
  // The bins can be summed one to one because every histogram has the same bin_count and the same
  // edges.
  for (size_t bin = 0; bin < bin_count; ++bin) bins_[bin] += other.bins_[bin];
  count_ += other.count_;
}

double run_times::median() const {
  if (!approximate()) return tulve_tool::median(exact_);
  long long below = 0;
  for (size_t bin = 0; bin < bins_.size(); ++bin) {
    below += bins_[bin];
    // Stops at the bin where at least half of the times have been passed: the third of 5, the
    // second of 4. For an even count this is the lower of the two middle times, not their mean as
    // in the exact case.
    if (2 * below >= count_) return bin_value(bin);
  }
  // Not reached while the bins add up to count_, which add and absorb ensure by raising both
  // together.
  return bin_value(bins_.size() - 1);
}

// Runs may be added in any order: first_wrong_output goes by the lowest index, not by arrival.
// `listed` does keep arrival order, so format_summary sorts it before printing.
void series::add(const run_record& run) {
  ++counts[static_cast<int>(run.result)];
  if (run.result == outcome::wrong_output && (!first_wrong_output || run.index < first_wrong_output->index))
    first_wrong_output = run;
  times.add(run.seconds);
  if (run.kept) {
    if (listed.size() < listed_limit) {
      listed.push_back(run);
    } else {
      ++unlisted;
    }
  }
  // The only part that grows with every run, hence the switch.
  if (keeps_records) records.push_back(run);
}

// Leaves planned, stopped_early, calls and spurious_returns as they are; a caller that wants those
// combined has to do it. Records are taken over only if this series keeps them, and only those the
// other one kept.
void series::absorb(const series& other) {
  for (int i = 0; i < outcome_count; ++i) counts[i] += other.counts[i];
  if (other.first_wrong_output &&
      (!first_wrong_output || other.first_wrong_output->index < first_wrong_output->index))
    first_wrong_output = other.first_wrong_output;
  times.absorb(other.times);
  // The limit holds for the merged list. With 15 listed here and 20 listed plus 3 unlisted there,
  // 5 are taken over, and unlisted grows by 15 here and by 3 below.
  for (const auto& run : other.listed) {
    if (listed.size() < listed_limit) {
      listed.push_back(run);
    } else {
      ++unlisted;
    }
  }
  unlisted += other.unlisted;
  if (keeps_records) records.insert(records.end(), other.records.begin(), other.records.end());
}

// Summed from the counts on each call, so there is no separate total to keep in step with them.
long long series::finished() const {
  long long total = 0;
  for (const long long each : counts) total += each;
  return total;
}

interval wilson_interval(long long failures, long long runs) {
  // Without runs nothing is known, so the interval is the whole range; this also keeps n from
  // being 0 in the divisions below.
  if (runs <= 0) return {0, 1};
  constexpr double z = 1.959963984540054;  // the 97.5th percentile of the normal distribution
  const double n = static_cast<double>(runs);
  const double p = static_cast<double>(failures) / n;
  const double denominator = 1 + z * z / n;
  const double centre = (p + z * z / (2 * n)) / denominator;
  const double half_width = z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denominator;
  // For 0 of 10, centre and half width are both about 0.139, giving 0 to 0.278. The clamps keep
  // rounding from pushing an end just outside [0, 1].
  return {std::max(0.0, centre - half_width), std::min(1.0, centre + half_width)};
}

// Takes a copy because it sorts, leaving the caller's order alone. No values give 0, which callers
// must tell from a real median, as median_text does by testing empty() first.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string duration_text(double seconds) {
  char text[64];
  // %.3g would switch to an exponent at 1000 of a unit: take the next unit
  // before that.
  if (seconds <= 0) {
    return "0 s";
  } else if (seconds < 0.0009995) {
    // The limits sit where three digits would round up to 1000: 0.0009994 s is still "999 us",
    // while 0.0009996 s goes on to the next branch as "1 ms".
    snprintf(text, sizeof text, "%.3g us", seconds * 1e6);
  } else if (seconds < 0.9995) {
    snprintf(text, sizeof text, "%.3g ms", seconds * 1e3);
  } else if (seconds < 9.995) {
    snprintf(text, sizeof text, "%.3g s", seconds);
  } else {
    snprintf(text, sizeof text, "%.0f s", seconds);
  }
  return text;
}

// Only words made wholly of the characters listed stay bare; anything else is quoted, so a
// character missing from the list costs quotes but not correctness. An empty word becomes '' since
// it would vanish otherwise.
std::string shell_words(const std::vector<std::string>& command) {
  std::string text;
  for (const auto& word : command) {
    if (!text.empty()) text += ' ';
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                            "-_./=:,+@%") == std::string::npos;
    if (plain) {
      text += word;
    } else {
      text += '\'';
      // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
      // quote and opens it again: don't becomes 'don'\''t'.
      for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
      text += '\'';
    }
  }
  return text;
}

std::string counted(long long count, const std::string& singular, const std::string& plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

std::string signal_name(int number) {
  std::string name = "signal " + std::to_string(number);
  for (const auto& [each, abbreviation] : signal_abbreviations) {
    if (each == number) name += std::string(" (SIG") + abbreviation + ")";
  }
  // SIGRTMIN and SIGRTMAX are found at run time in glibc, so real-time signals cannot be in the
  // constexpr table.
  if (number >= SIGRTMIN && number <= SIGRTMAX)
    name += " (SIGRTMIN+" + std::to_string(number - SIGRTMIN) + ")";
  // Single-threaded here, so strsignal's buffer is ours.
  if (const char* description = strsignal(number); description != nullptr)
    name += std::string(", ") + description;
  return name;
}

std::string describe_outcome(const run_record& run, double timeout_seconds) {
  // Has no default, so that a compiler can warn when a new outcome is not handled here. The return
  // after the switch serves only values outside the enumeration.
  switch (run.result) {
    case outcome::passed:
      return "passed";
    case outcome::failed:
      return "failed with exit status " + std::to_string(run.exit_status) +
             (run.expected_exit != 0 ? " (expected " + std::to_string(run.expected_exit) + ")"
                                     : std::string());
    case outcome::crashed:
      return "crashed: killed by " + signal_name(run.signal);
    case outcome::hung:
      return "hung: no end within " + duration_text(timeout_seconds);
    case outcome::deadlocked:
      return "deadlocked: every thread waited on a futex that nothing could wake";
    case outcome::wrong_output:
      return "wrong output" + (run.wrong_output.empty() ? std::string() : ": " + run.wrong_output);
  }
  return "";
}

std::string format_summary(const std::vector<series>& all, const summary_context& context) {
  std::ostringstream out;
  out << "pthreads-tulve: " << context.command << '\n';
  std::vector<std::string> headings;
  for (const auto& each : all) headings.push_back(each.title);
  if (all.size() > 1) table_row(out, "", headings);

  // Builds one table row by asking `cell` for the text of each series, so columns keep the order
  // of `all` and match the headings.
  const auto row = [&](const std::string& label, auto cell) {
    std::vector<std::string> cells;
    for (const auto& each : all) cells.push_back(cell(each));
    table_row(out, label, cells);
  };
  row("runs", [](const series& s) {
    std::string text = std::to_string(s.finished());
    // Shows "37 of 40" when the session ended short of its plan, and just "40" when it was
    // completed.
    if (s.finished() != s.planned) text += " of " + std::to_string(s.planned);
    return text;
  });
  for (int i = 0; i < outcome_count; ++i) {
    const auto which = static_cast<outcome>(i);
    row(std::string(outcome_name(which)),
        [which](const series& s) { return std::to_string(s.count(which)); });
  }
  row("failure rate", failure_rate_text);
  row("median run time", median_text);
  for (const auto& each : all) {
    if (!each.first_wrong_output) continue;
    const run_record& first = *each.first_wrong_output;
    out << "\nfirst wrong output" << (all.size() > 1 ? " " + each.title : std::string()) << ", "
        << std::filesystem::path(first.log_stem).filename().string() << ": " << first.wrong_output << '\n';
  }

  for (const auto& each : all) {
    // Calls are reported only for series run under the library, and only once a run has finished;
    // otherwise "none" with its hint would mislead.
    if (!each.preloaded || each.finished() == 0) continue;
    out << "\ncalls across the runs" << (all.size() > 1 ? " " + each.title : std::string()) << ":\n";
    if (each.calls.empty()) out << "  none (is COMMAND dynamically linked and threaded?)\n";
    // The longest name sets the column, plus two spaces, so the totals line up within a series.
    size_t width = 0;
    for (const auto& [name, total] : each.calls) width = std::max(width, name.size());
    for (const auto& [name, total] : each.calls) {
      out << "  " << std::left << std::setw(static_cast<int>(width) + 2) << name << total << '\n';
    }
    out << "spurious condition-wait returns: " << each.spurious_returns << '\n';
  }

  out << '\n';
  if (context.log_directory.empty()) {
    out << "no logs kept\n";
  } else {
    out << (context.logs_heading.empty() ? "logs kept in " + context.log_directory + ":"
                                         : context.logs_heading)
        << '\n';
    for (const auto& each : all) {
      // Sorted in a copy, because the series is const and `listed` is in the order the runs were
      // added.
      std::vector<run_record> listed = each.listed;
      std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
      for (const auto& run : listed) {
        const std::string name = std::filesystem::path(run.log_stem).filename().string();
        out << "  " << name << ".out  " << name << ".err";
        if (run.has_stacks) out << "  " << name << ".stacks";
        if (run.has_check) out << "  " << name << ".check";
        out << "  (" << describe_outcome(run, context.timeout_seconds) << ")\n";
      }
      if (each.unlisted > 0) {
        out << "  and the logs of " << counted(each.unlisted, "more run", "more runs") << " ("
            << each.file_prefix << "-*)\n";
      }
    }
  }
  for (const auto& each : all) {
    // An interruption can set stopped_early too, so it is ruled out here; the message would
    // otherwise blame a run that did not pass.
    if (each.stopped_early && !context.interrupted) {
      const std::string which = all.size() == 1  ? ""
                                : each.preloaded ? " the runs under the library"
                                                 : " the native runs";
      out << "stopped" << which << " at the first run that did not pass (--until-failure)\n";
    }
  }
  if (context.stacks_missing_gdb) out << "no thread stacks: gdb not found\n";
  if (context.interrupted) out << "interrupted: the runs still going were ended and are not counted\n";
  for (const auto& note : context.notes) out << note << '\n';
  return out.str();
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    const size_t length = decode_utf8(text, at, c);
    // The length is tested first because `c` may be unset or partial when decoding fails.
    if (length == 0 || !allowed_in_xml(c)) {
      append_utf8(out, U'\uFFFD');
      // A malformed byte has length 0 but must still move on by one, or the loop would never end.
      // A well-formed but forbidden character is skipped whole, so U+FFFE leaves one replacement,
      // not three.
      at += std::max<size_t>(length, 1);
      continue;
    }
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      // Escaped because "]]>" may not appear in character data.
      out += "&gt;";
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string file_tail(const std::string& path, size_t limit) {
  // Opened at the end so that tellg gives the size; binary mode keeps offsets and byte counts
  // equal.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  const std::streamoff start =
      size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
  in.seekg(start);
  std::string tail(static_cast<size_t>(size - start), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // The file may have shrunk since its size was taken; only the bytes really read are kept.
  tail.resize(static_cast<size_t>(in.gcount()));
  // The cut probably falls inside a line, so the text up to the first newline is dropped and a
  // marker put in its place. Without a newline, find gives npos, npos + 1 wraps to 0 and the whole
  // tail is kept. The marker comes on top of `limit`.
  if (start > 0) tail = "[...]\n" + tail.substr(std::min(tail.size(), tail.find('\n') + 1));
  return tail;
}

void write_junit(std::ostream& out, const std::vector<series>& all, const junit_context& context) {
  constexpr size_t tail_limit = 64 * 1024;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  for (const auto& each : all) {
    std::vector<run_record> records = each.records;
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    const std::string name = context.suite_name + (each.preloaded ? "" : ".native");
    // The totals come from the counts, the test cases from the records, so they agree only if
    // every run was recorded. The split into failures and errors must match the choice of element
    // below. The fixed, three-digit format stays set on the stream and also shapes each test
    // case's time.
    out << "  <testsuite name=\"" << attribute(name) << "\" tests=\"" << each.finished() << "\" failures=\""
        << each.count(outcome::failed) + each.count(outcome::wrong_output) << "\" errors=\""
        << each.count(outcome::crashed) + each.count(outcome::hung) + each.count(outcome::deadlocked)
        << "\" skipped=\"0\" time=\"" << std::fixed << std::setprecision(3) << context.elapsed_seconds
        << "\">\n";
    // Properties go before the test cases and the suite's system-err after them, the order common
    // JUnit schemas expect.
    if (context.interrupted) {
      out << "    <properties>\n      <property name=\"interrupted\" value=\"true\"/>\n    </properties>\n";
    }
    for (const auto& run : records) {
      const std::string case_name = std::filesystem::path(run.log_stem).filename().string();
      out << "    <testcase classname=\"" << attribute(name) << "\" name=\"" << attribute(case_name)
          << "\" time=\"" << run.seconds << '"';
      if (run.result == outcome::passed) {
        out << "/>\n";
        continue;
      }
      // A wrong exit status or output is the program's own verdict, a
      // failure; a crash, a hang or a deadlock is an error in JUnit's sense.
      const bool failure = run.result == outcome::failed || run.result == outcome::wrong_output;
      const char* element = failure ? "failure" : "error";
      std::string logs = run.kept ? run.log_stem + ".out, " + run.log_stem + ".err" : std::string();
      if (run.kept && run.has_stacks) logs += ", " + run.log_stem + ".stacks";
      out << ">\n      <" << element << " type=\"" << outcome_id(run.result) << "\" message=\""
          << attribute(describe_outcome(run, context.timeout_seconds)) << "\">" << xml_text(logs) << "</"
          << element << ">\n";
      // The log files are read at this point, so they must still exist under log_stem; one that
      // cannot be opened just leaves its part empty.
      if (run.kept) {
        std::string system_out = file_tail(run.log_stem + ".out", tail_limit);
        if (run.has_stacks)
          system_out += "\n--- thread stacks ---\n" + file_tail(run.log_stem + ".stacks", tail_limit);
        out << "      <system-out>" << xml_text(system_out) << "</system-out>\n"
            << "      <system-err>" << xml_text(file_tail(run.log_stem + ".err", tail_limit))
            << "</system-err>\n";
      }
      out << "    </testcase>\n";
    }
    if (context.interrupted) {
      out << "    <system-err>interrupted: the runs still going were ended and are not "
             "counted</system-err>\n";
    }
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
}

int write_junit_file(int fd, const std::vector<series>& all, const junit_context& context) {
  std::ostringstream xml;
  write_junit(xml, all, context);
  // The document is built in memory first, so formatting it cannot leave a half-written file
  // behind.
  int error = write_all(fd, xml.str());
  // close runs even after a failed write, so the descriptor is not leaked, and it can itself
  // report a write error that came late. The earlier error wins, being nearer the cause.
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Looks only at finished runs: a session with none, or one that ended short of its plan, still
// gives 0.
int runs_status(const std::vector<series>& all) {
  for (const auto& each : all) {
    if (each.not_passed() > 0) return 1;
  }
  return 0;
}

}  // namespace tulve_tool
