/*
 * Turns finished runs into text for people and for CI. A series holds the run records of one kind.
 * format_summary prints the series side by side, one column each, followed by library call totals,
 * kept logs and the reason for an early end. write_junit emits one testsuite per series and reads
 * kept logs back from disk through file_tail. Both share describe_outcome for wording.
 * count_library_lines feeds the call totals, so it has to run over the outputs before
 * format_summary. Program output reaches the XML through xml_text, or through attribute, which
 * builds on it.
 */
#include "report.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace tulve_tool {
namespace {

constexpr std::string_view call_prefix = "Call to ";
constexpr std::string_view spurious_line = "Spurious return from cond_wait";

// The emptiness test is needed because all_of is true for an empty range, which would let a bare
// "Call to " count as a call with no name.
bool is_name(std::string_view word) {
  if (word.empty()) return false;
  // Taking each character as unsigned char matters: isalnum is undefined for negative values,
  // which bytes above 0x7F become where char is signed.
  return std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Takes a fraction, not a percentage: 0.1234 gives "12.3%".
std::string percent(double fraction) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << fraction * 100 << '%';
  return text.str();
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(seconds < 10 ? 3 : 1) << seconds << " s";
  return text.str();
}

// Whatever did not pass counts as a failure here, crashes and hangs included. One such run in ten
// gives "10.0% (95% CI 1.8%-40.4%)". With no runs there is no rate, and the early return also
// avoids dividing by zero.
std::string failure_rate_text(const series& runs) {
  const int total = static_cast<int>(runs.runs.size());
  if (total == 0) return "-";
  const interval range = wilson_interval(runs.not_passed(), total);
  return percent(static_cast<double>(runs.not_passed()) / total) + " (95% CI " + percent(range.low) + "-" +
         percent(range.high) + ")";
}

std::string median_text(const series& runs) {
  if (runs.runs.empty()) return "-";
  std::vector<double> times;
  for (const auto& run : runs.runs) times.push_back(run.seconds);
  return seconds_text(median(times));
}

// One row of the side-by-side table.
void table_row(std::ostream& out, const std::string& label, const std::vector<std::string>& cells) {
  // Widths are minimums, so an overlong cell shifts the rest of its row and is not cut. The last
  // cell is written without setw, which keeps trailing spaces off the line.
  out << std::left << std::setw(22) << label;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i + 1 < cells.size()) {
      out << std::setw(36) << cells[i];
    } else {
      out << cells[i];
    }
  }
  out << '\n';
}

// Both glibc lookups return null for a number they do not know, so each part is added only when
// present. Signal 11 on Linux gives "signal 11 (SIGSEGV), Segmentation fault"; an unknown one is
// just "signal N".
std::string signal_name(int number) {
  const char* abbreviation = sigabbrev_np(number);
  const char* description = sigdescr_np(number);
  std::string name = "signal " + std::to_string(number);
  if (abbreviation != nullptr) name += std::string(" (SIG") + abbreviation + ")";
  if (description != nullptr) name += std::string(", ") + description;
  return name;
}

// Does not check its argument: the caller must pass a valid code point. U+FFFD takes the
// three-byte branch and becomes EF BF BD.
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

// Decodes one UTF-8 sequence at `text[at]`; returns its length, or 0 when it
// is malformed, overlong, a surrogate or beyond U+10FFFF.
size_t decode_utf8(std::string_view text, size_t at, char32_t& c) {
  // The caller guarantees that `at` is inside the text, as the lead byte is read unchecked. The
  // conversion to unsigned char keeps the mask tests and shifts below free of sign extension.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  char32_t minimum;
  // The lead byte fixes the length, its own payload bits and the smallest value that needs that
  // length. A stray continuation byte such as 0x80 matches none of the patterns and is malformed.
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
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this check must precede the loop,
  // which reads the following bytes.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes are for.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

bool allowed_in_xml(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

// xml_text has to go first: escaping quotes before it would turn the & of &quot; into &amp;.
// Newlines become character references because an XML parser normalises a literal newline in an
// attribute value to a space.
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

std::string type_of(outcome result) {
  switch (result) {
    case outcome::passed: return "passed";
    case outcome::failed: return "failed";
    case outcome::crashed: return "crashed";
    case outcome::hung: return "hung";
  }
  return "";
}

}  // namespace

int series::count(outcome which) const {
  return static_cast<int>(std::count_if(runs.begin(), runs.end(), [&](const run_record& run) { return run.result == which; }));
}

interval wilson_interval(int failures, int runs) {
  // Without runs nothing is known, so the interval is the whole range.
  if (runs <= 0) return {0, 1};
  constexpr double z = 1.959963984540054;  // the 97.5th percentile of the normal distribution
  const double n = runs;
  const double p = failures / n;
  const double denominator = 1 + z * z / n;
  const double centre = (p + z * z / (2 * n)) / denominator;
  // With 0 failures in 10 runs, centre and half width are both about 0.139, giving 0 to 0.277. The
  // clamps below absorb rounding that would push an end just outside [0, 1].
  const double half_width = z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denominator;
  return {std::max(0.0, centre - half_width), std::min(1.0, centre + half_width)};
}

// Takes its argument by value because it sorts it. An even count averages the two middle values:
// {1, 2, 3, 10} gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Adds to the totals without resetting them, so one map and counter can gather many runs. A call
// line must be the prefix plus a single name: "Call to pthread_create" counts, "Call to the
// server" does not because of its space. The spurious-return line must match exactly.
void count_library_lines(std::istream& out, std::map<std::string, long long>& calls, long long& spurious_returns) {
  for (std::string line; std::getline(out, line);) {
    const std::string_view text(line);
    if (text.starts_with(call_prefix) && is_name(text.substr(call_prefix.size()))) {
      ++calls[std::string(text.substr(call_prefix.size()))];
    } else if (text == spurious_line) {
      ++spurious_returns;
    }
  }
}

std::string describe_outcome(const run_record& run, double timeout_seconds) {
  switch (run.result) {
    case outcome::passed: return "passed";
    case outcome::failed: return "failed with exit status " + std::to_string(run.exit_status);
    case outcome::crashed: return "crashed: killed by " + signal_name(run.signal);
    // A stream prints the limit as 60 or 2.5, where std::to_string would give 60.000000.
    case outcome::hung: {
      std::ostringstream text;
      text << "hung: no end within " << timeout_seconds << " s";
      return text.str();
    }
  }
  return "";
}

std::string format_summary(const std::vector<series>& all, const summary_context& context) {
  std::ostringstream out;
  out << "pthreads-tulve: " << context.command << '\n';
  std::vector<std::string> headings, planned;
  for (const auto& each : all) headings.push_back(each.title);
  if (all.size() > 1) table_row(out, "", headings);

  // Asks `cell` once per series, in the order of `all`, so the cells line up under the headings.
  // Plain functions such as median_text fit as well as lambdas.
  const auto row = [&](const std::string& label, auto cell) {
    std::vector<std::string> cells;
    for (const auto& each : all) cells.push_back(cell(each));
    table_row(out, label, cells);
  };
  row("runs", [](const series& s) {
    std::string text = std::to_string(s.runs.size());
    // Shows "40 of 100" when the series ended short of its plan, and only "100" when it was
    // completed.
    if (static_cast<int>(s.runs.size()) != s.planned) text += " of " + std::to_string(s.planned);
    return text;
  });
  row("passed", [](const series& s) { return std::to_string(s.count(outcome::passed)); });
  row("failed", [](const series& s) { return std::to_string(s.count(outcome::failed)); });
  row("crashed", [](const series& s) { return std::to_string(s.count(outcome::crashed)); });
  row("hung", [](const series& s) { return std::to_string(s.count(outcome::hung)); });
  row("failure rate", failure_rate_text);
  row("median run time", median_text);

  for (const auto& each : all) {
    // Native runs do not load the library, so a list of calls would say nothing about them.
    if (!each.preloaded || each.runs.empty()) continue;
    out << "\ncalls across the runs" << (all.size() > 1 ? " " + each.title : std::string()) << ":\n";
    if (each.calls.empty()) out << "  none (is COMMAND dynamically linked and threaded?)\n";
    // The longest name sets the column, plus two spaces, so the totals align within this series.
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
    out << "logs kept in " << context.log_directory << ":\n";
    for (const auto& each : all) {
      int listed = 0, unlisted = 0;
      for (const auto& run : each.runs) {
        if (!run.kept) continue;
        // The limit applies to each series separately: with 25 kept logs and a limit of 20, twenty
        // are listed and the line after the loop says "and 5 more".
        if (listed == context.listed_logs_per_series) {
          ++unlisted;
          continue;
        }
        ++listed;
        const std::string name = std::filesystem::path(run.log_stem).filename().string();
        out << "  " << name << ".out  " << name << ".err";
        if (run.has_stacks) out << "  " << name << ".stacks";
        out << "  (" << describe_outcome(run, context.timeout_seconds) << ")\n";
      }
      if (unlisted > 0) out << "  and " << unlisted << " more " << each.file_prefix << "-* logs\n";
    }
  }
  for (const auto& each : all) {
    // An interruption sets stopped_early too, so this message would give the wrong reason then;
    // the interruption has its own line below.
    if (each.stopped_early && !context.interrupted) {
      const std::string which = all.size() == 1 ? "" : each.preloaded ? " the runs under the library" : " the native runs";
      out << "stopped" << which << " at the first run that did not pass (--until-failure)\n";
    }
  }
  if (context.interrupted) out << "interrupted: the runs still going were ended and are not counted\n";
  return out.str();
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    const size_t length = decode_utf8(text, at, c);
    // The length is tested first because c may be unset after a failed decode.
    if (length == 0 || !allowed_in_xml(c)) {
      append_utf8(out, U'\uFFFD');
      // A malformed sequence is skipped one byte at a time, so decoding can resume at the next
      // good character. A well-formed but forbidden one is skipped whole and leaves a single
      // U+FFFD. The minimum of 1 keeps the loop moving.
      at += std::max<size_t>(length, 1);
      continue;
    }
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string file_tail(const std::string& path, size_t limit) {
  // Opening at the end makes tellg give the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  const std::streamoff start = size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
  in.seekg(start);
  std::string tail(static_cast<size_t>(size - start), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Keeps only the bytes really read, in case the file shrank after its size was taken.
  tail.resize(static_cast<size_t>(in.gcount()));
  // A cut tail probably begins mid-line, so it is dropped up to the first newline and marked. With
  // no newline, find returns npos, adding 1 wraps to 0, and the whole tail stays.
  if (start > 0) tail = "[...]\n" + tail.substr(std::min(tail.size(), tail.find('\n') + 1));
  return tail;
}

void write_junit(std::ostream& out, const std::vector<series>& all, const std::string& suite_name,
                 double timeout_seconds) {
  // Applies to each log file, so a run with stacks embeds up to three tails of 64 KiB, before
  // escaping.
  constexpr size_t tail_limit = 64 * 1024;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  for (const auto& each : all) {
    double total_seconds = 0;
    for (const auto& run : each.runs) total_seconds += run.seconds;
    // The suffix keeps the native runs apart from those under the library, whose run names may
    // otherwise look alike to a CI server.
    const std::string name = suite_name + (each.preloaded ? "" : ".native");
    // The fixed three-decimal format set here stays on the stream and also shapes the time of each
    // testcase below.
    out << "  <testsuite name=\"" << attribute(name) << "\" tests=\"" << each.runs.size() << "\" failures=\""
        << each.count(outcome::failed) << "\" errors=\"" << each.count(outcome::crashed) + each.count(outcome::hung)
        << "\" skipped=\"0\" time=\"" << std::fixed << std::setprecision(3) << total_seconds << "\">\n";
    for (const auto& run : each.runs) {
      const std::string case_name = std::filesystem::path(run.log_stem).filename().string();
      out << "    <testcase classname=\"" << attribute(name) << "\" name=\"" << attribute(case_name) << "\" time=\""
          << run.seconds << '"';
      if (run.result == outcome::passed) {
        out << "/>\n";
        continue;
      }
      // A wrong exit status is the program's own verdict, a failure; a crash
      // or a hang is an error in JUnit's sense.
      const char* element = run.result == outcome::failed ? "failure" : "error";
      // Names the log files only if they are still on disk; otherwise the element is empty and the
      // message alone tells what happened.
      std::string logs = run.kept ? run.log_stem + ".out, " + run.log_stem + ".err" : std::string();
      if (run.kept && run.has_stacks) logs += ", " + run.log_stem + ".stacks";
      out << ">\n      <" << element << " type=\"" << type_of(run.result) << "\" message=\""
          << attribute(describe_outcome(run, timeout_seconds)) << "\">" << xml_text(logs) << "</" << element
          << ">\n";
      if (run.kept) {
        // The stacks are appended to the standard output text under their own heading, as the
        // format offers just system-out and system-err.
        std::string system_out = file_tail(run.log_stem + ".out", tail_limit);
        if (run.has_stacks) system_out += "\n--- thread stacks ---\n" + file_tail(run.log_stem + ".stacks", tail_limit);
        out << "      <system-out>" << xml_text(system_out) << "</system-out>\n"
            << "      <system-err>" << xml_text(file_tail(run.log_stem + ".err", tail_limit)) << "</system-err>\n";
      }
      out << "    </testcase>\n";
    }
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
}

}  // namespace tulve_tool
