#include "judge/signature.h"

#include <signal.h>
#include <stdint.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include "base/fnv1a.h"
#include "base/text.h"
#include "judge/log_split.h"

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

// The length of an operator's name at `at` ("operator()", "operator<<",
// "operator new"), whose brackets are no template's or parameter list's;
// 0 when none starts there.
size_t operator_length(std::string_view name, size_t at) {
  constexpr std::string_view word = "operator";
  if (name.substr(at, word.size()) != word || (at > 0 && is_word_character(name[at - 1]))) return 0;
  size_t end = at + word.size();
  if (end < name.size() && is_word_character(name[end])) return 0;  // "operators"
  if (name.substr(end).starts_with("()")) return end + 2 - at;
  if (name.substr(end).starts_with("[]")) return end + 2 - at;
  while (end < name.size() && std::string_view("<>=!+-*/%^&|~,").find(name[end]) != std::string_view::npos)
    ++end;
  return end - at;
}

// Whether nothing but a member function's qualifiers follows a parameter
// list: " const", " volatile", " &&", " noexcept".
bool only_qualifiers(std::string_view rest) {
  for (;;) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (rest.empty()) return true;
    bool known = false;
    for (const std::string_view each : {"const", "volatile", "noexcept", "&&", "&"}) {
      if (rest.starts_with(each)) {
        rest.remove_prefix(each.size());
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
}

// The name without the parameter list after it, at the end and outside
// templates, lambdas and "(anonymous namespace)".
std::string_view without_parameters(std::string_view name) {
  int angles = 0, braces = 0, parentheses = 0;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    if (const size_t skipped = operator_length(name, i); skipped > 0) {
      i += skipped - 1;
      continue;
    }
    const char c = name[i];
    if (c == '<') ++angles;
    if (c == '>' && angles > 0) --angles;
    if (c == '{') ++braces;
    if (c == '}' && braces > 0) --braces;
    if (angles > 0 || braces > 0) continue;
    if (c == '(' && parentheses++ == 0) open = i;
    if (c == ')' && parentheses > 0 && --parentheses == 0 && only_qualifiers(name.substr(i + 1)))
      return name.substr(0, open);
  }
  return name;
}

// The name without the return type that a function template's name
// carries without debug information: "void f<int>" is "f<int>".
std::string_view without_return_type(std::string_view name) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (const size_t skipped = operator_length(name, i); skipped > 0) {
      // "operator new", "operator unsigned long": the rest is its name.
      if (i + skipped < name.size() && name[i + skipped] == ' ') break;
      i += skipped - 1;
      continue;
    }
    const char c = name[i];
    if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
    if ((c == '>' || c == ')' || c == '}' || c == ']') && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return name.substr(start);
}

// The suffixes that the compiler gives the copies it makes of a function,
// as gdb shows them with debug information and without.
// gdb 13 shows a cold part without debug information as "main[cold]".
constexpr std::string_view clone_marks[] = {" [clone ", ".constprop.", ".isra.",     ".part.",
                                            ".cold",    "[cold]",      ".lto_priv.", ".localalias"};

std::string_view without_clone_suffix(std::string_view name) {
  size_t cut = name.size();
  for (const std::string_view mark : clone_marks) cut = std::min(cut, name.find(mark));
  return name.substr(0, cut);
}

// "{lambda(int)#12}" and "{unnamed type#3}" without their numbers, which
// change as lambdas are added before them.
std::string without_numbers_of_lambdas(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '#' && i + 1 < name.size() && is_digit(name[i + 1])) {
      size_t end = i + 1;
      while (end < name.size() && is_digit(name[end])) ++end;
      if (end < name.size() && name[end] == '}') {
        i = end - 1;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

// The lambda that a name holds, "main::{lambda()}", from the demangled
// form ("main::{lambda()#2}", "run(int)::{lambda(int)#1}") or debug
// information's ("main()::<lambda()>"), whichever the build gave; "" when
// it holds none.
std::string lambda_in(std::string_view name) {
  size_t at = name.find("{lambda(");
  size_t close;
  std::string parameters;
  if (at != std::string_view::npos) {
    close = name.find('}', at);
    if (close == std::string_view::npos) return {};
    const std::string_view inside = name.substr(at + 7, close - at - 7);  // "(int)#1"
    parameters = std::string(inside.substr(0, inside.rfind(')') + 1));
  } else {
    at = name.find("<lambda(");
    if (at == std::string_view::npos) return {};
    close = name.find(")>", at);
    if (close == std::string_view::npos) return {};
    parameters = std::string(name.substr(at + 7, close + 1 - at - 7));
  }
  // Its enclosing function runs back to where a template argument or a
  // parameter starts.
  if (at < 2 || name.substr(at - 2, 2) != "::") return "{lambda" + parameters + "}";
  size_t start = at - 2;
  int depth = 0;
  while (start > 0) {
    const char c = name[start - 1];
    if (c == ')' || c == '>') ++depth;
    if ((c == '(' || c == '<') && depth-- == 0) break;
    if ((c == ',' || c == ' ') && depth == 0) break;
    --start;
  }
  const std::string_view enclosing = name.substr(start, at - 2 - start);
  return std::string(without_parameters(enclosing)) + "::{lambda" + parameters + "}";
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
  // brackets and outside the parameter list that a name without debug
  // information carries: "std::function<void ()>::operator() (this=...)",
  // "f<T>(T*, void (T::*)(), char const*) ()".
  int angles = 0, parentheses_in_name = 0;
  size_t name_end = rest.size();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (const size_t skipped = operator_length(rest, i); skipped > 0) {
      i += skipped - 1;
      continue;
    }
    const char c = rest[i];
    if (c == '<') ++angles;
    if (c == '>' && angles > 0) --angles;
    if (c == ')' && parentheses_in_name > 0) --parentheses_in_name;
    if (angles == 0 && parentheses_in_name == 0 && c == ' ' && i + 1 < rest.size() && rest[i + 1] == '(') {
      name_end = i;
      break;
    }
    if (c == '(') ++parentheses_in_name;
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

// The frames of a signal's machinery, of abort and of a thread's start and
// end, which every crash of their kind goes through.
bool is_machinery(const stack_frame& frame) {
  const std::string name = function_name(frame.function);
  if (name.empty() || name == "??" || name.starts_with("<")) return true;
  std::string_view plain = name;
  while (plain.starts_with("_")) plain.remove_prefix(1);
  if (plain.starts_with("GI_")) plain.remove_prefix(3);
  while (plain.starts_with("_")) plain.remove_prefix(1);
  for (const std::string_view each : {"abort",
                                      "raise",
                                      "gsignal",
                                      "pthread_kill",
                                      "pthread_kill_implementation",
                                      "pthread_kill_internal",
                                      "start_thread",
                                      "clone",
                                      "clone3",
                                      "libc_start_main",
                                      "libc_start_call_main",
                                      "libc_start_main_impl",
                                      "start",
                                      "assert_fail",
                                      "assert_fail_base",
                                      "libc_message",
                                      "libc_message_impl",
                                      "malloc_printerr",
                                      "fortify_fail",
                                      "chk_fail",
                                      "stack_chk_fail"}) {
    if (plain == each) return true;
  }
  return false;
}

// The names of a stack's top frames from `first` that `chosen` picks, "in
// f, called from g, h"; "" when it picks none.
std::string frames_text(const std::vector<stack_frame>& frames, size_t first,
                        const std::function<bool(const stack_frame&)>& chosen) {
  constexpr size_t shown = 3;
  std::vector<std::string> names;
  for (size_t i = first; i < frames.size() && names.size() < shown; ++i) {
    if (!chosen(frames[i])) continue;
    std::string name = frame_name(frames, i);
    // The standard templates that call a lambda name it again.
    if (!names.empty() && name == names.back() && is_program_instantiation(frames[i])) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return {};
  std::string text = "in " + names[0];
  for (size_t i = 1; i < names.size(); ++i) text += (i == 1 ? ", called from " : ", ") + names[i];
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

// A file's name without its directories: the same bug built in two
// checkouts is one kind.
std::string_view base_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The object a frame is in, by its file's name; "" when gdb did not say.
std::string object_of(const stack_frame& frame) {
  if (!frame.object.empty()) return std::string(base_name(frame.object));
  return {};
}

// For a crash with no frame of the program's own: the functions it crashed
// in, with the objects they are in, and the routine its thread started at.
std::string foreign_frames_text(const std::vector<stack_frame>& frames, size_t first) {
  std::string text =
      frames_text(frames, first, [](const stack_frame& frame) { return !is_machinery(frame); });
  if (text.empty()) return {};
  for (size_t i = first; i < frames.size(); ++i) {
    if (is_machinery(frames[i])) continue;
    if (const std::string object = object_of(frames[i]); !object.empty()) {
      const size_t after_top = text.find(", called from ");
      text.insert(after_top == std::string::npos ? text.size() : after_top, " (" + object + ")");
    }
    break;
  }
  // The routine its thread started at, when the frames shown stop short of
  // it.
  constexpr size_t shown = 3;
  size_t outside = 0, start = frames.size();
  for (size_t i = first; i < frames.size(); ++i) {
    if (is_machinery(frames[i])) continue;
    ++outside;
    start = i;
  }
  if (outside > shown && start < frames.size()) text += "; a thread of " + frame_name(frames, start);
  return text;
}

// The program's own frames, and the standard templates compiled into it
// that stand for one of its lambdas.
bool is_program_or_its_lambda(const stack_frame& frame) {
  return is_program_frame(frame) || (is_program_instantiation(frame) && !lambda_in(frame.function).empty());
}

std::string crash_signature(const failure_evidence& evidence) {
  std::string signature = "crashed: " + signal_short_name(evidence.signal);
  // Assertions, std::terminate and glibc's fatal errors all abort: their
  // message is of no other crash (a child's, said before).
  if (const std::string message = evidence.signal == SIGABRT ? crash_message(evidence.standard_error) : "";
      !message.empty())
    signature += "\n" + message;
  const std::vector<thread_stack> threads = parse_stacks(evidence.stacks);
  const pid_t tid = evidence.crashed_thread;
  const thread_stack* crashed = nullptr;
  // The first block of that thread: a child's crash, kept after the run's
  // own, shows the same thread again as it stood then.
  for (const auto& thread : threads) {
    if (crashed == nullptr && tid != 0 && thread.tid == tid) crashed = &thread;
  }
  if (crashed == nullptr) {
    for (const auto& thread : threads) {
      if (crashed == nullptr && crash_point(thread) > 0) crashed = &thread;
    }
  }
  if (crashed != nullptr) {
    const size_t first = crash_point(*crashed);
    std::string frames = frames_text(crashed->frames, first, is_program_or_its_lambda);
    if (frames.empty()) frames = frames_text(crashed->frames, first, is_program_instantiation);
    // Of libc, the C++ runtime or another library alone: their frames tell
    // one such crash from another.
    if (frames.empty()) frames = foreign_frames_text(crashed->frames, first);
    if (!frames.empty()) return signature + "\n" + frames;
  }
  // No frame at all: which thread took it still tells a main thread's
  // overflow from a worker's.
  if (tid != 0) {
    const std::string_view heading = evidence.stacks.substr(0, evidence.stacks.find('\n'));
    if (const pid_t pid = number_after(heading, " of process "); pid != 0)
      signature += tid == pid ? "\non the main thread" : "\non a thread other than main";
  }
  return signature;
}

// The library's entry point that a thread is inside, the outermost one
// above its program's frames: "pthread_mutex_lock" whether the thread
// sleeps in libc's lock, spins in the library's delay or reads its clock.
std::string entry_point(const std::vector<stack_frame>& frames, size_t program_frame) {
  std::string entry;
  for (size_t i = 0; i < program_frame; ++i) {
    std::string_view name = frames[i].function;
    name = name.substr(0, name.find('@'));
    while (name.starts_with("_")) name.remove_prefix(1);
    if (name.starts_with("GI_")) name.remove_prefix(3);
    while (name.starts_with("_")) name.remove_prefix(1);
    if (is_interposed(name)) entry = std::string(name);
  }
  return entry;
}

}  // namespace

std::string stalled_signature(std::string_view verdict, std::string_view stacks) {
  std::set<std::string> distinct;
  for (const auto& thread : parse_stacks(stacks)) {
    size_t first = 0;
    while (first < thread.frames.size() && !is_program_or_its_lambda(thread.frames[first])) ++first;
    std::string frames = frames_text(thread.frames, first, is_program_or_its_lambda);
    if (frames.empty()) {
      frames = frames_text(thread.frames, 0, is_program_instantiation);
      first = thread.frames.size();
    }
    if (frames.empty()) continue;
    if (const std::string entry = entry_point(thread.frames, first); !entry.empty()) {
      // "in take (at pthread_mutex_lock), called from consumer"
      const size_t after_top = frames.find(", called from ");
      frames.insert(after_top == std::string::npos ? frames.size() : after_top, " (at " + entry + ")");
    }
    distinct.insert(std::move(frames));
  }
  std::string signature(verdict);
  for (const auto& each : distinct) signature += "\nthread " + each;
  return signature;
}

namespace {

std::string last_line(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  for (auto each = lines.rbegin(); each != lines.rend(); ++each) {
    if (!trimmed(*each).empty()) return std::string(trimmed(*each));
  }
  return {};
}

}  // namespace

std::string normalise_evidence(std::string_view text, bool numbers) {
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
    if (numbers && !word_before && is_digit(c)) {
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

std::string function_name(std::string_view name) {
  return without_numbers_of_lambdas(without_return_type(without_parameters(without_clone_suffix(name))));
}

std::string frame_name(const std::vector<stack_frame>& frames, size_t at) {
  const std::string name = function_name(frames[at].function);
  // A lambda's call operator, which debug information names by itself,
  // is the lambda that the standard templates below it name.
  const bool lambda_call = name == "operator()" || name.ends_with("::operator()");
  std::string lambda = lambda_in(name);
  for (size_t i = at + 1; lambda_call && lambda.empty() && i < frames.size() && i <= at + 8; ++i) {
    if (starts_with_any(frames[i].function, {"std::", "__gnu_cxx::"})) lambda = lambda_in(frames[i].function);
  }
  return lambda.empty() ? name : lambda;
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

// Frames are told by their names as an optimised build without debug
// information shows them too: "void std::__invoke_impl<...>(...)" is of
// std::, as "std::__invoke_impl<...> (...)" is with it.
bool is_program_instantiation(const stack_frame& frame) {
  return starts_with_any(without_return_type(without_parameters(frame.function)), {"std::", "__gnu_cxx::"}) &&
         in_program_object(frame);
}

bool is_program_frame(const stack_frame& frame) {
  const std::string_view name = without_return_type(without_parameters(frame.function));
  if (name.empty() || name == "??" || name.starts_with("<")) return false;
  // Names reserved to the implementation, and the machinery every crash,
  // thread and exception goes through.
  if (starts_with_any(
          name, {"__", "_Unwind_", "std::", "__gnu_cxx::", "__cxxabiv1::", "tulve::", "pthread_", "sem_"}))
    return false;
  // The vDSO's clock reads, which gdb shows with no object: the library's
  // delays read the clock as they spin. The library's thread trampoline,
  // which a library built without optimisation leaves on every thread's
  // stack, shown by its source file rather than its object.
  for (const std::string_view each :
       {"abort", "raise", "gsignal", "start_thread", "clone", "clone3", "_start", "terminate", "gettimeofday",
        "clock_gettime", "time", "getcpu", "wrapped_worker_func"}) {
    if (name == each) return false;
  }
  // The static invoker through which GCC turns a lambda into a function
  // pointer, a frame of its own without optimisation (clang's is
  // __invoke, reserved above).
  if (name == "_FUN" || name.ends_with("::_FUN")) return false;
  return in_program_object(frame);
}

namespace {

// glibc's assertion message, "prog: /src/c.c:12: bump: Assertion `n < 3'
// failed.", with the expression as written and the function it is in, the
// file by its base name and without its line; "" when it is not one.
std::string assertion_message(std::string_view line) {
  constexpr std::string_view opening = "Assertion `", closing = "' failed.";
  const size_t expression = line.find(opening);
  if (expression == std::string_view::npos || !line.ends_with(closing)) return {};
  const std::string_view before = line.substr(0, expression);
  // ":LINE: " after the file.
  size_t number = std::string_view::npos;
  for (size_t at = before.find(':'); at != std::string_view::npos; at = before.find(':', at + 1)) {
    size_t end = at + 1;
    while (end < before.size() && is_digit(before[end])) ++end;
    if (end > at + 1 && before.substr(end).starts_with(": ")) {
      number = at;
      break;
    }
  }
  if (number == std::string_view::npos) return normalise_evidence(line);
  // The program's name, then the file.
  const size_t program_end = before.substr(0, number).find(": ");
  const size_t file_start = program_end == std::string_view::npos ? 0 : program_end + 2;
  const std::string_view program = program_end == std::string_view::npos ? "" : before.substr(0, program_end);
  const std::string_view file = before.substr(file_start, number - file_start);
  const std::string_view after_line = before.substr(before.find(": ", number) + 2);
  std::string text;
  if (!program.empty()) text += std::string(base_name(program)) + ": ";
  text += std::string(base_name(file)) + ":N: " + std::string(after_line);
  return text + std::string(line.substr(expression));
}

// Whether a line is one of the messages with which glibc ends a process it
// finds corrupted: its allocator's ("free(): double free detected in
// tcache 2", "double free or corruption (out)"), its stack and buffer
// checks' ("*** stack smashing detected ***: terminated"), its own
// assertions' ("Fatal glibc error: ...").
bool is_glibc_fatal_message(std::string_view line) {
  if (starts_with_any(line,
                      {"double free or corruption", "corrupted size vs. prev_size", "corrupted double-linked",
                       "*** ", "Fatal glibc error: ", "malloc_check_get_size: "}))
    return true;
  // "free(): ...", "malloc_consolidate(): ...": a function's name, then
  // "(): ".
  const size_t call = line.find("(): ");
  if (call == std::string_view::npos || call == 0 || line.starts_with("what(): ")) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(call), is_word_character);
}

}  // namespace

std::string crash_message(std::string_view standard_error) {
  const std::vector<std::string_view> lines = lines_of(standard_error);
  // The last one: what was said just before the signal.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view line = trimmed(lines[i]);
    if (std::string assertion = assertion_message(line); !assertion.empty()) return assertion;
    if (line.starts_with("terminate called")) {
      std::string message(line);
      if (i + 1 < lines.size() && trimmed(lines[i + 1]).starts_with("what():"))
        message += " " + std::string(trimmed(lines[i + 1]));
      return normalise_evidence(message);
    }
    // Its words are fixed; only an address or a path may differ.
    if (is_glibc_fatal_message(line)) return normalise_evidence(line, false);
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
      // A test program says which assertion failed, where.
      if (!evidence.test_failure.empty()) return signature + "\n" + std::string(evidence.test_failure);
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

namespace {

// What of a line is read: enough for a place and a message's line.
constexpr size_t longest_line_read = 4096;
// The lines of a message kept: the expected and the actual values.
constexpr size_t message_lines_kept = 6;

// "t.cpp:12: Failure", "/src/t.cpp:12: Failure", "unknown file: Failure".
bool is_failure_place(std::string_view line) {
  constexpr std::string_view mark = ": Failure";
  if (!line.ends_with(mark)) return false;
  const std::string_view place = line.substr(0, line.size() - mark.size());
  if (place == "unknown file") return true;
  const size_t colon = place.rfind(':');
  return colon != std::string_view::npos && colon + 1 < place.size() &&
         std::all_of(place.begin() + static_cast<std::ptrdiff_t>(colon) + 1, place.end(), is_digit);
}

}  // namespace

void test_failure_reader::program(std::string_view bytes) {
  if (done_) return;
  while (!bytes.empty() && !done_) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (partial_.size() < longest_line_read)
      partial_.append(piece.substr(0, longest_line_read - partial_.size()));
    if (end == std::string_view::npos) return;
    line(partial_);
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void test_failure_reader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (!in_report_) {
    if (!is_failure_place(text)) return;
    in_report_ = true;
    const size_t colon = text.rfind(':', text.size() - std::string_view(": Failure").size() - 1);
    place_ = colon == std::string_view::npos || text.starts_with("unknown file")
                 ? std::string(text)
                 : std::string(base_name(text.substr(0, colon))) + std::string(text.substr(colon));
    return;
  }
  // The message ends at an empty line, GoogleTest's next line of its own
  // ("[  FAILED  ]") or the next failure's place.
  if (trimmed(text).empty() || text.starts_with("[") || is_failure_place(text) ||
      message_.size() == message_lines_kept) {
    done_ = true;
    return;
  }
  message_.push_back(normalise_evidence(trimmed(text)));
}

std::string test_failure_reader::text() const {
  if (place_.empty()) return {};
  std::string text = place_;
  std::string message;
  for (const std::string& each : message_) message += (message.empty() ? "" : " ") + each;
  if (!message.empty()) text += "\n" + message;
  return text;
}

std::string kind_id(std::string_view signature) {
  // Twelve hex digits are plenty for the kinds of a session.
  return fnv1a_hex(signature).substr(0, 12);
}

}  // namespace tulve_tool
