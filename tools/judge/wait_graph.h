// Who waits for whom in a deadlocked run: for each thread, the object it
// sleeps on and the thread that holds it, the cycles among them, a text for
// people (the top of the run's stacks) and a signature that two runs of the
// same bug share.
//
// Everything here is pure: it takes what was read of the run (each thread's
// /proc syscall line, the words of memory around its futex, the function
// names of its stack as gdb showed them) and a way to name an address. What
// a futex word means is told by glibc's layouts on x86-64, which have held
// from glibc 2.25 on but for the condition variable's:
//   mutex    lock word at 0 (2: locked with waiters; robust and priority
//            inheritance: the owner's tid), __owner at 8, __kind at 16
//   rwlock   __readers at 0, __wrphase_futex at 8, __writers_futex at 12,
//            __cur_writer at 24
//   cond     __g_signals[0] and [1] at 40 and 44; from 2.41, at 32 and 36
//   sem      the value's word at 0, the waiters' at 4, whether shared at 8
//   barrier  current_round at 4
//   join     the joined thread's tid word, which holds its tid until it ends
// A priority-inheritance lock that the kernel refuses as a deadlock leaves
// the thread parked for ever on a zero word of its own stack; the mutex is
// then known only from the frame's arguments, with libc's debug symbols.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/wait_readings.h"
#include "judge/signature.h"

namespace tulve_tool {

// Each thread's frames, innermost first, by thread id, from the output of
// gdb's "thread apply all bt" (of one or several processes).
std::map<pid_t, std::vector<stack_frame>> parse_backtraces(std::string_view text);

// From memory a condition variable, a semaphore and a barrier cannot show
// who would wake their waiter; in a run where every thread sleeps, nobody
// will. The rest name the thread waited for.
enum class wait_object {
  unknown,    // a futex wait the words do not explain
  mutex,      // pthread_mutex_lock, std::mutex
  rwlock,     // pthread_rwlock_rdlock or _wrlock, std::shared_mutex
  condition,  // pthread_cond_wait, std::condition_variable
  semaphore,  // sem_wait
  barrier,    // pthread_barrier_wait
  thread,     // pthread_join, std::thread::join
  child,      // waitpid and the like
};

struct thread_wait {
  pid_t pid = 0;
  pid_t tid = 0;
  std::string name;
  wait_object what = wait_object::unknown;
  uint64_t address = 0;     // of the object; for a thread or a child, 0
  std::string object_name;  // from the program's symbols; empty: unnamed
  uint64_t mutex = 0;       // of a condition wait, when gdb showed it
  std::string mutex_name;
  // The thread (or, for `child`, the process) waited for; 0: none known.
  pid_t holder = 0;
  bool holder_running = false;  // `holder` is a thread of the run
  bool read_locked = false;     // an rwlock held only by readers
  bool parked = false;          // by glibc, after a refused lock
  bool owner_unread = false;    // a mutex whose memory could not be read
  // The program's own function that waits (the first frame outside libc,
  // the C++ runtime and the library), or the waiting call when the stack
  // shows no such frame; empty without a stack.
  std::string function;
  bool in_program = false;  // `function` is the program's own
  // Its process's main thread's name, which every thread starts with;
  // empty when that thread was not read.
  std::string process_name;
  bool named_by_program = false;  // `name` is another, which the program gave it
};

struct wait_graph {
  std::vector<thread_wait> threads;  // by thread id
  // Each cycle as indices into `threads`, in the order in which each waits
  // for the next, from its lowest thread id.
  std::vector<std::vector<size_t>> cycles;
  bool several_processes = false;
};

// The name of the static object at `address` in process `pid` ("b",
// "table+16"), or empty; an element of an array of objects of
// `element_size` bytes by its index ("locks[1]"). 0: of no known size.
using object_namer = std::function<std::string(pid_t pid, uint64_t address, uint64_t element_size)>;

// What differs between the glibc releases that users have.
struct glibc_layout {
  int condition_signals = 40;  // where a condition variable's futexes start
};
// For a release as gnu_get_libc_version gives it ("2.36").
glibc_layout layout_of_glibc(std::string_view version);

// A condition variable that is static data is found at its symbol's start
// whatever the layout; others where `layout` puts them.
wait_graph build_wait_graph(const std::vector<thread_reading>& readings, const object_namer& name,
                            const glibc_layout& layout = {});

// The lines for the top of the run's stacks, each ending in a newline:
// every cycle, then every other thread's wait. Empty when no thread's wait
// could be told.
std::string describe_wait_graph(const wait_graph& graph);

// The same without addresses or thread ids, for grouping runs: which
// functions wait for which objects in each cycle, and the waits that
// nothing can end, a line each. Empty when the graph tells neither.
std::string deadlock_signature(const wait_graph& graph);

// What a deadlocked run's readings tell, with each thread's frames from
// its stacks as gdb wrote them (none without gdb): the description for the
// top of its stacks, and its signature.
struct deadlock_account {
  std::string description;
  std::string signature;
};
deadlock_account account_of_waits(wait_readings readings, std::string_view stacks);

}  // namespace tulve_tool
