// Failure signatures: what is normalised away, which frames count as the
// program's own, and that runs failing for one reason share one kind while
// a different reason gives another.
#include "judge/signature.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "run/stacks.h"

namespace {

using namespace tulve_tool;

// Normalising keeps the words and replaces what varies: numbers become N, addresses 0x*, and paths
// under the temporary directories lose all that follows the directory. Two runs that fail alike
// then give the same text.
TEST(Signature, NormalisesWhatDiffersFromRunToRun) {
  // Digits count as a number when they do not continue a name: "12ms" gives "Nms" and "run-0003"
  // gives "run-N", but "t2" and "worker_3" stay. Twelve hex digits without 0x are an address,
  // while the word deadbeef stays. A temporary directory counts only at the start of a path, so
  // "/home/me/tmp/1" loses just its number.
  const struct {
    const char* given;
    const char* expected;
  } cases[] = {
      {"queue.c:42: pop: Assertion `size < 10' failed.", "queue.c:N: pop: Assertion `size < N' failed."},
      {"lost 3.25 of 17 items", "lost N of N items"},
      {"mutex 0x7ffd5e3c1a40 owned by tid 26615", "mutex 0x* owned by tid N"},
      {"at 7f3a2c001000 and deadbeef", "at 0x* and deadbeef"},
      {"cannot open /tmp/tulve-Ab12Cd/state: No such file", "cannot open /tmp/*: No such file"},
      {"wrote '/var/tmp/x.123' and /dev/shm/sem.9", "wrote '/var/tmp/*' and /dev/shm/*"},
      {"took 12ms in run-0003", "took Nms in run-N"},
      // Numbers that are part of a name are the name.
      {"t2: worker_3 on x86_64 with sha256", "t2: worker_3 on x86_64 with sha256"},
      {"/home/me/tmp/1", "/home/me/tmp/N"},
      {"", ""},
  };
  for (const auto& each : cases) EXPECT_EQ(normalise_evidence(each.given), each.expected) << each.given;
}

// Thread 2 crashed in an assertion, the catcher's frames above the signal
// frame, libc's with its debug symbols; thread 1 waits in a join, libc's
// frames without them.
constexpr const char* assertion_stacks =
    "crashed: thread 19131 of process 19129 took SIGABRT; its stacks as gdb found them there:\n"
    "\n"
    "[New LWP 19131]\n"
    "\n"
    "Thread 2 (Thread 0x7f19ab5456c0 (LWP 19131) \"c\"):\n"
    "#0  __libc_recv (fd=3, buf=0x7f19ab543fab, len=1, flags=0) at ../sysdeps/unix/sysv/linux/recv.c:28\n"
    "#1  0x00007f19ab75860d in ask_for_stacks (signal_number=6) at /src/tools/run/crash_catcher.c:61\n"
    "#2  <signal handler called>\n"
    "#3  __pthread_kill_implementation (threadid=<optimized out>, signo=6, no_tid=0) at "
    "./nptl/pthread_kill.c:44\n"
    "#4  0x00007f19ab5a0fb2 in __GI_raise (sig=sig@entry=6) at ../sysdeps/posix/raise.c:26\n"
    "#5  0x00007f19ab58b472 in __GI_abort () at ./stdlib/abort.c:79\n"
    "#6  0x00007f19ab599ec2 in __GI___assert_fail (assertion=0x558b45cca008 \"n < 3\", file=0x558b45cca004 "
    "\"c.c\", line=7, function=0x558b45cca019 <__PRETTY_FUNCTION__.0> \"bump\") at ./assert/assert.c:103\n"
    "#7  0x0000558b45cc91b8 in bump (by=2) at c.c:7\n"
    "#8  0x0000558b45cc91d1 in worker (arg=0x0) at c.c:8\n"
    "#9  0x00007f19ab5ee1f5 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442\n"
    "#10 0x00007f19ab66e8ec in clone3 () at ../sysdeps/unix/sysv/linux/x86_64/clone3.S:81\n"
    "\n"
    "Thread 1 (Thread 0x7f19ab556740 (LWP 19129) \"c\"):\n"
    "#0  0x00007f19ab5eaf7b in __futex_abstimed_wait_common () from /lib/x86_64-linux-gnu/libc.so.6\n"
    "#1  0x00007f19ab5efce3 in pthread_join () from /lib/x86_64-linux-gnu/libc.so.6\n"
    "#2  0x00007f19ab761234 in pthread_join (thread=1, value=0x0) at /src/src/regular_entry_points.cpp:40\n"
    "#3  0x0000558b45cc926b in main (argc=1, argv=0x7ffeadb8d278) at c.c:14\n"
    "[Inferior 1 (process 19129) detached]\n";

// The parser keeps every frame, the signal marker included, and leaves the choice of the program's
// own frames to later steps. Text before the first Thread line, such as gdb's "[New LWP" line,
// makes no thread.
TEST(Signature, ParsesGdbStacksIntoThreadsAndFrames) {
  const std::vector<thread_stack> threads = parse_stacks(assertion_stacks);
  // The size is asserted, not just expected, because the lines below index into the vector and
  // would read past its end.
  ASSERT_EQ(threads.size(), 2u);
  // The id is the LWP number, which the system gives the thread, and not gdb's own count: "Thread
  // 2" here is 19131.
  EXPECT_EQ(threads[0].tid, 19131);
  // Frames #0 to #10 make eleven, so an index into the vector is the same as gdb's frame number.
  ASSERT_EQ(threads[0].frames.size(), 11u);
  EXPECT_EQ(threads[0].frames[2].function, "<signal handler called>");
  EXPECT_EQ(threads[0].frames[7].function, "bump");
  // A frame with debug information ends in "at file:line" and fills file without the line. One
  // without it ends in "from object", as the next thread's frames do, and fills object.
  EXPECT_EQ(threads[0].frames[7].file, "c.c");
  EXPECT_EQ(threads[1].tid, 19129);
  EXPECT_EQ(threads[1].frames[1].object, "/lib/x86_64-linux-gnu/libc.so.6");
  // The heading says which thread took the signal. crash_stacks_heading writes such a heading from
  // process, thread and signal, so its second argument, 7, is read back. Without a heading the
  // answer is 0, even when there is only one thread.
  EXPECT_EQ(crashing_thread(assertion_stacks), 19131);
  EXPECT_EQ(crashing_thread(crash_stacks_heading(5, 7, SIGSEGV)), 7);
  EXPECT_EQ(crashing_thread("Thread 1 (LWP 5):\n"), 0);
}

TEST(Signature, ProgramFramesLeaveOutTheRuntimeAndTheLibraries) {
  // A frame is given as function, file and object, and one of them can be enough to leave it out.
  // Relative paths like "./stdlib/abort.c" are libc's, yet "c.c" is the program's. "raise" has
  // neither file nor object and is known by its name. A shared object does not rule a frame out:
  // libapp.so under /opt counts as the program's. The lambda's _FUN is left out despite its file,
  // being only the step from a function pointer to the lambda.
  const struct {
    stack_frame frame;
    bool program;
  } cases[] = {
      {{"bump", "c.c", ""}, true},
      {{"(anonymous namespace)::check(int)", "/src/queue.cpp", ""}, true},
      {{"main::{lambda()#1}::operator()() const", "main.cpp", ""}, true},
      {{"handler", "", "/opt/app/libapp.so"}, true},
      {{"__GI_abort", "./stdlib/abort.c", ""}, false},
      {{"abort", "", "/lib/x86_64-linux-gnu/libc.so.6"}, false},
      {{"raise", "", ""}, false},
      {{"memcpy", "../sysdeps/x86_64/multiarch/memmove-vec-unaligned-erms.S", ""}, false},
      {{"pthread_mutex_lock", "/src/src/regular_entry_points.cpp", ""}, false},
      {{"tulve::uspin(unsigned int)", "/src/src/delay.cpp", ""}, false},
      {{"wrapped_worker_func", "/src/src/thread_create.cpp", ""}, false},
      {{"main::{lambda()#1}::_FUN()", "main.cpp", ""}, false},
      {{"std::terminate()", "", "/lib/x86_64-linux-gnu/libstdc++.so.6"}, false},
      {{"helper", "", "/usr/lib/pthreads-tulve/libpthreads-tulve-crash.so"}, false},
      {{"??", "", ""}, false},
      {{"<signal handler called>", "", ""}, false},
  };
  for (const auto& each : cases) EXPECT_EQ(is_program_frame(each.frame), each.program) << each.frame.function;
}

// Finds the line in which a program or its runtime says why it ended and skips ordinary output
// around it, such as "progress 1". Text without such a line gives an empty message, not its last
// line.
TEST(Signature, CrashMessagesFromStandardError) {
  const struct {
    const char* standard_error;
    const char* message;
  } cases[] = {
      // The expression as written tells two assertions apart; the file by
      // its base name, the line left out.
      {"progress 1\nc: c.c:7: bump: Assertion `n < 3' failed.\n",
       "c: c.c:N: bump: Assertion `n < 3' failed."},
      {"c: /home/alice/proj/c.c:9: bump: Assertion `v != 2' failed.\n",
       "c: c.c:N: bump: Assertion `v != 2' failed."},
      {"c: /home/bob/proj/c.c:10: bump: Assertion `v != 2' failed.\n",
       "c: c.c:N: bump: Assertion `v != 2' failed."},
      {"prog: t.cpp:3: void {anonymous}::check(int): Assertion `0' failed.\n",
       "prog: t.cpp:N: void {anonymous}::check(int): Assertion `0' failed."},
      // glibc's own ends keep their words.
      {"free(): double free detected in tcache 2\n", "free(): double free detected in tcache 2"},
      {"double free or corruption (out)\n", "double free or corruption (out)"},
      {"malloc_consolidate(): invalid chunk size\n", "malloc_consolidate(): invalid chunk size"},
      {"*** stack smashing detected ***: terminated\n", "*** stack smashing detected ***: terminated"},
      {"*** Error in `/tmp/x1/p': free(): invalid pointer: 0x00000000019e5010 ***\n",
       "*** Error in `/tmp/*': free(): invalid pointer: 0x* ***"},
      {"terminate called after throwing an instance of 'std::runtime_error'\n  what():  job 12 failed\n",
       "terminate called after throwing an instance of 'std::runtime_error' what():  job N failed"},
      {"terminate called without an active exception\n", "terminate called without an active exception"},
      {"just a line\n", ""},
      {"", ""},
  };
  for (const auto& each : cases)
    EXPECT_EQ(crash_message(each.standard_error), each.message) << each.standard_error;
}

TEST(Signature, OfEachVerdict) {
  // The same evidence is reused below with one field changed at a time. A field that is not reset
  // stays in force, which is why standard_error is cleared before the message should vanish from
  // the signature.
  failure_evidence crash;
  crash.result = outcome::crashed;
  crash.signal = SIGABRT;
  crash.standard_error = "c: c.c:7: bump: Assertion `n < 3' failed.\n";
  crash.stacks = assertion_stacks;
  // The signature goes from verdict and signal to message to place. The place skips the catcher's
  // frames and libc's down to bump, then names its caller worker, and leaves out start_thread and
  // clone3 below.
  EXPECT_EQ(failure_signature(crash),
            "crashed: SIGABRT\nc: c.c:N: bump: Assertion `n < 3' failed.\nin bump, called from worker");
  // A program's own handler: no stacks, the signal and message alone.
  crash.stacks = "";
  EXPECT_EQ(failure_signature(crash), "crashed: SIGABRT\nc: c.c:N: bump: Assertion `n < 3' failed.");
  // Optimised without debug information: the thread's lambda, and the
  // function that crashed in it, folded into std::thread's _M_run.
  crash.signal = SIGSEGV;
  // With no message on standard error the second line disappears altogether, so the place follows
  // the signal directly.
  crash.standard_error = "";
  crash.stacks =
      "Thread 2 (Thread 0x7f9a (LWP 2699) \"q\"):\n"
      "#0  0x00007f9a in on_fatal_signal () from /usr/lib/pthreads-tulve/libpthreads-tulve-crash.so\n"
      "#1  <signal handler called>\n"
      "#2  0x000055eb in std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#1}> > "
      ">::_M_run() ()\n"
      "#3  0x00007f9a in ?? () from /lib/x86_64-linux-gnu/libstdc++.so.6\n"
      "#4  0x00007f9a in start_thread () from /lib/x86_64-linux-gnu/libc.so.6\n";
  // The lambda's name is taken from the template arguments of _M_run, as no frame of its own is
  // left. Its number is dropped: {lambda()#1} becomes {lambda()}.
  EXPECT_EQ(failure_signature(crash), "crashed: SIGSEGV\nin main::{lambda()}");

  failure_evidence hung;
  hung.result = outcome::hung;
  // Two threads in the same place are one stack of the set.
  hung.stacks =
      "Thread 3 (LWP 12):\n#0  0x1 in __futex_wait () from /lib/x86_64-linux-gnu/libc.so.6\n"
      "#1  0x2 in take (q=0x55) at q.c:9\n#2  0x3 in consumer (a=0x0) at q.c:20\n"
      "Thread 2 (LWP 11):\n#0  0x1 in __futex_wait () from /lib/x86_64-linux-gnu/libc.so.6\n"
      "#1  0x2 in take (q=0x56) at q.c:9\n#2  0x3 in consumer (a=0x1) at q.c:20\n"
      "Thread 1 (LWP 10):\n#0  0x4 in pthread_join () from /lib/x86_64-linux-gnu/libc.so.6\n"
      "#1  0x5 in main () at q.c:30\n";
  // Threads 3 and 2 differ only in ids and argument values, q=0x55 against q=0x56, which are not
  // part of a place. The lines do not follow gdb's order: main comes first here although its
  // thread is listed last, so the order in which threads started cannot split a kind.
  EXPECT_EQ(failure_signature(hung),
            "hung\nthread in main (at pthread_join)\nthread in take, called from consumer");
  hung.result = outcome::deadlocked;
  // The same stacks under another verdict change only the first line. That is enough to keep a
  // deadlock and a hang apart as kinds.
  EXPECT_EQ(failure_signature(hung),
            "deadlocked\nthread in main (at pthread_join)\nthread in take, called from consumer");
  // Its cycle, where it could be told, says more than its stacks.
  hung.deadlock_cycle = "deadlock between 2 threads: take waits for mutex a, take waits for mutex b";
  // The stacks are still set at this point, so this also shows that the cycle replaces them and is
  // not added to them.
  EXPECT_EQ(failure_signature(hung),
            "deadlocked\ndeadlock between 2 threads: take waits for mutex a, take waits for mutex b");

  failure_evidence failed;
  failed.result = outcome::failed;
  failed.exit_status = 3;
  // The blank line at the end must be passed over, and "starting" is not the line to take: the one
  // before the blank is used, with 4 and 10 both turned into N.
  failed.standard_error = "starting\nerror: 4 of 10 checks failed\n\n";
  EXPECT_EQ(failure_signature(failed), "failed: exit status 3\nerror: N of N checks failed");

  failure_evidence wrong;
  wrong.result = outcome::wrong_output;
  wrong.wrong_output = "line 3: expected \"total 10\", got \"total 9\"";
  EXPECT_EQ(failure_signature(wrong), "wrong output\nline N: expected \"total N\", got \"total N\"");

  failure_evidence passed;
  passed.result = outcome::passed;
  // A passed run has nothing to tell apart, so its signature is empty, without even a verdict
  // line.
  EXPECT_EQ(failure_signature(passed), "");
}

// gdb shows a function differently depending on debug information and optimisation: with or
// without parameters, with a return type in front of a template, or with a suffix for a clone.
// Comparing kinds across builds needs one spelling.
TEST(Signature, FunctionNamesAreTheSameInEveryBuild) {
  // Only the last parameter list goes, with a const after it. Parentheses that belong to the name
  // stay, as in operator() or in run(int)::{lambda(int)}. A return type ends at a space outside
  // all brackets, so "unsigned long Pool<int>::take<unsigned long>(int)" keeps the template
  // argument. The space in "operator new" and "operator bool" is part of the name.
  const struct {
    const char* given;
    const char* name;
  } cases[] = {
      {"check_balance", "check_balance"},
      {"check_balance(int)", "check_balance"},
      {"(anonymous namespace)::check_balance(int) [clone .constprop.0]",
       "(anonymous namespace)::check_balance"},
      {"(anonymous namespace)::check_balance", "(anonymous namespace)::check_balance"},
      {"take(std::mutex&, std::mutex&) [clone .isra.0] [clone .cold]", "take"},
      {"check_balance.part.0", "check_balance"},
      {"main[cold]", "main"},
      {"check_balance.constprop.0.isra.0", "check_balance"},
      {"worker_segv()", "worker_segv"},
      {"Queue<int>::pop(int*) const", "Queue<int>::pop"},
      {"std::function<void ()>::operator()() const", "std::function<void ()>::operator()"},
      {"main::{lambda()#12}::operator()() const", "main::{lambda()}::operator()"},
      {"run(int)::{lambda(int)#3}::operator()(int) const", "run(int)::{lambda(int)}::operator()"},
      {"operator<<(std::ostream&, Point const&)", "operator<<"},
      {"Matrix::operator()(int, int)", "Matrix::operator()"},
      {"void testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>(testing::Test*, "
       "void "
       "(testing::Test::*)(), char const*)",
       "testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>"},
      {"unsigned long Pool<int>::take<unsigned long>(int)", "Pool<int>::take<unsigned long>"},
      {"Widget::operator new(unsigned long)", "Widget::operator new"},
      {"Handle::operator bool() const", "Handle::operator bool"},
      {"??", "??"},
  };
  for (const auto& each : cases) EXPECT_EQ(function_name(each.given), each.name) << each.given;
}

TEST(Signature, NamesWithNestedParenthesesAreReadWhole) {
  // Three shapes that defeat a search for the first parenthesis: a parameter list that holds a
  // pointer to member, a template argument with parentheses followed by operator(), and an
  // anonymous namespace at the start of the name.
  const std::vector<thread_stack> threads = parse_stacks(
      "Thread 1 (LWP 7):\n"
      "#0  0x00007f in void testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, "
      "void>(testing::Test*, void (testing::Test::*)(), char const*) () from /usr/lib/libgtest.so.1.12\n"
      "#1  0x00007f in std::function<void ()>::operator() (this=0x7ffd) at "
      "/usr/include/c++/12/bits/std_function.h:591\n"
      "#2  0x000055 in (anonymous namespace)::take (x=..., y=...) at l.cpp:4\n");
  ASSERT_EQ(threads.size(), 1u);
  ASSERT_EQ(threads[0].frames.size(), 3u);
  // The name is kept as gdb printed it, return type and parameters included. Shortening it is
  // function_name's work, and the empty "()" after the name is the argument list.
  EXPECT_EQ(
      threads[0].frames[0].function,
      "void testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>(testing::Test*, void "
      "(testing::Test::*)(), char const*)");
  EXPECT_EQ(threads[0].frames[0].object, "/usr/lib/libgtest.so.1.12");
  // The parentheses of operator() belong to the name. The arguments are the group after the
  // following space, and are stored without their parentheses.
  EXPECT_EQ(threads[0].frames[1].function, "std::function<void ()>::operator()");
  EXPECT_EQ(threads[0].frames[1].arguments, "this=0x7ffd");
  EXPECT_EQ(threads[0].frames[2].function, "(anonymous namespace)::take");
  EXPECT_EQ(threads[0].frames[2].arguments, "x=..., y=...");
}

// One crash as a debug build and an optimised one without debug
// information show it: one kind.
TEST(Signature, OneCrashIsOneKindInEveryBuild) {
  // Thread 12 in the heading is the LWP of the stacks below, which is how the crashing thread is
  // found.
  const std::string heading =
      "crashed: thread 12 of process 10 took SIGABRT; its stacks as gdb found them there:\n\n";
  // These frames are the same for each build, so any difference in the signature would come from
  // the program's frames appended to them. Frames #0 and #1 are above the signal marker and belong
  // to the catcher; #3 and #4 are libc's.
  const std::string catcher =
      "#0  __libc_recv (fd=3) at ../sysdeps/unix/sysv/linux/recv.c:28\n"
      "#1  0x00007f in ask_for_stacks (signal_number=6) at /src/tools/run/crash_catcher.c:61\n"
      "#2  <signal handler called>\n"
      "#3  __pthread_kill_implementation (threadid=<optimized out>) at ./nptl/pthread_kill.c:44\n"
      "#4  0x00007f in __GI_abort () at ./stdlib/abort.c:79\n";
  // With debug information the lambda's frame is called only "operator()". That it belongs to main
  // can be read from the frame below it, in the template argument main()::<lambda()>.
  const std::string debug =
      heading + "Thread 2 (Thread 0x7f (LWP 12) \"bank\"):\n" + catcher +
      "#5  0x000055 in (anonymous namespace)::check_balance (withdrawn=250) at "
      "/home/alice/bank/bank.cpp:36\n"
      "#6  0x000055 in operator() (__closure=0x0) at /home/alice/bank/bank.cpp:82\n"
      "#7  0x000055 in std::__invoke_impl<void, main()::<lambda()> >(std::__invoke_other, "
      "struct {...} &&) (__f=...) at /usr/include/c++/12/bits/invoke.h:61\n"
      "#8  0x00007f in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442\n";
  // Here the lambda has been folded into _M_run and the function carries a clone suffix and a
  // parameter list. The lambda's number is 3, where the build further down has 1, so the number
  // cannot be part of the signature.
  const std::string release =
      heading + "Thread 2 (Thread 0x7f (LWP 12) \"bank\"):\n" + catcher +
      "#5  0x000055 in (anonymous namespace)::check_balance(int) [clone .constprop.0] ()\n"
      "#6  0x000055 in std::thread::_State_impl<std::thread::_Invoker<std::tuple<"
      "main::{lambda()#3}> > >::_M_run() ()\n"
      "#7  0x00007f in ?? () from /lib/x86_64-linux-gnu/libstdc++.so.6\n"
      "#8  0x00007f in start_thread () from /lib/x86_64-linux-gnu/libc.so.6\n";
  failure_evidence crash;
  crash.result = outcome::crashed;
  crash.signal = SIGABRT;
  crash.stacks = debug;
  // The debug build's signature is the reference for the others. It is also compared with its
  // literal text, since three equal but wrong signatures would otherwise go unnoticed.
  const std::string signature = failure_signature(crash);
  EXPECT_EQ(signature,
            "crashed: SIGABRT\nin (anonymous namespace)::check_balance, called from main::{lambda()}");
  crash.stacks = release;
  EXPECT_EQ(failure_signature(crash), signature);
  // Unoptimised without debug information, std::thread's templates carry
  // their return types.
  const std::string unoptimised =
      heading + "Thread 2 (Thread 0x7f (LWP 12) \"bank\"):\n" + catcher +
      "#5  0x000055 in (anonymous namespace)::check_balance(int) ()\n"
      "#6  0x000055 in main::{lambda()#1}::operator()() const ()\n"
      "#7  0x000055 in void std::__invoke_impl<void, main::{lambda()#1}>(std::__invoke_other, "
      "main::{lambda()#1}&&) ()\n"
      "#8  0x000055 in std::__invoke_result<main::{lambda()#1}>::type std::__invoke<main::{lambda()#1}>"
      "(main::{lambda()#1}&&) ()\n"
      "#9  0x000055 in void std::thread::_Invoker<std::tuple<main::{lambda()#1}> >::_M_invoke<0ul>"
      "(std::_Index_tuple<0ul>) ()\n"
      "#10 0x000055 in std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#1}> > "
      ">::_M_run() ()\n"
      "#11 0x00007f in ?? () from /lib/x86_64-linux-gnu/libstdc++.so.6\n"
      "#12 0x00007f in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442\n";
  crash.stacks = unoptimised;
  // Frames #7 to #10 all name the lambda among their template arguments, yet it appears once in
  // the signature, from its own frame #6.
  EXPECT_EQ(failure_signature(crash), signature);

  // A forked child's crash kept after the run's own shows the crashing
  // thread again, waiting for that child: the run's kind is its own crash.
  const std::string with_child =
      debug +
      "\na child process crashed: thread 14 of process 14 took SIGABRT; its stacks as gdb found them "
      "there:\n\nThread 2 (Thread 0x7f (LWP 12) \"bank\"):\n"
      "#0  0x00007f in __GI___wait4 (pid=14) at ../sysdeps/unix/sysv/linux/wait4.c:30\n"
      "#1  0x000055 in main () at /home/alice/bank/bank.cpp:90\n";
  // Thread 12 now appears twice, first in its own crash and then waiting for child 14. Taking the
  // later stack would place the crash in main, so the first heading's stacks must win.
  crash.stacks = with_child;
  EXPECT_EQ(failure_signature(crash), signature);
}

// With no frame of the program's own, what the crash went through still
// tells one crash from another.
TEST(Signature, ACrashOutsideTheProgramStillHasItsPlace) {
  // Builds a crash whose frames all lie in shared libraries under the system's directories. The
  // first argument is the libc function that crashed, the second the plugin function that called
  // it, so each can be varied alone.
  const auto stacks_in = [](const char* top, const char* start) {
    return std::string(
               "crashed: thread 12 of process 10 took SIGSEGV; its stacks as gdb found them there:\n\n"
               "Thread 2 (Thread 0x7f (LWP 12) \"p\"):\n"
               "#0  0x00007f in on_fatal_signal () from /usr/lib/pthreads-tulve/libpthreads-tulve-crash.so\n"
               "#1  <signal handler called>\n"
               "#2  0x00007f in ") +
           top + " () from /lib/x86_64-linux-gnu/libc.so.6\n#3  0x00007f in " + start +
           " () from /usr/lib/x86_64-linux-gnu/libplugin.so.1\n"
           "#4  0x00007f in start_thread () from /lib/x86_64-linux-gnu/libc.so.6\n";
  };
  failure_evidence crash;
  crash.result = outcome::crashed;
  crash.signal = SIGSEGV;
  // The first and second stacks differ only in the function that crashed, the first and third only
  // in its caller.
  const std::string stacks[] = {stacks_in("__memmove_avx_unaligned_erms", "plugin_copy"),
                                stacks_in("__strlen_avx2", "plugin_copy"),
                                stacks_in("__memmove_avx_unaligned_erms", "plugin_scan")};
  std::set<std::string> kinds;
  // A set keeps equal signatures once, so a size of 3 afterwards means that each change gave a
  // kind of its own.
  for (const std::string& each : stacks) {
    crash.stacks = each;
    kinds.insert(failure_signature(crash));
  }
  EXPECT_EQ(kinds.size(), 3u);
  // The function that crashed is shown with the base name of its library, libc.so.6, without the
  // directory. Its caller is shown by name alone, and start_thread below is left out.
  EXPECT_EQ(
      kinds.count("crashed: SIGSEGV\nin __memmove_avx_unaligned_erms (libc.so.6), called from plugin_copy"),
      1u);
  crash.stacks = "";
  // Losing the stacks must not put the crash into one of the kinds found above, because nothing
  // then says where it happened.
  EXPECT_EQ(kinds.count(failure_signature(crash)), 0u);
  // Deeper than the frames shown: the routine its thread started at. The
  // thread that took the signal is known from its crash, as the supervisor
  // hands it back.
  const std::string deep = crash_stacks_heading(10, 12, SIGSEGV) +
                           "Thread 2 (Thread 0x7f (LWP 12) \"p\"):\n"
                           "#0  0x00007f in __strlen_avx2 () from /lib/x86_64-linux-gnu/libc.so.6\n"
                           "#1  0x00007f in fmt_arg () from /usr/lib/x86_64-linux-gnu/libfmt.so.9\n"
                           "#2  0x00007f in fmt_all () from /usr/lib/x86_64-linux-gnu/libfmt.so.9\n"
                           "#3  0x00007f in fmt_loop () from /usr/lib/x86_64-linux-gnu/libfmt.so.9\n"
                           "#4  0x00007f in plugin_worker () from /usr/lib/x86_64-linux-gnu/libplugin.so.1\n"
                           "#5  0x00007f in start_thread () from /lib/x86_64-linux-gnu/libc.so.6\n";
  crash.stacks = deep;
  // The id matches LWP 12 in the stacks, so this thread's frames are the ones read.
  crash.crashed_thread = 12;
  // The top frame is followed by two callers, fmt_arg and fmt_all. fmt_loop is beyond that limit
  // and left out, and plugin_worker is added as the routine just above start_thread. Threads with
  // different work that crash in shared helper code can so be told apart.
  EXPECT_EQ(failure_signature(crash),
            "crashed: SIGSEGV\nin __strlen_avx2 (libc.so.6), called from fmt_arg, fmt_all; a thread of "
            "plugin_worker");
  // Stacks that have no frame at all: the thread that took the signal.
  const std::string on_main = crash_stacks_heading(10, 10, SIGSEGV) + "[no stacks]\n";
  const std::string on_worker = crash_stacks_heading(10, 12, SIGSEGV);
  crash.stacks = on_main;
  crash.crashed_thread = 10;
  EXPECT_EQ(failure_signature(crash), "crashed: SIGSEGV\non the main thread");
  // The id itself is not in the signature, as it changes with each run; only whether it was the
  // main thread is kept.
  crash.stacks = on_worker;
  crash.crashed_thread = 12;
  EXPECT_EQ(failure_signature(crash), "crashed: SIGSEGV\non a thread other than main");
}

// A run stopped at its timeout, its stacks taken where the library spins
// its delay and reads the clock, or where libc's lock sleeps: one kind,
// where the program waits, and the library's frames never its top.
TEST(Signature, AStalledRunIsWhereTheProgramWaitsNotWhereTheSampleFell) {
  const std::string library = "/usr/lib/x86_64-linux-gnu/libpthreads-tulve.so";
  // The program's frames are the same in all samples and start at #5, so each sample must have
  // exactly five frames, #0 to #4, above them. Only those five tell the samples apart.
  const std::string below =
      "#5  0x000055 in Mutex::Lock (this=0x55) at /src/port/mutex.cc:40\n"
      "#6  0x000055 in DB::Write (this=0x55) at /src/db/db.cc:900\n"
      "#7  0x000055 in Writer (arg=0x0) at /src/db/db_test.cc:88\n"
      "#8  0x00007f in start_thread () from /lib/x86_64-linux-gnu/libc.so.6\n";
  // A stack is taken at whatever moment the timeout falls, so one stalled call can be caught in
  // quite different code. Signatures built from the top frame would give three kinds for these
  // samples.
  const std::string samples[] = {
      // In the clock read, the library built with debug information.
      "Thread 2 (LWP 11):\n"
      "#0  0x00007ffd in gettimeofday ()\n"
      "#1  0x00007f in tulve::(anonymous namespace)::read_clock () at /src/src/delay.cpp:22\n"
      "#2  tulve::(anonymous namespace)::now_us () at /src/src/delay.cpp:28\n"
      "#3  tulve::uspin (us=41230) at /src/src/delay.cpp:43\n"
      "#4  0x00007f in pthread_mutex_lock (mutex=0x55) at /src/src/regular_entry_points.cpp:30\n" +
          below,
      // In the spin, the library without debug information.
      "Thread 2 (LWP 11):\n"
      "#0  0x00007f in ?? () from " +
          library +
          "\n"
          "#1  0x00007f in ?? () from " +
          library +
          "\n"
          "#2  0x00007f in ?? () from " +
          library +
          "\n"
          "#3  0x00007f in ?? () from " +
          library +
          "\n"
          "#4  0x00007f in pthread_mutex_lock () from " +
          library + "\n" + below,
      // Asleep in libc's lock, under the library's frame.
      "Thread 2 (LWP 11):\n"
      "#0  futex_wait (private=0, expected=2, futex_word=0x55) at ../sysdeps/nptl/futex-internal.h:146\n"
      "#1  __GI___lll_lock_wait (futex=0x55, private=0) at ./nptl/lowlevellock.c:49\n"
      "#2  0x00007f in lll_mutex_lock_optimized (mutex=0x55) at ./nptl/pthread_mutex_lock.c:48\n"
      "#3  ___pthread_mutex_lock (mutex=0x55) at ./nptl/pthread_mutex_lock.c:93\n"
      "#4  0x00007f in pthread_mutex_lock (mutex=0x55) at /src/src/regular_entry_points.cpp:30\n" +
          below,
  };
  for (const std::string& stacks : samples) {
    // The function named after "at" is the call the program made, pthread_mutex_lock in frame #4,
    // next to its own first frame. The names above it, from gettimeofday to futex_wait, do not
    // appear, nor does ___pthread_mutex_lock. Below it come the program's frame and two callers.
    EXPECT_EQ(stalled_signature("hung", stacks),
              "hung\nthread in Mutex::Lock (at pthread_mutex_lock), called from DB::Write, Writer")
        << stacks;
  }
}

// GoogleTest's report of the first failed assertion: where it is and what
// it saw, the values that vary from run to run normalised.
TEST(Signature, AFailedTestIsKnownByItsFailedAssertion) {
  // Each call uses a new reader, so nothing read in one case is left over for the next. The text
  // is asked for after the last piece, when the report is complete or the output has ended.
  const auto read = [](const std::vector<std::string>& pieces) {
    test_failure_reader reader;
    for (const std::string& each : pieces) reader.program(each);
    return reader.text();
  };
  const std::string counter =
      "[ RUN      ] Racy.Counter\n"
      "/home/alice/proj/t.cpp:12: Failure\n"
      "Expected equality of these values:\n"
      "  counter\n"
      "    Which is: 1998\n"
      "  2000\n"
      "\n"
      "/home/alice/proj/t.cpp:14: Failure\n"
      "Value of: done\n"
      "[  FAILED  ] Racy.Counter (3 ms)\n";
  // The directory is cut off but the line stays, unlike in a crash message, so two assertions in
  // one file remain apart. The counter's 1998 and the expected 2000 both become N, and the
  // indented lines are joined by single spaces.
  const std::string expected = "t.cpp:12: Failure\nExpected equality of these values: counter Which is: N N";
  EXPECT_EQ(read({counter}), expected);
  // In any pieces, and from another checkout with another count.
  std::string other = counter;
  // The counts are the lengths of what is replaced: 11 for the home directory's path and 4 for the
  // counter's value. Both searches must find their text, since replace throws when given npos.
  other.replace(other.find("/home/alice"), 11, "/home/bob");
  other.replace(other.find("1998"), 4, "1976");
  std::vector<std::string> bytes;
  // Builds a string of one character from a count and a char, to cut the output at every possible
  // place.
  for (const char c : other) bytes.emplace_back(1, c);
  EXPECT_EQ(read(bytes), expected);
  // An exception has no file and line, and GoogleTest writes "unknown file" in their place. The
  // message ends where the FAILED line begins, even without a blank line between them.
  EXPECT_EQ(read({"[ RUN      ] A.B\nunknown file: Failure\nC++ exception with description \"boom\" thrown "
                  "in the test "
                  "body.\n[  FAILED  ] A.B (0 ms)\n"}),
            "unknown file: Failure\nC++ exception with description \"boom\" thrown in the test body.");
  // A test that passed leaves no text, and the program's own line that merely ends in ": Failure"
  // is not taken for an assertion's report.
  EXPECT_EQ(read({"[ RUN      ] A.B\n[       OK ] A.B (0 ms)\n", "ratio: Failure\n"}), "");

  failure_evidence failed;
  failed.result = outcome::failed;
  failed.exit_status = 1;
  // Standard error would otherwise give the second line of the signature. The signature expected
  // below does not contain it, so the assertion's report takes precedence.
  failed.standard_error = "unrelated\n";
  const std::string first = read({counter});
  failed.test_failure = first;
  const std::string signature = failure_signature(failed);
  EXPECT_EQ(signature, "failed: exit status 1\n" + expected);
  const std::string second =
      read({"/home/alice/proj/t.cpp:40: Failure\nExpected: (v) != (2), actual: 2 vs 2\n"});
  failed.test_failure = second;
  // The exit status is the same, so only the assertion makes the difference: another line of the
  // file and another text.
  EXPECT_NE(failure_signature(failed), signature);
}

// The id is a digest of the signature alone: equal signatures give equal ids, and a change of
// signal gives another one.
TEST(Signature, KindIdsAreShortStableDigests) {
  EXPECT_EQ(kind_id("crashed: SIGSEGV"), kind_id("crashed: SIGSEGV"));
  EXPECT_NE(kind_id("crashed: SIGSEGV"), kind_id("crashed: SIGBUS"));
  // The length is 12 characters even for an empty signature, so no caller has to treat that case
  // apart.
  EXPECT_EQ(kind_id("").size(), 12u);
  // Fixed across builds and machines, since merge joins slices by it.
  EXPECT_EQ(kind_id("hung"), "80d393cc11d4");
}

}  // namespace
