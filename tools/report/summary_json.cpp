#include "report/summary_json.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "io.h"
#include "judge/significance.h"
#include "text.h"
#include "version.h"

namespace tulve_tool {
namespace {

constexpr size_t flush_at = 64 * 1024;

std::string words(const std::vector<std::string>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) text += (i > 0 ? ", " : "") + json_string(list[i]);
  return text + "]";
}

std::string optional_text(const std::string& text) { return text.empty() ? "null" : json_string(text); }

std::string flag(bool value) { return value ? "true" : "false"; }

std::string settings(const options& chosen, const slice& share, const std::string& expect_stdout_sha256) {
  // No number of runs: --duration alone.
  return std::string("{\"runs\": ") + (chosen.runs ? std::to_string(*chosen.runs) : "null") +
         ", \"shard\": {\"index\": " + std::to_string(share.index) +
         ", \"count\": " + std::to_string(share.count) + "}, \"jobs\": " + std::to_string(chosen.jobs) +
         ", \"timeout_seconds\": " + json_number(chosen.timeout_seconds) +
         ", \"deadlock_after_seconds\": " + json_number(chosen.deadlock_after_seconds) +
         ", \"compare\": " + flag(chosen.compare) + ", \"each_test\": " + flag(chosen.each_test) +
         ", \"until_failure\": " + flag(chosen.until_failure) +
         ", \"max_failures\": " + (chosen.max_failures ? std::to_string(*chosen.max_failures) : "null") +
         ", \"duration\": " + optional_text(chosen.duration_text) + ", \"duration_seconds\": " +
         (chosen.duration_seconds ? json_number(*chosen.duration_seconds) : "null") +
         ", \"line_buffer\": " + flag(chosen.line_buffer) +
         ", \"expect_stdout\": " + optional_text(chosen.expect_stdout_file) +
         ", \"expect_stdout_sha256\": " + optional_text(expect_stdout_sha256) +
         ", \"expect_exit\": " + (chosen.expect_exit ? std::to_string(*chosen.expect_exit) : "null") +
         ", \"check\": " + optional_text(chosen.check_command) + "}";
}

// What the counts mean, for a program that would rather not work it out:
// the rate with its interval, the first failing run, and with no failure
// the rate that the runs rule out. Derived from the counts, so that a
// reader (merge) recomputes them over whatever it joins.
std::string rates(const series& each) {
  // Slow and skipped runs have no verdict to count.
  const long long runs = each.judged(), failures = each.not_passed();
  std::string text = "\"failures\": " + std::to_string(failures) + ", \"failure_rate\": ";
  if (runs == 0) {
    text += "null, \"failure_rate_interval\": null";
  } else {
    const interval range = wilson_interval(failures, runs);
    text += json_number(static_cast<double>(failures) / static_cast<double>(runs)) +
            ", \"failure_rate_interval\": {\"method\": \"wilson\", \"confidence\": 0.95, \"low\": " +
            json_number(range.low) + ", \"high\": " + json_number(range.high) + "}";
  }
  text += ",\n     \"first_failure_run\": " +
          (each.first_failure ? std::to_string(*each.first_failure) : std::string("null")) +
          ", \"no_failure_bound\": ";
  if (runs == 0 || failures > 0) return text + "null";
  return text + "{\"confidence\": " + json_number(bound_confidence) +
         ", \"rate\": " + json_number(ruled_out_rate(runs)) +
         ", \"one_run_in\": " + std::to_string(ruled_out_one_in(runs)) + "}";
}

// The case a series runs, with --each-test.
std::string test_member(const series& each) {
  return each.test.empty() ? std::string() : ", \"test\": " + json_string(each.test);
}

std::string series_totals(const series& each, double timeout_seconds) {
  std::string text = "    {\"name\": " + json_string(series_key(each)) + test_member(each) +
                     ", \"preloaded\": " + flag(each.preloaded) +
                     ", \"planned\": " + std::to_string(each.planned) +
                     ", \"finished\": " + std::to_string(each.finished()) +
                     ", \"stopped_early\": " + flag(each.stopped_early) + ",\n     \"counts\": {";
  for (int i = 0; i < outcome_count; ++i) {
    const auto which = static_cast<outcome>(i);
    text += (i > 0 ? ", " : "") + json_string(outcome_id(which)) + ": " + std::to_string(each.count(which));
  }
  text += "},\n     \"calls\": {";
  bool first = true;
  for (const auto& [name, total] : each.calls) {
    text += (first ? "" : ", ") + json_string(name) + ": " + std::to_string(total);
    first = false;
  }
  text += "},\n     \"spurious_returns\": " + std::to_string(each.spurious_returns) + ",\n     \"kinds\": [";
  first = true;
  for (const failure_kind* kind : each.kinds_by_frequency()) {
    text += std::string(first ? "" : ",") + "\n       {\"id\": " + json_string(kind->id) +
            ", \"verdict\": " + json_string(outcome_id(kind->verdict)) +
            ", \"signature\": " + json_string(kind->signature) + ", \"runs\": " + std::to_string(kind->runs) +
            ", \"first_run\": " + std::to_string(kind->first_run) + "}";
    first = false;
  }
  text += first ? "],\n     " : "\n     ],\n     ";
  const auto suggested = suggested_timeout(each, timeout_seconds);
  text +=
      "\"suggested_timeout_seconds\": " + (suggested ? json_number(*suggested) : std::string("null")) + ", ";
  return text + rates(each) + "}";
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    const size_t length = decode_utf8(text, at, c);
    if (length == 0) {
      append_utf8(out, U'\uFFFD');
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out + "\"";
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "0";
  // Shortest first: a time such as 0.25 stays 0.25, yet every double reads
  // back exactly (17 significant digits always suffice).
  char text[32];
  for (const int digits : {15, 16, 17}) {
    snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

std::string_view series_key(const series& which) { return which.preloaded ? "library" : "native"; }

summary_file::~summary_file() {
  if (fd_ >= 0) close(fd_);
}

failure summary_file::open(const std::string& path, const summary_header& header) {
  path_ = path;
  // Not inherited by the runs.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return "--summary-json " + path + ": " + strerror(errno);
  const options& chosen = *header.chosen;
  timeout_seconds_ = chosen.timeout_seconds;
  write(std::string("{\n  \"format\": ") + json_string(summary_format_name) + ",\n  \"format_version\": " +
        std::to_string(summary_format_version) + ",\n  \"version\": " + json_string(tulve_version) +
        ",\n  \"host\": " + json_string(header.host) + ",\n  \"started\": " + json_string(header.started) +
        ",\n  \"session\": " + json_string(header.session) + ",\n  \"command\": " + words(chosen.command) +
        ",\n  \"command_line\": " + words(header.invocation) +
        ",\n  \"settings\": " + settings(chosen, header.share, header.expect_stdout_sha256) +
        (chosen.each_test ? ",\n  \"disabled_tests\": " + words(header.disabled_tests) : std::string()) +
        ",\n  \"runs\": [");
  flush();
  if (error_ != 0) return "--summary-json " + path + ": " + strerror(error_);
  return std::nullopt;
}

void summary_file::add_run(const series& target, const run_record& run) {
  if (fd_ < 0) return;
  std::string text = first_run_ ? "\n" : ",\n";
  first_run_ = false;
  text += "    {\"series\": " + json_string(series_key(target)) + test_member(target) +
          ", \"run\": " + std::to_string(run.index) +
          ", \"outcome\": " + json_string(outcome_id(run.result)) +
          ", \"seconds\": " + json_number(run.seconds);
  if (run.result == outcome::failed) {
    text += ", \"exit_status\": " + std::to_string(run.exit_status);
    if (run.expected_exit != 0) text += ", \"expected_exit\": " + std::to_string(run.expected_exit);
  }
  if (run.result == outcome::crashed) text += ", \"signal\": " + std::to_string(run.signal);
  if (target.preloaded) text += ", \"calls\": " + std::to_string(run.calls);
  if (run.result == outcome::slow || run.result == outcome::hung)
    text += ", \"late_calls\": " + std::to_string(run.late_calls) +
            ", \"late_seconds\": " + json_number(run.late_seconds);
  if (!run.kind.empty()) text += ", \"kind\": " + json_string(run.kind);
  if (run.result == outcome::deadlocked && run.waits.processes > 0)
    text += ", \"waits\": {\"processes\": " + std::to_string(run.waits.processes) +
            ", \"futex\": " + std::to_string(run.waits.futex) +
            ", \"children\": " + std::to_string(run.waits.children) + "}";
  if (run.result == outcome::wrong_output && !run.wrong_output.empty())
    text += ", \"wrong_output\": " + json_string(run.wrong_output);
  if (run.kept)
    text += ", \"log\": " + json_string(run.log_stem) + ", \"stacks\": " + flag(run.has_stacks) +
            ", \"check\": " + flag(run.has_check) +
            (run.kept_directory.empty() ? std::string() : ", \"tmp\": " + json_string(run.kept_directory));
  write(text + "}");
}

failure summary_file::finish(const std::vector<series>& all, const summary_ending& ending) {
  if (fd_ < 0) return std::nullopt;
  std::string text = first_run_ ? "],\n" : "\n  ],\n";
  text += "  \"series\": [\n";
  for (size_t i = 0; i < all.size(); ++i)
    text += (i > 0 ? ",\n" : "") + series_totals(all[i], timeout_seconds_);
  text += "\n  ],\n  \"interrupted\": " + flag(ending.interrupted) +
          ",\n  \"stopped_by\": " + json_string(stop_cause_id(ending.stop.cause)) +
          ", \"stopped_by_series\": " + optional_text(ending.stop.failing_series) +
          ",\n  \"elapsed_seconds\": " + json_number(ending.elapsed_seconds) +
          ",\n  \"log_directory\": " + optional_text(ending.log_directory) +
          ",\n  \"stacks_missing_gdb\": " + flag(ending.stacks_missing_gdb) + "\n}\n";
  write(text);
  flush();
  if (close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  if (error_ != 0) return "--summary-json " + path_ + ": " + strerror(error_);
  return std::nullopt;
}

void summary_file::write(const std::string& text) {
  buffer_ += text;
  if (buffer_.size() >= flush_at) flush();
}

void summary_file::flush() {
  if (error_ == 0 && !buffer_.empty()) error_ = write_all(fd_, buffer_);
  buffer_.clear();
}

namespace {

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string random_session_name() {
  unsigned char bytes[16] = {};
  // Without entropy yet (very early in a boot), the name is less unique.
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    const auto pid = static_cast<long long>(getpid());
    memcpy(bytes, &now, sizeof now);
    memcpy(bytes + 8, &pid, sizeof pid);
  }
  std::string name;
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
  if (gmtime_r(&now, &parts) != nullptr) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

summary_header this_session(const options& chosen, const std::vector<std::string>& invocation, slice share) {
  return {&chosen, invocation, share, host_name(), utc_now(), random_session_name(), {}, {}};
}

}  // namespace tulve_tool
