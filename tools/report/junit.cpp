#include "report/junit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "judge/log_split.h"
#include "report/summary.h"

namespace tulve_tool {
namespace {

bool allowed_in_xml(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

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

// A GoogleTest case's own output from its log: the library's lines taken
// out, its failure messages ("t.cpp:12: Failure" and what follows, up to
// GoogleTest's next line of its own) gathered apart, and the last bytes of
// the rest; both bounded, whatever the program printed.
class case_output : public output_splitter::receiver {
 public:
  explicit case_output(size_t limit) : limit_(limit) {}

  void program(std::string_view bytes) override {
    tail_.append(bytes);
    if (tail_.size() > 2 * limit_) {
      tail_.erase(0, tail_.size() - limit_);
      cut_ = true;
    }
    for (const char c : bytes) {
      if (c != '\n') {
        if (line_.size() < line_limit) line_ += c;
        continue;
      }
      end_line();
    }
  }
  void library(std::string_view) override {}

  // The failures first, then the output.
  std::string text() {
    if (!line_.empty()) end_line();
    std::string tail = tail_;
    if (cut_ || tail.size() > limit_) {
      tail = tail.substr(tail.size() > limit_ ? tail.size() - limit_ : 0);
      tail = "[...]\n" + tail.substr(std::min(tail.size(), tail.find('\n') + 1));
    }
    if (failures_.empty()) return tail;
    return failures_ + "\n--- the program's output, without the library's lines ---\n" + tail;
  }

 private:
  static constexpr size_t line_limit = 4096;

  void end_line() {
    const bool gtest_line = line_.starts_with("[ ") && line_.size() > 12 && line_[11] == ']';
    if (line_.ends_with(": Failure")) {
      in_failure_ = true;
    } else if (gtest_line) {
      in_failure_ = false;
    }
    if (in_failure_ && failures_.size() < limit_) failures_ += line_ + "\n";
    line_.clear();
  }

  size_t limit_;
  std::string tail_;
  bool cut_ = false;
  std::string line_;
  bool in_failure_ = false;
  std::string failures_;
};

std::string case_output_of(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  case_output output(limit);
  const bool read = split_file(fd, output);
  close(fd);
  return read ? output.text() : std::string();
}

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    const size_t length = decode_utf8(text, at, c);
    if (length == 0 || !allowed_in_xml(c)) {
      append_utf8(out, U'\uFFFD');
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
  std::string tail;
  bool cut = false;
  if (read_file(path, tail, limit, true, &cut) != 0) return {};
  // From the first whole line on.
  if (cut) tail = "[...]\n" + tail.substr(std::min(tail.size(), tail.find('\n') + 1));
  return tail;
}

void write_junit(std::ostream& out, const std::vector<series>& all, const junit_context& context) {
  constexpr size_t tail_limit = 64 * 1024;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  for (const auto& each : all) {
    std::vector<run_record> records = each.records;
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    // A case's runs are a suite of their own, named after it, and its
    // native runs another.
    const std::string name =
        (!each.test.empty() ? each.test : context.suite_name) + (each.preloaded ? "" : ".native");
    // The session's time for its one suite; of several, each the time of
    // its own runs.
    double seconds = context.elapsed_seconds;
    if (all.size() > 1) {
      seconds = 0;
      for (const auto& run : records) seconds += run.seconds;
    }
    out << "  <testsuite name=\"" << attribute(name) << "\" tests=\"" << each.finished() << "\" failures=\""
        << each.count(outcome::failed) + each.count(outcome::wrong_output) << "\" errors=\""
        << each.count(outcome::crashed) + each.count(outcome::hung) + each.count(outcome::deadlocked)
        << "\" skipped=\"" << each.count(outcome::slow) + each.count(outcome::skipped) << "\" time=\""
        << std::fixed << std::setprecision(3) << seconds << "\">\n";
    if (context.interrupted) {
      out << "    <properties>\n      <property name=\"interrupted\" value=\"true\"/>\n    </properties>\n";
    }
    for (const auto& run : records) {
      std::string case_name = std::filesystem::path(run.log_stem).filename().string();
      // Its run's name, run-NNNN, without the case's own before it.
      if (!each.test.empty()) case_name = case_name.substr(case_name.rfind('.') + 1);
      out << "    <testcase classname=\"" << attribute(name) << "\" name=\"" << attribute(case_name)
          << "\" time=\"" << run.seconds << '"';
      if (run.result == outcome::passed) {
        out << "/>\n";
        continue;
      }
      // Neither passed nor failed: a slow run's logs are kept all the same.
      if (!has_verdict(run.result)) {
        out << ">\n      <skipped message=\"" << attribute(describe_outcome(run, context.timeout_seconds))
            << "\"/>\n    </testcase>\n";
        continue;
      }
      // A wrong exit status or output is the program's own verdict, a
      // failure; a crash, a hang or a deadlock is an error in JUnit's sense.
      const bool failure = run.result == outcome::failed || run.result == outcome::wrong_output;
      const char* element = failure ? "failure" : "error";
      std::string logs = run.kept ? run.log_stem + ".out, " + run.log_stem + ".err" : std::string();
      if (run.kept && run.has_stacks) logs += ", " + run.log_stem + ".stacks";
      if (run.kept && run.has_check) logs += ", " + run.log_stem + ".check";
      out << ">\n";
      if (!run.kind.empty()) {
        out << "      <properties>\n        <property name=\"kind\" value=\"" << attribute(run.kind)
            << "\"/>\n        <property name=\"signature\" value=\"" << attribute(run.signature)
            << "\"/>\n      </properties>\n";
      }
      const std::string kind_text =
          run.kind.empty() ? "" : "kind " + run.kind + ":\n" + run.signature + "\n\n";
      out << "      <" << element << " type=\"" << outcome_id(run.result) << "\" message=\""
          << attribute(describe_outcome(run, context.timeout_seconds)) << "\">" << xml_text(kind_text + logs)
          << "</" << element << ">\n";
      if (run.kept) {
        // A case's own output, its failure first; a whole run's log as it
        // is, the library's lines with the program's.
        std::string system_out = !each.test.empty() ? case_output_of(run.log_stem + ".out", tail_limit)
                                                    : file_tail(run.log_stem + ".out", tail_limit);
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
  int error = write_all(fd, xml.str());
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace tulve_tool
