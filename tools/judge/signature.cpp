#include "judge/signature.h"

#include <stdint.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include "run/stacks.h"
#include "text.h"

namespace tulve_tool {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word_character(char c) {
  return is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The places mkstemp, mkdtemp and the like put what differs each run.
constexpr std::string_view temporary_places[] = {"/tmp/", "/var/tmp/", "/dev/shm/"};

bool ends_path(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == '`'; }

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string_view trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// "N" after "LWP " or "process " in a thread's heading.
pid_t number_after(std::string_view text, std::string_view word) {
  const size_t at = text.find(word);
  if (at == std::string_view::npos) return 0;
  long long value = 0;
  const char* start = text.data() + at + word.size();
  const auto [end, error] = std::from_chars(start, text.data() + text.size(), value);
  return error == std::errc() && end != start ? static_cast<pid_t>(value) : 0;
}

stack_frame parse_frame(std::string_view line) {
  // "#3  0x000055d4 in name (args) at file.c:12", "#0  name (args) at ...",
  // "#1  0x00007f in recv () from /lib/.../libc.so.6",
  // "#2  <signal handler called>".
  stack_frame frame;
  size_t at = line.find_first_of(" \t");
  if (at == std::string_view::npos) return frame;
  std::string_view rest = trimmed(line.substr(at));
  if (rest.starts_with("0x")) {
    const size_t in = rest.find(" in ");
    if (in == std::string_view::npos) return frame;
    rest = rest.substr(in + 4);
  }
  if (rest.starts_with("<signal handler called>")) {
    frame.function = "<signal handler called>";
    return frame;
  }
  // The name ends at the argument list, " (" outside a template's angle
  // brackets: "std::function<void ()>::operator() (this=...)".
  int depth = 0;
  size_t name_end = rest.size();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '<') ++depth;
    if (rest[i] == '>' && depth > 0) --depth;
    if (depth == 0 && rest[i] == ' ' && i + 1 < rest.size() && rest[i + 1] == '(') {
      name_end = i;
      break;
    }
  }
  frame.function = std::string(rest.substr(0, name_end));
  if (name_end < rest.size()) {
    const size_t open = name_end + 1;
    int parentheses = 0;
    size_t close = open;
    for (; close < rest.size(); ++close) {
      if (rest[close] == '(') ++parentheses;
      if (rest[close] == ')' && --parentheses == 0) break;
    }
    frame.arguments = std::string(rest.substr(open + 1, std::min(close, rest.size()) - open - 1));
  }
  const std::string_view tail = rest.substr(name_end);
  const size_t source = tail.rfind(" at ");
  const size_t object = tail.rfind(" from ");
  if (source != std::string_view::npos && (object == std::string_view::npos || source > object)) {
    std::string_view file = tail.substr(source + 4);
    file = file.substr(0, file.rfind(':'));
    frame.file = std::string(file);
  } else if (object != std::string_view::npos) {
    frame.object = std::string(trimmed(tail.substr(object + 6)));
  }
  return frame;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Whether a frame's code lies outside libc, the C++ runtime and this
// library, whatever its name.
bool in_program_object(const stack_frame& frame) {
  if (!frame.object.empty()) {
    const std::string_view object = frame.object;
    const std::string_view base = object.substr(object.rfind('/') + 1);
    if (starts_with_any(object, {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) ||
        base.starts_with("libpthreads-tulve"))
      return false;
  }
  // libc's and GCC's own sources, as their debug information names them.
  const std::string_view file = frame.file;
  if (file.find("/libstdc++-v3/") != std::string_view::npos ||
      file.find("/libgcc/") != std::string_view::npos)
    return false;
  if (file.starts_with("./") || file.starts_with("../")) {
    std::string_view inner = file.substr(file.find_first_not_of("./"));
    inner = inner.substr(0, inner.find('/'));
    for (const std::string_view each : {"nptl", "sysdeps", "stdlib", "assert", "signal", "misc", "malloc",
                                        "string", "libio", "csu", "elf", "posix", "io", "debug"}) {
      if (inner == each) return false;
    }
  }
  return true;
}

// A standard template compiled into the program itself. Without debug
// information an optimised program's own code is often folded into one,
// as a thread's lambda into std::thread's _M_run, and then it is the only
// name left of where the program crashed.
bool is_program_instantiation(const stack_frame& frame) {
  return starts_with_any(frame.function, {"std::", "__gnu_cxx::"}) && in_program_object(frame);
}

// The top frames of a stack in the program's own code, "in f, called from
// g, h"; "" when none is.
std::string program_frames_text(const std::vector<stack_frame>& frames, size_t first,
                                bool (*of_program)(const stack_frame&) = is_program_frame) {
  constexpr size_t shown = 3;
  std::vector<std::string_view> names;
  for (size_t i = first; i < frames.size() && names.size() < shown; ++i) {
    if (of_program(frames[i])) names.push_back(frames[i].function);
  }
  if (names.empty()) return {};
  std::string text = "in " + std::string(names[0]);
  for (size_t i = 1; i < names.size(); ++i)
    text += (i == 1 ? ", called from " : ", ") + std::string(names[i]);
  return text;
}

// Where the crash is in its thread's stack: below the catcher's frames and
// the signal frame, when the signal was caught.
size_t crash_point(const thread_stack& thread) {
  for (size_t i = 0; i < thread.frames.size(); ++i) {
    if (thread.frames[i].function == "<signal handler called>") return i + 1;
  }
  return 0;
}

std::string crash_signature(const failure_evidence& evidence) {
  std::string signature = "crashed: " + signal_short_name(evidence.signal);
  if (const std::string message = crash_message(evidence.standard_error); !message.empty())
    signature += "\n" + message;
  const std::vector<thread_stack> threads = parse_stacks(evidence.stacks);
  const pid_t tid = crashing_thread(evidence.stacks);
  const thread_stack* crashed = nullptr;
  for (const auto& thread : threads) {
    if (tid != 0 && thread.tid == tid) crashed = &thread;
  }
  if (crashed == nullptr) {
    for (const auto& thread : threads) {
      if (crashed == nullptr && crash_point(thread) > 0) crashed = &thread;
    }
  }
  if (crashed != nullptr) {
    std::string frames = program_frames_text(crashed->frames, crash_point(*crashed));
    if (frames.empty())
      frames = program_frames_text(crashed->frames, crash_point(*crashed), is_program_instantiation);
    if (!frames.empty()) signature += "\n" + frames;
  }
  return signature;
}

// The set of distinct stacks of its threads, each by its top frames in the
// program's own code, in one order.
std::string stalled_signature(std::string_view verdict, std::string_view stacks) {
  std::set<std::string> distinct;
  for (const auto& thread : parse_stacks(stacks)) {
    if (std::string frames = program_frames_text(thread.frames, 0); !frames.empty())
      distinct.insert(std::move(frames));
  }
  std::string signature(verdict);
  for (const auto& each : distinct) signature += "\nthread " + each;
  return signature;
}

std::string last_line(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  for (auto each = lines.rbegin(); each != lines.rend(); ++each) {
    if (!trimmed(*each).empty()) return std::string(trimmed(*each));
  }
  return {};
}

}  // namespace

std::string normalise_evidence(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const bool word_before = at > 0 && is_word_character(text[at - 1]);
    if (c == '/' && (at == 0 || ends_path(text[at - 1]) || text[at - 1] == '=' || text[at - 1] == ':')) {
      const auto place =
          std::find_if(std::begin(temporary_places), std::end(temporary_places),
                       [&](std::string_view each) { return text.substr(at).starts_with(each); });
      if (place != std::end(temporary_places)) {
        out += *place;
        out += '*';
        while (at < text.size() && !ends_path(text[at]) && text[at] != ':') ++at;
        continue;
      }
    }
    if (!word_before && c == '0' && at + 2 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        is_hex_digit(text[at + 2])) {
      at += 2;
      while (at < text.size() && is_hex_digit(text[at])) ++at;
      out += "0x*";
      continue;
    }
    if (!word_before && is_hex_digit(c)) {
      // A bare address or id in hex: long, with digits and letters both.
      size_t end = at;
      bool letters = false, digits = false;
      while (end < text.size() && is_hex_digit(text[end])) {
        (is_digit(text[end]) ? digits : letters) = true;
        ++end;
      }
      if (end - at >= 8 && letters && digits && (end == text.size() || !is_word_character(text[end]))) {
        out += "0x*";
        at = end;
        continue;
      }
    }
    if (!word_before && is_digit(c)) {
      while (at < text.size() &&
             (is_digit(text[at]) || (text[at] == '.' && at + 1 < text.size() && is_digit(text[at + 1])))) {
        ++at;
      }
      out += 'N';
      continue;
    }
    out += c;
    ++at;
  }
  return out;
}

std::vector<thread_stack> parse_stacks(std::string_view text) {
  std::vector<thread_stack> threads;
  for (const std::string_view raw : lines_of(text)) {
    const std::string_view line = trimmed(raw);
    if (line.starts_with("Thread ") && line.ends_with(":")) {
      thread_stack thread;
      thread.tid = number_after(line, "LWP ");
      if (thread.tid == 0) thread.tid = number_after(line, "process ");
      threads.push_back(std::move(thread));
    } else if (line.starts_with("#") && line.size() > 1 && is_digit(line[1])) {
      // A process gdb shows without threads has no heading.
      if (threads.empty()) threads.emplace_back();
      threads.back().frames.push_back(parse_frame(line));
    }
  }
  return threads;
}

bool is_program_frame(const stack_frame& frame) {
  const std::string_view name = frame.function;
  if (name.empty() || name == "??" || name.starts_with("<")) return false;
  // Names reserved to the implementation, and the machinery every crash,
  // thread and exception goes through.
  if (starts_with_any(
          name, {"__", "_Unwind_", "std::", "__gnu_cxx::", "__cxxabiv1::", "tulve::", "pthread_", "sem_"}))
    return false;
  for (const std::string_view each :
       {"abort", "raise", "gsignal", "start_thread", "clone", "clone3", "_start", "terminate"}) {
    if (name == each) return false;
  }
  return in_program_object(frame);
}

std::string crash_message(std::string_view standard_error) {
  const std::vector<std::string_view> lines = lines_of(standard_error);
  // The last one: what was said just before the signal.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view line = trimmed(lines[i]);
    if (line.find("Assertion ") != std::string_view::npos && line.ends_with("failed.")) {
      return normalise_evidence(line);
    }
    if (line.starts_with("terminate called")) {
      std::string message(line);
      if (i + 1 < lines.size() && trimmed(lines[i + 1]).starts_with("what():"))
        message += " " + std::string(trimmed(lines[i + 1]));
      return normalise_evidence(message);
    }
  }
  return {};
}

std::string failure_signature(const failure_evidence& evidence) {
  switch (evidence.result) {
    case outcome::passed:
    case outcome::skipped:
      return {};
    case outcome::crashed:
      return crash_signature(evidence);
    case outcome::hung:
      return stalled_signature("hung", evidence.stacks);
    case outcome::slow:
      return stalled_signature("slow", evidence.stacks);
    case outcome::deadlocked:
      // Which functions wait for which objects says more than the stacks.
      if (!evidence.deadlock_cycle.empty()) return "deadlocked\n" + std::string(evidence.deadlock_cycle);
      return stalled_signature("deadlocked", evidence.stacks);
    case outcome::failed: {
      std::string signature = "failed: exit status " + std::to_string(evidence.exit_status);
      if (const std::string line = last_line(evidence.standard_error); !line.empty())
        signature += "\n" + normalise_evidence(line);
      return signature;
    }
    case outcome::wrong_output:
      return "wrong output" + (evidence.wrong_output.empty()
                                   ? std::string()
                                   : "\n" + normalise_evidence(evidence.wrong_output));
  }
  return {};
}

std::string kind_id(std::string_view signature) {
  // FNV-1a, 64 bits; twelve hex digits are plenty for the kinds of a session.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : signature) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(text, 12);
}

}  // namespace tulve_tool
