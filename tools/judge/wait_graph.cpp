#include "judge/wait_graph.h"

#include <stdio.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "base/system_calls.h"
#include "base/text.h"

namespace tulve_tool {
namespace {

// A mutex's type in its low bits and these flags; anything above them is
// not a mutex.
constexpr uint32_t mutex_kind_limit = 1024;

struct syscall_args {
  long number = -1;
  uint64_t args[6] = {};
  uint64_t stack = 0;
};

// How far above the stack pointer at the system call glibc's parking word
// can lie: in the frame of the lock that parks.
constexpr uint64_t parking_reach = 4096;

// "NR arg1 ... arg6 sp pc" while in a system call; "running", or "-1 sp
// pc" otherwise.
std::optional<syscall_args> parse_syscall(std::string_view line) {
  const auto fields = words_of(line);
  if (fields.size() < 7) return std::nullopt;
  syscall_args call;
  uint64_t number;
  if (!parse_unsigned(fields[0], number)) return std::nullopt;
  call.number = static_cast<long>(number);
  for (int i = 0; i < 6; ++i) {
    if (!parse_unsigned(fields[1 + i], call.args[i])) return std::nullopt;
  }
  if (fields.size() >= 9) parse_unsigned(fields[7], call.stack);
  return call;
}

std::string hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// glibc's names for one function vary with the release and with its debug
// symbols: ___pthread_mutex_lock, __GI___pthread_mutex_lock,
// pthread_cond_wait@@GLIBC_2.3.2.
std::string plain_name(std::string_view name) {
  name = name.substr(0, name.find('@'));
  for (;;) {
    if (name.starts_with("_")) {
      name.remove_prefix(1);
    } else if (name.starts_with("GI_")) {
      name.remove_prefix(3);
    } else {
      break;
    }
  }
  return std::string(name);
}

// What a frame's function waits on, if it is one of the waiting calls.
std::optional<wait_object> waiting_call(const stack_frame& frame) {
  if (frame.function == "std::thread::join") return wait_object::thread;
  const std::string name = plain_name(frame.function);
  const auto starts = [&](std::string_view prefix) { return name.starts_with(prefix); };
  if (starts("pthread_mutex_lock") || starts("pthread_mutex_timedlock") || starts("pthread_mutex_clocklock"))
    return wait_object::mutex;
  if (starts("pthread_rwlock_") && name.find("unlock") == std::string::npos) return wait_object::rwlock;
  if (starts("pthread_cond_") && name.find("wait") != std::string::npos) return wait_object::condition;
  if (starts("sem_wait") || starts("sem_timedwait") || starts("sem_clockwait") || starts("new_sem_wait") ||
      starts("new_sem_clockwait"))
    return wait_object::semaphore;
  if (starts("pthread_barrier_wait")) return wait_object::barrier;
  if (starts("pthread_join") || starts("pthread_clockjoin") || starts("pthread_timedjoin"))
    return wait_object::thread;
  return std::nullopt;
}

// Frames of libc, the dynamic linker, the C++ runtime and the library,
// which say nothing of where the program waits.
bool runtime_frame(const stack_frame& frame) {
  const std::string& name = frame.function;
  if (name == "??" || name.empty() || name.starts_with("_") || name.starts_with("std::") ||
      name.starts_with("__gnu_cxx::") || waiting_call(frame)) {
    return true;
  }
  const std::string plain = plain_name(name);
  if (plain.starts_with("futex") || plain.starts_with("lll_") || plain == "do_futex_wait" ||
      plain == "start_thread" || plain == "clone" || plain == "clone3")
    return true;
  const std::string& place = frame.object.empty() ? frame.file : frame.object;
  // glibc's debug symbols name its sources relative to its build tree.
  if (place.starts_with("./") || place.starts_with("../")) return true;
  for (const char* library :
       {"/libc.so", "/libpthread.so", "/ld-linux", "/libstdc++.so", "/libgcc_s.so", "libpthreads-tulve"}) {
    if (place.find(library) != std::string::npos) return true;
  }
  return false;
}

// The address given as `name=0x...` in a frame's arguments, or 0.
uint64_t argument_address(const stack_frame& frame, std::string_view name) {
  const std::string key = std::string(name) + "=0x";
  for (size_t at = frame.arguments.find(key); at != std::string::npos;
       at = frame.arguments.find(key, at + 1)) {
    if (at > 0 && frame.arguments[at - 1] != ' ' && frame.arguments[at - 1] != '(') continue;
    const size_t start = at + key.size() - 2;
    const size_t end = frame.arguments.find_first_of(" ,)", start);
    uint64_t value;
    if (parse_unsigned(std::string_view(frame.arguments).substr(start, end - start), value)) return value;
  }
  return 0;
}

// What the stack tells: the outermost waiting call before the program's
// own frames, and the program's function that made it.
struct stack_hint {
  std::optional<wait_object> call;
  const stack_frame* call_frame = nullptr;
  std::string function;
  bool programs = false;  // `function` is the program's, not the call's
};

// Whether a frame was called by a waiting call a few frames out: then it
// is the call's own, as the forwarding of a library built without
// optimisation is, which gdb shows by its source file, not its object.
bool inside_waiting_call(const std::vector<stack_frame>& frames, size_t at) {
  constexpr size_t forwarding_depth = 3;
  for (size_t out = at + 1; out < frames.size() && out <= at + forwarding_depth; ++out) {
    if (waiting_call(frames[out])) return true;
  }
  return false;
}

stack_hint read_stack(const std::vector<stack_frame>& frames) {
  stack_hint hint;
  for (size_t i = 0; i < frames.size(); ++i) {
    const stack_frame& frame = frames[i];
    if (!runtime_frame(frame) && is_program_frame(frame) && !inside_waiting_call(frames, i)) {
      hint.function = frame_name(frames, i);
      break;
    }
    if (const auto call = waiting_call(frame)) {
      hint.call = call;
      hint.call_frame = &frame;
    }
  }
  // An optimised build folds a thread's lambda into std::thread's frame.
  for (size_t i = 0; hint.function.empty() && i < frames.size(); ++i) {
    if (!runtime_frame(frames[i]) || !is_program_instantiation(frames[i])) continue;
    if (std::string lambda = frame_name(frames, i); lambda.find("{lambda") != std::string::npos)
      hint.function = std::move(lambda);
  }
  hint.programs = !hint.function.empty();
  if (hint.function.empty() && hint.call_frame != nullptr)
    hint.function = plain_name(hint.call_frame->function);
  return hint;
}

std::optional<uint32_t> word(const thread_reading& reading, uint64_t address) {
  const auto found = reading.words.find(address);
  if (found == reading.words.end()) return std::nullopt;
  return found->second;
}

bool is_thread_of(const std::vector<thread_reading>& readings, pid_t pid, pid_t tid) {
  return std::any_of(readings.begin(), readings.end(),
                     [&](const thread_reading& each) { return each.pid == pid && each.tid == tid; });
}

// Where the condition variable starts whose futex word is at `futex`: a
// static one at its symbol, whichever release laid it out.
uint64_t condition_start(pid_t pid, uint64_t futex, const object_namer& name, const glibc_layout& layout) {
  // The variable is 8-aligned and its two futex words 4 apart.
  const auto start = [futex](int signals) { return futex - signals - (futex % 8 == 4 ? 4 : 0); };
  const glibc_layout older, newer = layout_of_glibc("2.41");
  for (const int signals : {layout.condition_signals, older.condition_signals, newer.condition_signals}) {
    const std::string named = name(pid, start(signals), 0);
    if (!named.empty() && named.find('+') == std::string::npos) return start(signals);
  }
  return start(layout.condition_signals);
}

// A thread asleep in futex(): the call's word and the value it expected
// there, what memory holds there now, and the waiting call its stack
// names, if any.
struct futex_sleep {
  const thread_reading& reading;
  const syscall_args& call;
  const stack_hint& hint;
  uint64_t address;
  unsigned operation;
  uint32_t expected;
  std::optional<uint32_t> at;

  futex_sleep(const thread_reading& of, const syscall_args& in, const stack_hint& named)
      : reading(of),
        call(in),
        hint(named),
        address(in.args[0]),
        operation(static_cast<unsigned>(in.args[1]) & FUTEX_CMD_MASK),
        expected(static_cast<uint32_t>(in.args[2])),
        at(word(of, in.args[0])) {}
  bool said() const { return hint.call.has_value(); }
  bool is(wait_object object) const { return hint.call && *hint.call == object; }
  std::optional<uint32_t> word_at(int64_t offset) const { return word(reading, address + offset); }
};

void held_mutex(thread_wait& wait, uint64_t address, pid_t owner) {
  wait.what = wait_object::mutex;
  wait.address = address;
  wait.holder = owner;
}

// The waits that the waiting call's name settles: a join, a semaphore, a
// barrier, a read-write lock. False for another.
bool read_named_wait(const futex_sleep& sleep, const std::vector<thread_reading>& readings,
                     thread_wait& wait) {
  // The thread's tid word, which holds its tid until it has ended.
  const bool joins = sleep.expected != 0 && sleep.at == sleep.expected &&
                     is_thread_of(readings, sleep.reading.pid, static_cast<pid_t>(sleep.expected));
  if (sleep.is(wait_object::thread) || (!sleep.said() && joins)) {
    wait.what = wait_object::thread;
    wait.holder = static_cast<pid_t>(sleep.expected);
  } else if (sleep.is(wait_object::semaphore)) {
    wait.what = wait_object::semaphore;
    wait.address = sleep.address;
  } else if (sleep.is(wait_object::barrier)) {
    wait.what = wait_object::barrier;
    wait.address = sleep.address - 4;
  } else if (sleep.is(wait_object::rwlock)) {
    // Writers sleep on __writers_futex, readers (and a writer waiting for
    // readers to leave) on __wrphase_futex; the lock is 8-aligned.
    const int base = sleep.address % 8 == 4 ? -12 : -8;
    wait.what = wait_object::rwlock;
    wait.address = sleep.address + base;
    const auto writer = sleep.word_at(base + 24);
    if (writer && *writer != 0) {
      wait.holder = static_cast<pid_t>(*writer);
    } else {
      wait.read_locked = true;
    }
  } else {
    return false;
  }
  return true;
}

// A mutex's lock word, as memory shows it: a robust mutex's holds its
// owner's tid with waiters marked; the word __lll_lock_wait sleeps on is
// that of a taken mutex with waiters, whose owner is two words on. A
// condition wait that woke and now takes its mutex back sleeps on the
// mutex too, and its mutex has its owner then. False for another word.
bool read_lock_word(const futex_sleep& sleep, thread_wait& wait) {
  const uint32_t expected = sleep.expected;
  const bool robust_lock =
      (expected & FUTEX_WAITERS) != 0 && (expected & FUTEX_TID_MASK) != 0 && sleep.at == expected;
  if (robust_lock && (!sleep.said() || sleep.is(wait_object::mutex) || sleep.is(wait_object::condition))) {
    held_mutex(wait, sleep.address, static_cast<pid_t>(expected & FUTEX_TID_MASK));
    return true;
  }
  const auto kind = sleep.word_at(16);
  const auto owner = sleep.word_at(8);
  const bool plain_lock = expected == 2 && sleep.at == 2 && owner && kind && *kind < mutex_kind_limit;
  if (plain_lock &&
      (!sleep.said() || sleep.is(wait_object::mutex) || (sleep.is(wait_object::condition) && *owner != 0))) {
    held_mutex(wait, sleep.address, static_cast<pid_t>(*owner));
    return true;
  }
  return false;
}

// A semaphore's 64-bit word: its value (0, or it would not wait) and, above
// it, its waiters; then the sharing it was made with, in glibc's own terms
// (0 private, FUTEX_PRIVATE_FLAG shared), which the call's flag inverts.
bool is_semaphore_word(const futex_sleep& sleep) {
  const auto waiters = sleep.word_at(4);
  const auto flag = sleep.word_at(8);
  return sleep.expected == 0 && sleep.at == 0 && waiters && *waiters > 0 && flag &&
         *flag == ((sleep.call.args[1] & FUTEX_PRIVATE_FLAG) ^ FUTEX_PRIVATE_FLAG);
}

// A parking word on the thread's own stack, where only a priority-
// inheritance mutex parks; its lock word, found by the call's argument,
// is its owner's tid.
bool read_parked_mutex(const futex_sleep& sleep, thread_wait& wait) {
  const bool parks = sleep.expected == 0 && sleep.at == 0 && sleep.address >= sleep.call.stack &&
                     sleep.address - sleep.call.stack < parking_reach;
  if (!parks || (sleep.said() && !sleep.is(wait_object::mutex))) return false;
  wait.what = wait_object::mutex;
  wait.parked = true;
  wait.address = sleep.said() ? argument_address(*sleep.hint.call_frame, "mutex") : 0;
  const auto lock = word(sleep.reading, wait.address);
  if (wait.address != 0 && lock) wait.holder = static_cast<pid_t>(*lock & FUTEX_TID_MASK);
  wait.owner_unread = wait.address != 0 && !lock;
  return true;
}

// Fills in what the thread waits on from its futex call and the words
// there, with the stack's word where memory alone would be a guess.
void read_futex_wait(const thread_reading& reading, const syscall_args& call, const stack_hint& hint,
                     const std::vector<thread_reading>& readings, const object_namer& name,
                     const glibc_layout& layout, thread_wait& wait) {
  const futex_sleep sleep(reading, call, hint);
  if (sleep.operation == FUTEX_LOCK_PI || sleep.operation == FUTEX_LOCK_PI2) {
    // The lock word of a priority-inheritance mutex is its owner's tid.
    held_mutex(wait, sleep.address, sleep.at ? static_cast<pid_t>(*sleep.at & FUTEX_TID_MASK) : 0);
    wait.owner_unread = !sleep.at;
    return;
  }
  if (sleep.operation != FUTEX_WAIT && sleep.operation != FUTEX_WAIT_BITSET) return;
  if (read_named_wait(sleep, readings, wait) || read_lock_word(sleep, wait)) return;
  if (!sleep.said() && is_semaphore_word(sleep)) {
    wait.what = wait_object::semaphore;
    wait.address = sleep.address;
    return;
  }
  if (read_parked_mutex(sleep, wait)) return;
  if (sleep.is(wait_object::mutex)) {
    const auto owner = sleep.word_at(8);
    held_mutex(wait, sleep.address, owner ? static_cast<pid_t>(*owner) : 0);
    wait.owner_unread = !owner;
  } else if (sleep.is(wait_object::condition)) {
    wait.what = wait_object::condition;
    const uint64_t given = argument_address(*hint.call_frame, "cond");
    wait.address = given != 0 ? given : condition_start(reading.pid, sleep.address, name, layout);
    wait.mutex = argument_address(*hint.call_frame, "mutex");
  } else {
    wait.address = sleep.address;
  }
}

// The size of each object on x86-64, which tells the elements of an array
// of them apart.
uint64_t size_of(wait_object what) {
  switch (what) {
    case wait_object::mutex:
      return 40;
    case wait_object::rwlock:
      return 56;
    case wait_object::condition:
      return 48;
    case wait_object::semaphore:
    case wait_object::barrier:
      return 32;
    default:
      return 0;
  }
}

thread_wait read_wait(const thread_reading& reading, const std::vector<thread_reading>& readings,
                      const object_namer& name, const glibc_layout& layout) {
  thread_wait wait;
  wait.pid = reading.pid;
  wait.tid = reading.tid;
  wait.name = reading.name;
  const stack_hint hint = read_stack(reading.frames);
  wait.function = hint.function;
  wait.in_program = hint.programs;
  const auto call = parse_syscall(reading.syscall_line);
  if (!call) return wait;
  if (call->number == futex_number) {
    read_futex_wait(reading, *call, hint, readings, name, layout, wait);
  } else if (call->number == wait4_number || call->number == waitid_number) {
    wait.what = wait_object::child;
    const bool one =
        call->number == wait4_number ? static_cast<int64_t>(call->args[0]) > 0 : call->args[0] == idtype_pid;
    const uint64_t id = call->number == wait4_number ? call->args[0] : call->args[1];
    if (one) wait.holder = static_cast<pid_t>(id);
  }
  if (wait.holder != 0) {
    wait.holder_running = std::any_of(readings.begin(), readings.end(), [&](const thread_reading& each) {
      return wait.what == wait_object::child ? each.pid == wait.holder : each.tid == wait.holder;
    });
  }
  const bool has_object = wait.what != wait_object::thread && wait.what != wait_object::child;
  if (has_object && wait.address != 0) wait.object_name = name(wait.pid, wait.address, size_of(wait.what));
  if (wait.mutex != 0) wait.mutex_name = name(wait.pid, wait.mutex, size_of(wait_object::mutex));
  return wait;
}

// Waits whose holder is a thread of the run: the edges of the graph.
bool waits_for_thread(const thread_wait& wait) {
  return wait.holder_running && (wait.what == wait_object::mutex || wait.what == wait_object::rwlock ||
                                 wait.what == wait_object::thread);
}

// Waits that nothing in the run can end, though no cycle shows it.
bool ownerless(const thread_wait& wait) {
  switch (wait.what) {
    case wait_object::condition:
    case wait_object::semaphore:
    case wait_object::barrier:
      return true;
    case wait_object::mutex:
      return !wait.holder_running && !wait.owner_unread;
    case wait_object::thread:
      return !wait.holder_running;
    case wait_object::rwlock:
      return !wait.holder_running && !wait.read_locked;
    default:
      return false;
  }
}

const char* kind_word(wait_object what) {
  switch (what) {
    case wait_object::mutex:
      return "mutex";
    case wait_object::rwlock:
      return "rwlock";
    case wait_object::condition:
      return "condition variable";
    case wait_object::semaphore:
      return "semaphore";
    case wait_object::barrier:
      return "barrier";
    default:
      return "object";
  }
}

std::string object_text(wait_object what, const std::string& name, uint64_t address, bool with_address) {
  std::string text = kind_word(what);
  if (!name.empty()) {
    text += " " + name;
    if (with_address) text += " (" + hex(address) + ")";
  } else if (with_address) {
    text += " " + hex(address);
  }
  return text;
}

constexpr const char* no_signal = "for a signal that no running thread can send";

// What the thread waits for, after "waits": with addresses and thread ids
// for the description, without them for the signature.
std::string wait_text(const thread_wait& wait, bool exact) {
  const std::string object = object_text(wait.what, wait.object_name, wait.address, exact);
  const std::string holder = exact ? "thread " + std::to_string(wait.holder) : "a thread";
  const std::string gone = wait.holder_running ? "" : ", which has ended";
  switch (wait.what) {
    case wait_object::mutex:
      if (wait.parked && wait.address == 0)
        return " for ever: glibc parked it when the kernel refused it a priority-inheritance mutex, as a "
               "deadlock or for an owner that had ended";
      if (wait.owner_unread) return " for " + object + ", whose owner could not be read";
      if (wait.holder == 0) return " for " + object + ", which records no owner";
      return " for " + object + ", held by " + holder + gone;
    case wait_object::rwlock:
      if (wait.read_locked) return " for " + object + ", held by readers that cannot be named";
      return " for " + object + ", write-locked by " + holder + gone;
    case wait_object::thread:
      return " for " + holder + " to end (pthread_join)" + gone;
    case wait_object::condition: {
      std::string text = " on " + object;
      if (wait.mutex != 0)
        text += " with " + object_text(wait_object::mutex, wait.mutex_name, wait.mutex, exact);
      return text + ", " + no_signal;
    }
    case wait_object::semaphore:
      return " on " + object + ", " + no_signal;
    case wait_object::barrier:
      return " at " + object + ", " + no_signal;
    case wait_object::child:
      if (wait.holder == 0) return " for a child process to end (waitpid)";
      return " for process " + (exact ? std::to_string(wait.holder) + " " : std::string()) +
             "to end (waitpid)";
    case wait_object::unknown:
      break;
  }
  if (!exact || wait.address == 0) return " in a system call that cannot be told";
  return " on a futex at " + hex(wait.address) + ", for what cannot be told";
}

// The function a thread waits in tells which code it is, where the
// thread has the name every thread of its process starts with rather than
// one the program gave it.
std::string thread_text(const thread_wait& wait, bool several_processes) {
  std::string name = wait.tid == wait.pid                                ? "main"
                     : wait.in_program && wait.name == wait.process_name ? wait.function
                                                                         : wait.name;
  if (several_processes) name += ", process " + std::to_string(wait.pid);
  return "thread " + std::to_string(wait.tid) + " (" + name + ") waits" + wait_text(wait, true);
}

std::string cycle_heading(size_t length) {
  if (length == 1) return "deadlock of a thread with itself";
  return "deadlock between " + std::to_string(length) + " threads";
}

// Who waits, in a signature: the function, or without a stack the name
// the program gave the thread.
std::string who_waits(const thread_wait& wait) {
  if (!wait.function.empty()) return wait.function;
  if (wait.named_by_program) return "thread " + wait.name;
  return "a thread";
}

std::string signature_text(const thread_wait& wait) {
  return who_waits(wait) + " waits" + wait_text(wait, false);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t k = 0; k < items.size(); ++k)
    text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
  return text;
}

// A cycle by the functions that wait in it and the objects they wait for,
// each in one order: which thread took which lock first, and so which way
// round the cycle closed, changes from run to run of one bug, and which
// thread it is read from with it. An object without a name goes by the
// function that waits for it, numbered where that leaves two alike.
std::string cycle_signature(const wait_graph& graph, const std::vector<size_t>& cycle) {
  const auto who = [](const thread_wait& wait) { return who_waits(wait); };
  if (cycle.size() == 1) {
    const thread_wait& wait = graph.threads[cycle.front()];
    return cycle_heading(1) + ": " + who(wait) + " waits for " +
           object_text(wait.what, wait.object_name, wait.address, false);
  }
  std::vector<std::string> functions, objects, unnamed;
  for (const size_t i : cycle) {
    const thread_wait& wait = graph.threads[i];
    functions.push_back(who(wait));
    if (wait.what == wait_object::thread) {
      objects.push_back("pthread_join");
    } else if (!wait.object_name.empty()) {
      objects.push_back(object_text(wait.what, wait.object_name, wait.address, false));
    } else {
      const std::string waiter = who_waits(wait);
      unnamed.push_back(std::string(kind_word(wait.what)) +
                        (waiter == "a thread" ? std::string() : " (in " + waiter + ")"));
    }
  }
  std::sort(unnamed.begin(), unnamed.end());
  for (size_t k = 0; k < unnamed.size(); ++k) {
    const bool alike =
        (k > 0 && unnamed[k - 1] == unnamed[k]) || (k + 1 < unnamed.size() && unnamed[k + 1] == unnamed[k]);
    size_t ordinal = 1;
    while (ordinal <= k && unnamed[k - ordinal] == unnamed[k]) ++ordinal;
    objects.push_back(alike ? unnamed[k] + " #" + std::to_string(ordinal) : unnamed[k]);
  }
  std::sort(functions.begin(), functions.end());
  std::sort(objects.begin(), objects.end());
  return cycle_heading(cycle.size()) + " over " + listed(objects) + ": " + listed(functions);
}

}  // namespace

std::map<pid_t, std::vector<stack_frame>> parse_backtraces(std::string_view text) {
  std::map<pid_t, std::vector<stack_frame>> stacks;
  for (thread_stack& thread : parse_stacks(text)) {
    // Frames under no thread's heading belong to no thread we read.
    if (thread.tid != 0) stacks[thread.tid] = std::move(thread.frames);
  }
  return stacks;
}

glibc_layout layout_of_glibc(std::string_view version) {
  glibc_layout layout;
  // "2.41", "2.41.9000"
  const size_t dot = version.find('.');
  uint64_t major = 0, minor = 0;
  if (dot == std::string_view::npos || !parse_unsigned(version.substr(0, dot), major)) return layout;
  const std::string_view rest = version.substr(dot + 1);
  if (!parse_unsigned(rest.substr(0, rest.find('.')), minor)) return layout;
  // g_refs went, and the futexes moved up by its 8 bytes.
  if (major > 2 || (major == 2 && minor >= 41)) layout.condition_signals = 32;
  return layout;
}

wait_graph build_wait_graph(const std::vector<thread_reading>& readings, const object_namer& name,
                            const glibc_layout& layout) {
  wait_graph graph;
  for (const thread_reading& reading : readings) {
    graph.threads.push_back(read_wait(reading, readings, name, layout));
    if (reading.pid != readings.front().pid) graph.several_processes = true;
  }
  std::sort(graph.threads.begin(), graph.threads.end(),
            [](const thread_wait& a, const thread_wait& b) { return a.tid < b.tid; });
  // Every thread starts with its process's name; one the program gave it
  // tells which it is.
  std::map<pid_t, std::string> process_names;
  for (const thread_wait& wait : graph.threads) {
    if (wait.tid == wait.pid) process_names[wait.pid] = wait.name;
  }
  for (thread_wait& wait : graph.threads) {
    const auto found = process_names.find(wait.pid);
    if (found != process_names.end()) wait.process_name = found->second;
    wait.named_by_program =
        wait.tid != wait.pid && !wait.process_name.empty() && wait.name != wait.process_name;
  }
  std::map<pid_t, size_t> index;
  for (size_t i = 0; i < graph.threads.size(); ++i) index[graph.threads[i].tid] = i;
  const auto next = [&](size_t i) -> std::optional<size_t> {
    const thread_wait& wait = graph.threads[i];
    if (!waits_for_thread(wait)) return std::nullopt;
    const auto found = index.find(wait.holder);
    if (found == index.end()) return std::nullopt;
    return found->second;
  };
  // Each thread waits for one other at most: following the waits from each
  // thread not yet seen either ends or comes back into a path of this walk.
  std::vector<int> walk(graph.threads.size(), -1);  // the start that first reached it
  for (size_t start = 0; start < graph.threads.size(); ++start) {
    std::optional<size_t> at = start;
    while (at && walk[*at] < 0) {
      walk[*at] = static_cast<int>(start);
      at = next(*at);
    }
    if (!at || walk[*at] != static_cast<int>(start)) continue;
    std::vector<size_t> cycle{*at};
    for (auto each = next(*at); each && *each != *at; each = next(*each)) cycle.push_back(*each);
    std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
    graph.cycles.push_back(cycle);
  }
  std::sort(graph.cycles.begin(), graph.cycles.end());
  return graph;
}

std::string describe_wait_graph(const wait_graph& graph) {
  const bool any = std::any_of(graph.threads.begin(), graph.threads.end(), [](const thread_wait& wait) {
    return wait.what != wait_object::unknown && wait.what != wait_object::child;
  });
  if (!any) return {};
  const auto line = [&](const thread_wait& wait) {
    return thread_text(wait, graph.several_processes) + "\n";
  };
  std::string text;
  std::set<size_t> in_cycles;
  for (const auto& cycle : graph.cycles) {
    text += cycle_heading(cycle.size()) + ":\n";
    for (const size_t i : cycle) {
      text += "  " + line(graph.threads[i]);
      in_cycles.insert(i);
    }
  }
  for (size_t i = 0; i < graph.threads.size(); ++i) {
    if (in_cycles.count(i) == 0) text += line(graph.threads[i]);
  }
  return text;
}

std::string deadlock_signature(const wait_graph& graph) {
  std::set<std::string> parts;
  for (const auto& cycle : graph.cycles) parts.insert(cycle_signature(graph, cycle));
  for (const thread_wait& wait : graph.threads) {
    // An rwlock that readers hold: no cycle can show them, but the lock
    // tells the kind.
    const bool held_by_readers = wait.what == wait_object::rwlock && wait.read_locked;
    if (ownerless(wait) || held_by_readers) parts.insert(signature_text(wait));
  }
  std::string signature;
  for (const std::string& part : parts) signature += (signature.empty() ? "" : "\n") + part;
  return signature;
}

deadlock_account account_of_waits(wait_readings readings, std::string_view stacks) {
  auto frames = parse_backtraces(stacks);
  for (thread_reading& reading : readings.threads) {
    if (const auto found = frames.find(reading.tid); found != frames.end())
      reading.frames = std::move(found->second);
  }
  const auto name = [&](pid_t pid, uint64_t address, uint64_t element_size) {
    const auto found = readings.symbols.find({pid, address});
    return found == readings.symbols.end() ? std::string() : object_symbol_text(found->second, element_size);
  };
  const wait_graph graph = build_wait_graph(readings.threads, name, layout_of_glibc(readings.glibc_version));
  // A graph that can tell no wait has no signature either.
  std::string description = describe_wait_graph(graph);
  if (description.empty()) return {};
  return {std::move(description), deadlock_signature(graph)};
}

}  // namespace tulve_tool
