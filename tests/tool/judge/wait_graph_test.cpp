// The wait-for graph of a deadlocked run, from tables of what /proc, the
// run's memory and gdb's stacks show, in the forms that glibc 2.31 to 2.41
// leave them in; and gdb's backtraces read back.
#include "judge/wait_graph.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "judge/verdict.h"

using tulve_tool::stack_frame;
using tulve_tool::thread_reading;

namespace {

// Futex calls as /proc shows them: private waits (glibc's lock word and
// 2.31's condition wait), the bitset waits of 2.34 on, shared waits of a
// join and of robust mutexes, and the priority-inheritance lock.
constexpr unsigned wait_private = 0x80;
// The low bits of a futex operation are the command and 0x80 marks the futex as private. This
// value and bitset_shared therefore name the same wait and differ in that bit alone: 0x189 - 0x109
// = 0x80.
constexpr unsigned bitset_private = 0x189;
constexpr unsigned bitset_shared = 0x109;
constexpr unsigned wait_shared = 0x0;
constexpr unsigned lock_pi_private = 0x86;
// The stack pointer that syscall_line reports for a waiting thread. An address a little above it,
// such as stack + 0x84, stands for a futex word in the waiter's own frames, which names no lock by
// itself.
constexpr uint64_t stack = 0x7ffc00001000;

// Gives the line in the form of /proc/<pid>/syscall on x86-64: the call's number (202 is futex),
// its six arguments, the stack pointer and the program counter. Of the arguments only the first
// three vary here: the futex's address, the operation and the value the caller expected to find
// there.
std::string syscall_line(uint64_t address, unsigned operation, uint32_t expected) {
  // With both addresses at 16 hex digits and both 32-bit values at 8, the text comes to 91
  // characters, so it is not cut.
  char line[160];
  // The casts are there because uint64_t is unsigned long on 64-bit Linux, while %llx takes an
  // unsigned long long.
  snprintf(line, sizeof line, "202 0x%llx 0x%x 0x%x 0x0 0x0 0x0 0x%llx 0x7f0000001234\n",
           static_cast<unsigned long long>(address), operation, expected,
           static_cast<unsigned long long>(stack));
  return line;
}

// Builds the reading of one thread blocked in a futex call. `words` is all the memory the graph
// gets to see for that thread, so an address left out of it stands for memory that could not be
// read. A thread whose tid equals its pid is its process's first, and the descriptions call it
// main whatever `name` says.
thread_reading waiting(pid_t pid, pid_t tid, std::string name, uint64_t address, unsigned operation,
                       uint32_t expected, std::map<uint64_t, uint32_t> words,
                       std::vector<stack_frame> frames = {}) {
  thread_reading reading;
  reading.pid = pid;
  reading.tid = tid;
  reading.name = std::move(name);
  reading.syscall_line = syscall_line(address, operation, expected);
  reading.words = std::move(words);
  reading.frames = std::move(frames);
  return reading;
}

// What a mutex at `at` holds: lock word, __owner, __kind.
std::map<uint64_t, uint32_t> mutex_words(uint64_t at, uint32_t lock, uint32_t owner, uint32_t kind = 0) {
  // The offsets are those of glibc's pthread_mutex_t on x86-64: the owner's tid lies 8 bytes after
  // the lock word and the kind 16 bytes after it. The cases pass kind 1 for a recursive mutex, 16
  // for a robust one, 32 for priority inheritance and 128 for a process-shared one.
  return {{at, lock}, {at + 8, owner}, {at + 16, kind}};
}

std::map<uint64_t, uint32_t> merged(std::map<uint64_t, uint32_t> a, const std::map<uint64_t, uint32_t>& b) {
  // insert keeps the value already in `a` where both maps hold an address. `a` is a copy, so the
  // caller's map stays as it was.
  a.insert(b.begin(), b.end());
  return a;
}

// A frame as gdb's backtrace gives it: the function, where it is (a source
// file and its line, or an object), and its arguments.
stack_frame frame_at(std::string function, const std::string& place, std::string arguments) {
  stack_frame frame;
  frame.function = std::move(function);
  // The last colon parts the file from its line, so "deadlock.c:80" gives the file "deadlock.c"
  // and the number is dropped. A place without a colon is taken for an object, which is why a
  // library's path must not contain one.
  if (const size_t line = place.rfind(':'); line != std::string::npos)
    frame.file = place.substr(0, line);
  else
    frame.object = place;
  frame.arguments = std::move(arguments);
  return frame;
}

// Stacks as gdb shows them without libc's debug symbols: libc's frames are
// "??" but for the exported name it stops in.
std::vector<stack_frame> stack_in(const std::string& call, const std::string& function) {
  // The third frame is the only one outside libc, and its function is the one a signature is
  // expected to name. The second tells which call the thread is in, and the last stands for libc's
  // code that started the thread.
  const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
  return {frame_at("??", libc, ""), frame_at(call, libc, ""), frame_at(function, "deadlock.c:60", ""),
          frame_at("??", libc, "")};
}

// Objects by the address where they start. Several tests wait on a word inside one of them, such
// as ready + 40 or meeting + 4, so a name appears only if the graph has worked its way back to the
// start.
const std::map<uint64_t, std::string> static_names = {{0x5604e96e00a0, "a"},      {0x5604e96e0060, "b"},
                                                      {0x5604e96e0020, "c"},      {0x5604e96e0100, "table"},
                                                      {0x5604e96e0200, "ready"},  {0x5604e96e0300, "slots"},
                                                      {0x5604e96e0400, "meeting"}};

// Matches exact starting addresses only and answers with an empty string for others. The
// description then shows the bare address, as it does for the heap mutex 0x55d0c0de0040.
std::string named(pid_t, uint64_t address, uint64_t) {
  const auto found = static_names.find(address);
  return found == static_names.end() ? std::string() : found->second;
}

// One run and the two texts expected of it. The description tells of this run, with its tids and
// addresses; the signature leaves those out so that runs with the same deadlock compare equal.
// `what` appears only when an expectation fails.
struct graph_case {
  const char* what;
  std::vector<thread_reading> readings;
  std::string description;
  std::string signature;
};

// Runs a table of deadlocks through build_wait_graph and checks both texts made from the graph. A
// cycle is written first, indented and in the order of its waits, and the threads outside it
// follow. A thread that relocks its own mutex is a cycle of one.
TEST(WaitGraph, NamesEachWaitAndTheCycles) {
  // These repeat the addresses in static_names and have to agree with them, or the expected names
  // turn into bare addresses.
  const uint64_t a = 0x5604e96e00a0, b = 0x5604e96e0060, c = 0x5604e96e0020;
  // The rwlock cases wait at table + 12 and table + 8, and both must come back as table. The word
  // at table + 24 is the writer's tid: 13 names thread 13, while 0 means that readers hold the
  // lock, and they leave no tid to report. The condition variable's two wait words are at ready +
  // 40 and ready + 44; the semaphore's is at its very start.
  const uint64_t table = 0x5604e96e0100, ready = 0x5604e96e0200, slots = 0x5604e96e0300;
  // Threads wait at meeting + 4, yet the expected text gives the address of the barrier itself,
  // 0x5604e96e0400.
  const uint64_t meeting = 0x5604e96e0400;
  // None of these is in static_names. A joining thread waits on a word that holds the tid of the
  // thread it joins until the kernel clears it at that thread's exit, so a tid_word of 26612 means
  // a wait for thread 26612.
  const uint64_t heap = 0x55d0c0de0040, shared = 0x7f744e9ed000, tid_word = 0x7f11aa000990;
  // A plain mutex's lock word is 2 when it is locked and has waiters, so its holder comes from the
  // owner word. For robust and priority-inheritance mutexes the lock word itself carries the
  // holder: in 0x8000000d the top bit says that there are waiters and the low bits are tid 13. An
  // owner is part of a cycle only if it has a reading too; owner 99 has none and is told as ended,
  // and owner 0 as not recorded.
  const std::vector<graph_case> cases = {
      {"two threads on plain mutexes, main joining one (2.36, no debug symbols)",
       {waiting(26594, 26594, "deadlock", tid_word, bitset_shared, 26612, {{tid_word, 26612}},
                {frame_at("??", "/lib/x86_64-linux-gnu/libc.so.6", ""), frame_at("main", "deadlock.c:80", "")}),
        waiting(26594, 26612, "one", b, wait_private, 2, mutex_words(b, 2, 26615),
                stack_in("pthread_mutex_lock", "take_both")),
        waiting(26594, 26615, "two", a, wait_private, 2, mutex_words(a, 2, 26612),
                stack_in("pthread_mutex_lock", "take_both"))},
       "deadlock between 2 threads:\n"
       "  thread 26612 (one) waits for mutex b (0x5604e96e0060), held by thread 26615\n"
       "  thread 26615 (two) waits for mutex a (0x5604e96e00a0), held by thread 26612\n"
       "thread 26594 (main) waits for thread 26612 to end (pthread_join)\n",
       "deadlock between 2 threads over mutex a and mutex b: take_both and take_both"},
      {"a ring of a recursive, a robust and a priority-inheritance mutex, without stacks",
       {waiting(10, 11, "w", a, wait_private, 2, mutex_words(a, 2, 12, 1)),
        waiting(10, 12, "w", b, wait_shared, 0x8000000d, mutex_words(b, 0x8000000d, 13, 16)),
        waiting(10, 13, "w", c, lock_pi_private, 0, mutex_words(c, 0x8000000b, 11, 32))},
       "deadlock between 3 threads:\n"
       "  thread 11 (w) waits for mutex a (0x5604e96e00a0), held by thread 12\n"
       "  thread 12 (w) waits for mutex b (0x5604e96e0060), held by thread 13\n"
       "  thread 13 (w) waits for mutex c (0x5604e96e0020), held by thread 11\n",
       "deadlock between 3 threads over mutex a, mutex b and mutex c: a thread, a thread and a thread"},
      {"a write-locked rwlock: a writer on __writers_futex, a reader on __wrphase_futex",
       {waiting(10, 11, "w", table + 12, bitset_private, 3, {{table, 0xa}, {table + 24, 13}},
                stack_in("pthread_rwlock_wrlock", "store")),
        waiting(10, 12, "r", table + 8, bitset_private, 3, {{table, 0xa}, {table + 24, 13}},
                stack_in("pthread_rwlock_rdlock", "load")),
        waiting(10, 13, "x", a, wait_private, 2, mutex_words(a, 2, 11), stack_in("pthread_mutex_lock", "flush"))},
       "deadlock between 2 threads:\n"
       "  thread 11 (w) waits for rwlock table (0x5604e96e0100), write-locked by thread 13\n"
       "  thread 13 (x) waits for mutex a (0x5604e96e00a0), held by thread 11\n"
       "thread 12 (r) waits for rwlock table (0x5604e96e0100), write-locked by thread 13\n",
       "deadlock between 2 threads over mutex a and rwlock table: flush and store"},
      {"an rwlock held only by readers names nobody",
       {waiting(10, 10, "w", table + 8, bitset_private, 3, {{table, 0x11}, {table + 24, 0}},
                stack_in("pthread_rwlock_wrlock", "store"))},
       "thread 10 (main) waits for rwlock table (0x5604e96e0100), held by readers that cannot be named\n",
       "store waits for rwlock table, held by readers that cannot be named"},
      {"a lost signal, the mutex from the library's frame; a woken wait taking its mutex back",
       {waiting(10, 10, "m", ready + 40, bitset_private, 0, {{ready + 40, 0}},
                {frame_at("??", "/lib/x86_64-linux-gnu/libc.so.6", ""),
                 frame_at("pthread_cond_wait", "/lib/x86_64-linux-gnu/libc.so.6", ""),
                 frame_at("pthread_cond_wait", "/src/cond_wait.cpp:66", "cond=0x5604e96e0200 <ready>, mutex=0x5604e96e00a0 <a>"),
                 frame_at("wait_for_it", "deadlock.c:95", "")}),
        waiting(10, 11, "n", b, wait_private, 2, mutex_words(b, 2, 12), stack_in("pthread_cond_wait", "consume")),
        waiting(10, 12, "o", c, wait_private, 2, mutex_words(c, 2, 11), stack_in("pthread_mutex_lock", "produce"))},
       "deadlock between 2 threads:\n"
       "  thread 11 (n) waits for mutex b (0x5604e96e0060), held by thread 12\n"
       "  thread 12 (o) waits for mutex c (0x5604e96e0020), held by thread 11\n"
       "thread 10 (main) waits on condition variable ready (0x5604e96e0200) with mutex a (0x5604e96e00a0), for a "
       "signal that no running thread can send\n",
       "deadlock between 2 threads over mutex b and mutex c: consume and produce\n"
       "wait_for_it waits on condition variable ready with mutex a, for a signal that no running thread can send"},
      {"a condition in the second group (2.31's plain wait), a semaphore known from memory, a barrier",
       {waiting(10, 10, "m", ready + 44, wait_private, 0, {}, stack_in("pthread_cond_wait", "wait_for_it")),
        waiting(10, 11, "s", slots, bitset_private, 0, {{slots, 0}, {slots + 4, 1}, {slots + 8, 0}},
                {frame_at("??", "/lib/x86_64-linux-gnu/libc.so.6", ""), frame_at("take_slot", "pool.c:9", "")}),
        waiting(10, 12, "b", meeting + 4, bitset_private, 2, {{meeting + 4, 2}},
                stack_in("pthread_barrier_wait", "meet"))},
       "thread 10 (main) waits on condition variable ready (0x5604e96e0200), for a signal that no running thread "
       "can send\n"
       "thread 11 (s) waits on semaphore slots (0x5604e96e0300), for a signal that no running thread can send\n"
       "thread 12 (b) waits at barrier meeting (0x5604e96e0400), for a signal that no running thread can send\n",
       "meet waits at barrier meeting, for a signal that no running thread can send\n"
       "take_slot waits on semaphore slots, for a signal that no running thread can send\n"
       "wait_for_it waits on condition variable ready, for "
       "a signal that no running thread can send"},
      {"a ring of joins, from memory alone (2.31's plain shared wait)",
       {waiting(10, 10, "m", tid_word, wait_shared, 12, {{tid_word, 12}}),
        waiting(10, 11, "j", tid_word + 0x1000, wait_shared, 10, {{tid_word + 0x1000, 10}}),
        waiting(10, 12, "k", tid_word + 0x2000, wait_shared, 11, {{tid_word + 0x2000, 11}})},
       "deadlock between 3 threads:\n"
       "  thread 10 (main) waits for thread 12 to end (pthread_join)\n"
       "  thread 12 (k) waits for thread 11 to end (pthread_join)\n"
       "  thread 11 (j) waits for thread 10 to end (pthread_join)\n",
       "deadlock between 3 threads over pthread_join, pthread_join and pthread_join: a thread, thread j and "
       "thread k"},
      {"a mutex on the heap relocked by its owner, one whose owner has ended, one never recorded",
       {waiting(10, 10, "m", heap, wait_private, 2, mutex_words(heap, 2, 10), stack_in("pthread_mutex_lock", "f")),
        waiting(10, 11, "n", a, wait_private, 2, mutex_words(a, 2, 99), stack_in("pthread_mutex_lock", "g")),
        waiting(10, 12, "o", b, wait_private, 2, mutex_words(b, 2, 0), stack_in("pthread_mutex_lock", "h"))},
       "deadlock of a thread with itself:\n"
       "  thread 10 (main) waits for mutex 0x55d0c0de0040, held by thread 10\n"
       "thread 11 (n) waits for mutex a (0x5604e96e00a0), held by thread 99, which has ended\n"
       "thread 12 (o) waits for mutex b (0x5604e96e0060), which records no owner\n",
       "deadlock of a thread with itself: f waits for mutex\n"
       "g waits for mutex a, held by a thread, which has ended\n"
       "h waits for mutex b, which records no owner"},
      {"process-shared mutexes across two processes, the parent waiting for its child",
       {waiting(20, 20, "p", shared, wait_shared, 2, mutex_words(shared, 2, 21, 128)),
        waiting(21, 21, "c", shared + 40, wait_shared, 2, mutex_words(shared + 40, 2, 20, 128))},
       "deadlock between 2 threads:\n"
       "  thread 20 (main, process 20) waits for mutex 0x7f744e9ed000, held by thread 21\n"
       "  thread 21 (main, process 21) waits for mutex 0x7f744e9ed028, held by thread 20\n",
       "deadlock between 2 threads over mutex #1 and mutex #2: a thread and a thread"},
      {"glibc's parked lock: the mutex from the frame with debug symbols, else none",
       {waiting(10, 11, "p", stack + 0x84, wait_private, 0, merged({{stack + 0x84, 0}}, mutex_words(b, 0x8000000c, 12, 32)),
                {frame_at("__futex_abstimed_wait_common", "./nptl/futex-internal.c:103", "futex_word=0x7ffc00001084"),
                 frame_at("__pthread_mutex_lock_full", "./nptl/pthread_mutex_lock.c:454", "mutex=0x5604e96e0060 <b>"),
                 frame_at("take_both", "deadlock.c:73", "reversed=<optimized out>")}),
        waiting(10, 12, "q", a, lock_pi_private, 0, mutex_words(a, 0x8000000b, 11, 32)),
        waiting(10, 13, "r", stack + 0x2084, wait_private, 0, {{stack + 0x2084, 0}})},
       "deadlock between 2 threads:\n"
       "  thread 11 (p) waits for mutex b (0x5604e96e0060), held by thread 12\n"
       "  thread 12 (q) waits for mutex a (0x5604e96e00a0), held by thread 11\n"
       "thread 13 (r) waits on a futex at 0x7ffc00003084, for what cannot be told\n",
       "deadlock between 2 threads over mutex a and mutex b: a thread and take_both"},
      {"nothing known: an unexplained futex, a mutex whose memory was refused, a thread in another call",
       {waiting(10, 10, "m", heap, wait_private, 5, {{heap, 5}}),
        waiting(10, 11, "n", a, wait_private, 2, {}, stack_in("pthread_mutex_lock", "g")),
        [] {
          // Filled in by hand, because waiting() can only write the line of a futex call.
          thread_reading other;
          other.pid = 10;
          other.tid = 12;
          other.name = "o";
          // /proc shows this word in place of the numbers when the thread is not blocked, so there
          // is neither a call nor an address to go by. The thread still gets a line in the
          // description, because other threads of the same run have waits that can be told.
          other.syscall_line = "running\n";
          return other;
        }(),
        waiting(10, 13, "p", c, lock_pi_private, 0, {})},
       "thread 10 (main) waits on a futex at 0x55d0c0de0040, for what cannot be told\n"
       "thread 11 (n) waits for mutex a (0x5604e96e00a0), whose owner could not be read\n"
       "thread 12 (o) waits in a system call that cannot be told\n"
       "thread 13 (p) waits for mutex c (0x5604e96e0020), whose owner could not be read\n",
       ""},
      {"no thread in a wait that can be told: no description",
       {waiting(10, 10, "m", heap, wait_private, 5, {{heap, 5}})},
       "",
       ""},
  };
  for (const graph_case& each : cases) {
    // No layout is passed, so the default one applies. The condition variables in this table have
    // symbols, which lead to their start without it.
    const auto graph = tulve_tool::build_wait_graph(each.readings, named);
    // Joins show that the order follows the waits and not the tids: 10 waits for 12, 12 for 11 and
    // 11 for 10, so the lines come as 10, 12, 11. A run in which no wait at all can be told gives
    // an empty text.
    EXPECT_EQ(tulve_tool::describe_wait_graph(graph), each.description) << each.what;
    // A thread that merely waits for a member of a cycle adds nothing here, like main joining
    // thread 26612. One stuck for a reason of its own adds a line, and such lines are sorted by
    // text: meet, take_slot, wait_for_it, although their tids run the other way. Waits that cannot
    // be told and owners that could not be read are left out.
    EXPECT_EQ(tulve_tool::deadlock_signature(graph), each.signature) << each.what;
  }
}

// Checks the offset of a condition variable's two 4-byte signal words, and that the graph
// subtracts it to find where the variable starts.
TEST(WaitGraph, ConditionVariablesAsEachReleaseLaysThemOut) {
  EXPECT_EQ(tulve_tool::layout_of_glibc("2.31").condition_signals, 40);
  // 2.40 and 2.41 are the two sides of the change, from 40 to 32 bytes.
  EXPECT_EQ(tulve_tool::layout_of_glibc("2.40").condition_signals, 40);
  EXPECT_EQ(tulve_tool::layout_of_glibc("2.41").condition_signals, 32);
  // A third part in the version must not upset the comparison.
  EXPECT_EQ(tulve_tool::layout_of_glibc("2.42.9000").condition_signals, 32);
  // A version that cannot be read falls back to the older layout.
  EXPECT_EQ(tulve_tool::layout_of_glibc("unknown").condition_signals, 40);

  const uint64_t heap = 0x55d0c0de0040, ready = 0x5604e96e0200;
  // The heap rows have no symbol, so the layout alone can lead to the start: with 2.41, heap + 32
  // and heap + 36 are the words of the first and the second group, and both belong to the variable
  // at heap. With 2.36 the second group's word is at 40 + 4 = 44.
  struct condition_case {
    const char* release;
    uint64_t futex;
    std::string object;  // as the description shows it
  } cases[] = {
      {"2.41", heap + 32, "condition variable 0x55d0c0de0040"},
      {"2.41", heap + 36, "condition variable 0x55d0c0de0040"},
      {"2.36", heap + 44, "condition variable 0x55d0c0de0040"},
      // A static one is found at its symbol, whatever release is assumed.
      {"2.41", ready + 44, "condition variable ready (0x5604e96e0200)"},
      {"2.36", ready + 32, "condition variable ready (0x5604e96e0200)"},
  };
  for (const auto& each : cases) {
    // The frame in pthread_cond_wait is what tells a condition variable here; the futex word reads
    // 0 and says nothing by itself.
    const auto graph =
        tulve_tool::build_wait_graph({waiting(10, 10, "m", each.futex, bitset_private, 0, {{each.futex, 0}},
                                              stack_in("pthread_cond_wait", "wait_for_it"))},
                                     named, tulve_tool::layout_of_glibc(each.release));
    EXPECT_EQ(tulve_tool::describe_wait_graph(graph),
              "thread 10 (main) waits on " + each.object + ", for a signal that no running thread can send\n")
        << each.release << " " << std::hex << each.futex;
  }
}

// Read as a mutex, these words would be a lock with waiters (2), owner 0 and kind 0, which would
// be told as a mutex that records no owner. The frame alone cannot settle it: in the table above,
// a woken thread is also in pthread_cond_wait and really does wait for mutex b.
TEST(WaitGraph, AConditionsFutexThatReadsLikeALockIsStillTheConditions) {
  // 2.41's __g_signals may hold 2; what follows it is no owner.
  const uint64_t ready = 0x5604e96e0200;
  const auto graph =
      tulve_tool::build_wait_graph({waiting(10, 10, "m", ready + 32, bitset_private, 2,
                                            {{ready + 32, 2}, {ready + 40, 0}, {ready + 48, 0}},
                                            stack_in("pthread_cond_wait", "wait_for_it"))},
                                   named, tulve_tool::layout_of_glibc("2.41"));
  EXPECT_EQ(
      tulve_tool::describe_wait_graph(graph),
      "thread 10 (main) waits on condition variable ready (0x5604e96e0200), for a signal that no running "
      "thread can send\n");
}

TEST(WaitGraph, SignatureLeavesOutWhatChangesFromRunToRun) {
  // The same inversion twice: other tids, other addresses (another load
  // address), the cycle entered at the other thread.
  const auto inversion = [](pid_t base, uint64_t shift, bool reversed) {
    // The shift moves both mutexes together, as another load address would: with 0x1000000, first
    // lies at 0x5604ea6e00a0.
    const uint64_t first = 0x5604e96e00a0 + shift, second = 0x5604e96e0060 + shift;
    // Decides which function's thread has the lower tid. From base 100, forward runs in 101 and
    // backward in 102; from base 4000 and reversed, forward runs in 4002 and backward in 4001.
    const pid_t one = base + (reversed ? 2 : 1), two = base + (reversed ? 1 : 2);
    std::vector<thread_reading> readings = {
        waiting(base, one, "t", second, wait_private, 2, mutex_words(second, 2, two),
                stack_in("pthread_mutex_lock", "forward")),
        waiting(base, two, "t", first, wait_private, 2, mutex_words(first, 2, one),
                stack_in("pthread_mutex_lock", "backward"))};
    // Takes the shift off again, so that both runs give the same names. An address other than
    // first's is called second, which is enough for two mutexes.
    const tulve_tool::object_namer name = [shift](pid_t, uint64_t address, uint64_t) {
      return address - shift == 0x5604e96e00a0 ? std::string("first") : std::string("second");
    };
    return tulve_tool::deadlock_signature(tulve_tool::build_wait_graph(readings, name));
  };
  const std::string signature = inversion(100, 0, false);
  // Mutexes and functions are each in alphabetical order. The thread in forward is read first, yet
  // backward is named first.
  EXPECT_EQ(signature, "deadlock between 2 threads over mutex first and mutex second: backward and forward");
  // Compared with the signature of the first run and not with a text of its own, since it is the
  // equality that matters.
  EXPECT_EQ(inversion(4000, 0x1000000, true), signature);
}

// Which thread took which lock first changes from run to run: a cycle is
// one kind whichever way round it closed and wherever it is entered.
TEST(WaitGraph, ACycleIsOneKindWhicheverWayRoundItClosed) {
  // These names are the test's own and do not come from static_names.
  const uint64_t l = 0x5604e96e00a0, m = 0x5604e96e0060, n = 0x5604e96e0020;
  const std::map<uint64_t, std::string> names = {{l, "l"}, {m, "m"}, {n, "n"}};
  const tulve_tool::object_namer name = [&](pid_t, uint64_t address, uint64_t) {
    const auto found = names.find(address);
    return found == names.end() ? std::string() : found->second;
  };
  // Each thread's function and the mutex it waits for, in the order of the
  // cycle: thread k waits for what thread k + 1 holds.
  const auto cycle = [&](std::vector<std::pair<std::string, uint64_t>> links, pid_t first) {
    std::vector<thread_reading> readings;
    for (size_t k = 0; k < links.size(); ++k) {
      // The remainder closes the ring: three links from tid 11 make 11 wait for 12, 12 for 13 and
      // 13 for 11.
      const pid_t tid = first + static_cast<pid_t>(k),
                  holder = first + static_cast<pid_t>((k + 1) % links.size());
      // The pid is 10 and the tids start at 11 or above, so no thread of these cycles counts as
      // main.
      readings.push_back(waiting(10, tid, "p", links[k].second, wait_private, 2,
                                 mutex_words(links[k].second, 2, static_cast<uint32_t>(holder)),
                                 stack_in("pthread_mutex_lock", links[k].first)));
    }
    return tulve_tool::deadlock_signature(tulve_tool::build_wait_graph(readings, name));
  };
  const std::string pair = cycle({{"t1", l}, {"t2", m}}, 11);
  EXPECT_EQ(pair, "deadlock between 2 threads over mutex l and mutex m: t1 and t2");
  // Now t1 waits for m and t2 for l. The signature stays the same because it lists mutexes and
  // functions separately and does not say who waits for what.
  EXPECT_EQ(cycle({{"t1", m}, {"t2", l}}, 11), pair);
  // The links are listed from the other thread and the tids start at 30; neither may show.
  EXPECT_EQ(cycle({{"t2", l}, {"t1", m}}, 30), pair);
  // One function in three threads, with only the mutexes to tell the links apart. Of the two
  // orders compared below, n, m, l runs round the ring backwards, and m, n, l is the same ring
  // entered one link later.
  const std::string ring = cycle({{"philosopher", l}, {"philosopher", m}, {"philosopher", n}}, 11);
  for (const auto& other : {std::vector<std::pair<std::string, uint64_t>>{
                                {"philosopher", n}, {"philosopher", m}, {"philosopher", l}},
                            std::vector<std::pair<std::string, uint64_t>>{
                                {"philosopher", m}, {"philosopher", n}, {"philosopher", l}}})
    EXPECT_EQ(cycle(other, 40), ring);
  // Without stacks, by the names the program gave its threads.
  const auto unstacked = [&](const char* first, const char* second) {
    // The first reading is main's, joining thread 11, and it matters for its name. A new thread
    // inherits the name of the thread that created it, so a name equal to main's tells nothing and
    // becomes "a thread", while "forward" is used. Where main has no reading, as in
    // DeadlockAccount, the signature says "a thread" even for one called "two".
    std::vector<thread_reading> readings = {
        waiting(10, 10, "prog", 0x7f0000000990, bitset_shared, 11, {{0x7f0000000990, 11}}),
        waiting(10, 11, first, l, wait_private, 2, mutex_words(l, 2, 12)),
        waiting(10, 12, second, m, wait_private, 2, mutex_words(m, 2, 11))};
    return tulve_tool::deadlock_signature(tulve_tool::build_wait_graph(readings, name));
  };
  EXPECT_EQ(unstacked("forward", "backward"),
            "deadlock between 2 threads over mutex l and mutex m: thread backward and thread forward");
  EXPECT_EQ(unstacked("prog", "prog"),
            "deadlock between 2 threads over mutex l and mutex m: a thread and a thread");
  // Another bug: other functions.
  EXPECT_NE(cycle({{"t1", l}, {"t3", m}}, 11), pair);
  // Mutexes on the heap by the function that waits for them, numbered
  // where that leaves two alike.
  const uint64_t heap = 0x55d0c0de0040;
  // Neither address has a name, so both mutexes are labelled by the function waiting for them.
  // That is abba twice, and the numbers keep them apart.
  EXPECT_EQ(cycle({{"abba", heap}, {"abba", heap + 64}}, 11),
            "deadlock between 2 threads over mutex (in abba) #1 and mutex (in abba) #2: abba and abba");
  // The two addresses change places, but the labels come from deposit and withdraw, so nothing in
  // the signature may change.
  EXPECT_EQ(cycle({{"deposit", heap}, {"withdraw", heap + 64}}, 11),
            cycle({{"deposit", heap + 64}, {"withdraw", heap}}, 11));
}

// One deadlock as gdb shows it in a debug build at -O0, where the lambda's
// frame is "operator()", and in an optimised one without debug
// information, where it is folded into std::thread's frame and the called
// function is a clone: one kind, the program's frames, never libc's call.
TEST(WaitGraph, TheProgramsFramesNameTheWaitInEveryBuild) {
  // Puts the header of a thread 12 above the frames and reads that thread back; at() throws if the
  // parser found none. The tid is only a key here, and the same frames are then given to whichever
  // thread the test needs.
  const auto frames_of = [](const std::string& text) {
    return tulve_tool::parse_backtraces("Thread 2 (Thread 0x7f (LWP 12) \"l\"):\n" + text).at(12);
  };
  // Five frames that must be passed over to reach the program: libc's own, with source files and
  // under internal names, and pthread_mutex_lock in a library that is not libc. Their arguments
  // name mutex a even when the text is used for thread 12, which waits for b; the futex's address
  // and its words must win over them.
  const std::string libc_lock =
      "#0  futex_wait (private=0, expected=2, futex_word=0x555e4b4b10a0 <a>) at "
      "../sysdeps/nptl/futex-internal.h:146\n"
      "#1  __GI___lll_lock_wait (futex=futex@entry=0x555e4b4b10a0 <a>, private=0) at "
      "./nptl/lowlevellock.c:49\n"
      "#2  0x00007f in lll_mutex_lock_optimized (mutex=0x555e4b4b10a0 <a>) at "
      "./nptl/pthread_mutex_lock.c:48\n"
      "#3  ___pthread_mutex_lock (mutex=0x555e4b4b10a0 <a>) at ./nptl/pthread_mutex_lock.c:93\n"
      "#4  0x00007f in pthread_mutex_lock () from /usr/lib/x86_64-linux-gnu/libpthreads-tulve.so\n";
  // Frames 5 and 6 are wrappers from the C++ library's headers and must be passed over as well.
  // "operator()" alone does not say whose lambda it is; main comes from the template arguments of
  // frame 8.
  const std::string lambda_at_o0 =
      libc_lock +
      "#5  0x000055 in __gthread_mutex_lock (__mutex=0x555e4b4b10a0 <a>) at "
      "/usr/include/x86_64-linux-gnu/c++/12/bits/gthr-default.h:749\n"
      "#6  0x000055 in std::mutex::lock (this=0x555e4b4b10a0 <a>) at "
      "/usr/include/c++/12/bits/std_mutex.h:100\n"
      "#7  0x000055 in operator() (__closure=0x555e60241008) at l.cpp:7\n"
      "#8  0x000055 in std::__invoke_impl<void, main()::<lambda()> >(std::__invoke_other, struct {...} &&) "
      "(__f=...) at /usr/include/c++/12/bits/invoke.h:61\n"
      "#9  0x00007f in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442\n";
  // There is no operator() frame here. The lambda appears only inside the template arguments of
  // _M_run, numbered as {lambda()#2}, and that number has to go for the name to match the -O0
  // build's.
  const std::string lambda_at_o2 =
      libc_lock +
      "#5  0x000055 in std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#2}> > "
      ">::_M_run() ()\n"
      "#6  0x00007f in ?? () from /lib/x86_64-linux-gnu/libstdc++.so.6\n"
      "#7  0x00007f in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442\n";
  // The function's name has parentheses and a space of its own, so the arguments cannot be taken
  // to start at the first parenthesis.
  const std::string take_at_o0 =
      libc_lock + "#5  0x000055 in (anonymous namespace)::take (x=..., y=...) at l.cpp:4\n";
  // Without debug information gdb gives the parameter types as part of the name, and the
  // compiler's clone suffix after them. Both must come off to leave (anonymous namespace)::take.
  const std::string take_at_o2 =
      libc_lock +
      "#5  0x000055 in (anonymous namespace)::take(std::mutex&, std::mutex&) [clone .constprop.0] ()\n";
  const uint64_t a = 0x555e4b4b10a0, b = 0x555e4b4b10e0;
  const tulve_tool::object_namer name = [&](pid_t, uint64_t address, uint64_t) {
    return std::string(address == a ? "a" : "b");
  };
  std::string kinds[2], descriptions[2];
  // In each pair the first stack goes to thread 11, which waits for a, and the second to thread
  // 12, which waits for b.
  const std::pair<std::string, std::string> builds[] = {{lambda_at_o0, take_at_o0},
                                                        {lambda_at_o2, take_at_o2}};
  for (int k = 0; k < 2; ++k) {
    const auto graph = tulve_tool::build_wait_graph(
        {waiting(
             10, 10, "l", 0x7f0000000990, bitset_shared, 11, {{0x7f0000000990, 11}},
             frames_of("#0  0x00007f in std::thread::join() () from /lib/x86_64-linux-gnu/libstdc++.so.6\n"
                       "#1  0x000055 in main () at l.cpp:8\n")),
         waiting(10, 11, "l", a, wait_private, 2, mutex_words(a, 2, 12), frames_of(builds[k].first)),
         waiting(10, 12, "l", b, wait_private, 2, mutex_words(b, 2, 11), frames_of(builds[k].second))},
        name);
    // The kind and the description are kept until both builds are done, so that the builds can be
    // compared with each other after the loop.
    kinds[k] = tulve_tool::deadlock_signature(graph);
    descriptions[k] = tulve_tool::describe_wait_graph(graph);
  }
  EXPECT_EQ(kinds[0],
            "deadlock between 2 threads over mutex a and mutex b: (anonymous namespace)::take and "
            "main::{lambda()}");
  // The optimised build is held to the signature of the -O0 build, which was checked against its
  // text just above.
  EXPECT_EQ(kinds[1], kinds[0]);
  // The threads of the cycle by the functions they wait in.
  EXPECT_EQ(
      descriptions[1],
      "deadlock between 2 threads:\n"
      "  thread 11 (main::{lambda()}) waits for mutex a (0x555e4b4b10a0), held by thread 12\n"
      "  thread 12 ((anonymous namespace)::take) waits for mutex b (0x555e4b4b10e0), held by thread 11\n"
      "thread 10 (main) waits for thread 11 to end (pthread_join)\n");
}

// Checks that frames go to the right tid and come apart into function, arguments, file and object.
TEST(Backtraces, FramesByThreadFromGdbsOutput) {
  // The lines before the first "Thread" header belong to no stack, although one names an LWP and
  // another looks like a frame without its number. The header gives the tid as "LWP 18510" or as
  // "process 18505", and both forms must be understood. Frame 2 has spaces and parentheses inside
  // its template arguments, ahead of its real arguments.
  const std::string text =
      "[New LWP 18510]\n"
      "0x00007ff5dbe60f16 in ?? () from /lib/x86_64-linux-gnu/libc.so.6\n"
      "\n"
      "Thread 2 (Thread 0x7ff5db5cd6c0 (LWP 18510) \"tool_deadlock\"):\n"
      "#0  0x00007ff5dbe6112b in ?? () from /lib/x86_64-linux-gnu/libc.so.6\n"
      "#1  ___pthread_mutex_lock (mutex=0x555555558040 <first>) at ./nptl/pthread_mutex_lock.c:93\n"
      "#2  0x00005555555551c4 in std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)()> > "
      ">::_M_run "
      "(this=<optimized out>) at /usr/include/c++/12/bits/std_thread.h:252\n"
      "#3  0x00007ff5dbe641f5 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442\n"
      "\n"
      "Thread 1 (process 18505):\n"
      "#0  main () at deadlock.c:70\n"
      "[Inferior 1 (process 18505) detached]\n";
  const auto stacks = tulve_tool::parse_backtraces(text);
  // ASSERT, because the lookups that follow would throw if a thread were absent.
  ASSERT_EQ(stacks.size(), 2u);
  const auto& worker = stacks.at(18510);
  ASSERT_EQ(worker.size(), 4u);
  EXPECT_EQ(worker[0].function, "??");
  // A frame with "from" has an object and one with "at" has a source file.
  EXPECT_EQ(worker[0].object, "/lib/x86_64-linux-gnu/libc.so.6");
  EXPECT_EQ(worker[1].function, "___pthread_mutex_lock");
  // The text between the parentheses, without them and with gdb's <first> kept.
  EXPECT_EQ(worker[1].arguments, "mutex=0x555555558040 <first>");
  // The line number, :93, is not part of the file.
  EXPECT_EQ(worker[1].file, "./nptl/pthread_mutex_lock.c");
  // The name is kept whole up to the arguments, without the space before them; the "(*)()" inside
  // it must not be taken for the arguments.
  EXPECT_EQ(worker[2].function,
            "std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)()> > >::_M_run");
  EXPECT_EQ(worker[2].arguments, "this=<optimized out>");
  // Exactly one frame: the line about detaching that follows it is not part of the stack.
  ASSERT_EQ(stacks.at(18505).size(), 1u);
  EXPECT_EQ(stacks.at(18505)[0].function, "main");
  EXPECT_EQ(stacks.at(18505)[0].file, "deadlock.c");
}

// The readings as the supervisor hands them back: the names of the objects
// read while the run lived, the frames taken from the stacks after; the
// description heads the stacks judged, cut to what was read of them.
TEST(DeadlockAccount, FromTheReadingsAndTheStacks) {
  const uint64_t a = 0x5604e96e00a0, b = 0x5604e96e0060;
  tulve_tool::wait_readings readings;
  // Unlike the graph tests, these readings carry no frames. They are matched by tid to the stacks'
  // text, which account_of_waits gets separately.
  readings.threads = {waiting(7, 8, "one", b, wait_private, 2, mutex_words(b, 2, 9)),
                      waiting(7, 9, "two", a, wait_private, 2, mutex_words(a, 2, 8))};
  // "locks[1]" for an element of an array of mutexes.
  readings.symbols[{7, a}] = {"a", 40, 0};
  // Address b lies 40 bytes into an object of 80. A mutex takes 40 bytes on x86-64, so this is
  // element 40 / 40 = 1, shown as locks[1].
  readings.symbols[{7, b}] = {"locks", 80, 40};
  readings.glibc_version = "2.36";
  // Only thread 8 has a stack. The signature therefore names take_both for it and only "a thread"
  // for thread 9, while the description goes on using the names one and two.
  const std::string stacks =
      "Thread 2 (Thread 0x7f (LWP 8) \"one\"):\n"
      "#0  0x00007f in __lll_lock_wait () from /lib/x86_64-linux-gnu/libc.so.6\n"
      "#1  0x00007f in pthread_mutex_lock () from /lib/x86_64-linux-gnu/libc.so.6\n"
      "#2  0x000055 in take_both (arg=0x0) at deadlock.c:20\n";
  const std::string description =
      "deadlock between 2 threads:\n"
      "  thread 8 (one) waits for mutex locks[1] (0x5604e96e0060), held by thread 9\n"
      "  thread 9 (two) waits for mutex a (0x5604e96e00a0), held by thread 8\n";
  const auto account = tulve_tool::account_of_waits(readings, stacks);
  EXPECT_EQ(account.description, description);
  EXPECT_EQ(account.signature,
            "deadlock between 2 threads over mutex a and mutex locks[1]: a thread and take_both");

  // The first limit is larger than the whole text and the second is smaller than the description
  // alone, so one round keeps everything and the other has to cut.
  for (const size_t limit : {size_t{1} << 20, size_t{40}}) {
    // Made afresh for each limit, because add_deadlock_account changes the stacks it is given and
    // a second call would work on text that already has the description in front.
    tulve_tool::run_facts facts;
    facts.stacks = stacks;
    tulve_tool::add_deadlock_account(facts, readings, limit);
    const std::string whole = description + "\n" + stacks;
    // What is kept is the end of the text. With a limit of 40 that is the last 40 characters of
    // the stacks, and the description is gone from them; stacks_heading still holds it in full.
    EXPECT_EQ(facts.stacks, whole.substr(whole.size() - std::min(limit, whole.size()))) << limit;
    EXPECT_EQ(facts.stacks_heading, description);
    EXPECT_EQ(facts.deadlock_cycle, account.signature);
  }
  // Readings that tell nothing leave the stacks as they were.
  tulve_tool::run_facts facts;
  facts.stacks = stacks;
  tulve_tool::add_deadlock_account(facts, {}, 1 << 20);
  // Compares the three fields in one go: the stacks unchanged, the heading and the cycle still
  // empty.
  EXPECT_EQ(std::tuple(facts.stacks, facts.stacks_heading, facts.deadlock_cycle),
            std::tuple(stacks, std::string(), std::string()));
}

}  // namespace
