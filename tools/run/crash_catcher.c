// The in-process half of a crashed run's stacks. Preloaded into each stress
// run beside the library (and into native runs), it catches a fatal
// signal, hands the command a socket, and stops the whole process with
// SIGSTOP, so that from the signal on no other thread runs while the
// command has gdb take every thread's stack; once it is let go the signal
// kills the process as it would have. Everything it calls at the crash is a
// system call (none of the threads functions, so the library logs nothing
// of it).
//
// The program sees its signal dispositions and its alternate stack as it
// would without us: sigaction, signal and sigaltstack are answered from
// what the program itself set, while our handler stays underneath for the
// signals the program leaves at their default. A handler the program
// installs replaces ours for good, as it would replace the default, and one
// that was there before we load is left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash_request.h"

#define EXPORTED __attribute__((visibility("default")))

// glibc's own, under the name it exports beside the one we take over.
extern int __sigaction(int, const struct sigaction*, struct sigaction*);

// What the kernel keeps in sa_flags of every action glibc installs, and
// hands back to a program that asks.
#define KERNEL_RESTORER_FLAG 0x04000000

#ifndef SS_AUTODISARM
#define SS_AUTODISARM (1U << 31)
#endif

static int channel = -1;
static dev_t channel_device;
static ino_t channel_inode;
// The thread that took the first fatal signal.
static int reporter;

static const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Per signal: whether our handler holds it, and the action the program
// believes it has, which is what it is told.
static int held[NSIG];
static struct sigaction seen[NSIG];
static void* restorer;
static int table_lock;

// The main thread's alternate stack, ours, which the program is told is
// not there.
static void* our_stack;

static void lock_table(void) {
  while (__atomic_exchange_n(&table_lock, 1, __ATOMIC_ACQUIRE) != 0) {
  }
}
static void unlock_table(void) { __atomic_store_n(&table_lock, 0, __ATOMIC_RELEASE); }

// Hands the command the request and a socket whose closing lets us go;
// returns our end, or -1 when there is no one to ask. The channel is
// checked to be the socket we were given, since the program may have
// closed that number or reused it.
static int ask_for_stacks(int signal_number) {
  struct stat now;
  if (channel < 0 || fstat(channel, &now) != 0 || now.st_dev != channel_device || now.st_ino != channel_inode)
    return -1;
  int reply[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reply) != 0) return -1;
  struct crash_request request = {getpid(), (int)syscall(SYS_gettid), signal_number};
  struct iovec data = {&request, sizeof request};
  union {
    char bytes[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr message = {0};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &reply[1], sizeof(int));
  ssize_t sent;
  do {
    sent = sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  close(reply[1]);
  if (sent != (ssize_t)sizeof request) {
    close(reply[0]);
    return -1;
  }
  return reply[0];
}

// Tells the command that the program handles the signal itself, so that
// its crash is not taken for one the catcher missed.
static void tell_stood_aside(int signal_number) {
  struct stat now;
  if (channel < 0 || fstat(channel, &now) != 0 || now.st_dev != channel_device || now.st_ino != channel_inode)
    return;
  struct crash_request notice = {getpid(), (int)syscall(SYS_gettid), -signal_number};
  send(channel, &notice, sizeof notice, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Stops the whole process until the command has closed its end of the
// socket, which it also does by dying, and continued us. A SIGCONT from
// anyone else stops us again at once.
static void stay_stopped(int reply) {
  for (;;) {
    kill(getpid(), SIGSTOP);
    char byte;
    const ssize_t got = recv(reply, &byte, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  close(reply);
}

// Dies of the signal at its default action: sent again rather than
// returned into, which only a fault would repeat, and taken as soon as it
// is unblocked.
static void redeliver_at_default(int signal_number) {
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  __sigaction(signal_number, &fallback, NULL);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, NULL);
}

static void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  (void)info;
  (void)context;
  // One report per process. Another thread that crashes before the process
  // has stopped waits here, all signals blocked, and goes with the process.
  const int self = (int)syscall(SYS_gettid);
  int first = 0;
  if (!__atomic_compare_exchange_n(&reporter, &first, self, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    // The command sends the signal again to the thread that reported, once
    // the stacks are taken, while the rest of the process stays stopped.
    if (first == self) {
      redeliver_at_default(signal_number);
      return;
    }
    for (;;) pause();
  }
  const int reply = ask_for_stacks(signal_number);
  if (reply >= 0) {
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, NULL);
    stay_stopped(reply);
  }
  redeliver_at_default(signal_number);
}

// The action as the kernel hands it back after glibc installed it.
static struct sigaction as_kept(const struct sigaction* action) {
  struct sigaction kept = *action;
  kept.sa_flags |= KERNEL_RESTORER_FLAG;
  kept.sa_restorer = (void (*)(void))restorer;
  sigdelset(&kept.sa_mask, SIGKILL);
  sigdelset(&kept.sa_mask, SIGSTOP);
  return kept;
}

EXPORTED int sigaction(int signal_number, const struct sigaction* action, struct sigaction* old) {
  if (signal_number <= 0 || signal_number >= NSIG) return __sigaction(signal_number, action, old);
  lock_table();
  if (!held[signal_number]) {
    unlock_table();
    return __sigaction(signal_number, action, old);
  }
  const struct sigaction before = seen[signal_number];
  if (action != NULL) {
    const struct sigaction wanted = *action;
    if (wanted.sa_handler == SIG_DFL) {
      // The default, which ours stands for.
      seen[signal_number] = as_kept(&wanted);
    } else {
      if (__sigaction(signal_number, &wanted, NULL) != 0) {
        const int error = errno;
        unlock_table();
        errno = error;
        return -1;
      }
      held[signal_number] = 0;
      tell_stood_aside(signal_number);
    }
  }
  unlock_table();
  if (old != NULL) *old = before;
  return 0;
}

// signal() and its names, with glibc's meanings, so that a signal we hold
// is answered from the table too.
static sighandler_t set_handler(int signal_number, sighandler_t handler, int flags, int masks_itself,
                                const char* next_name) {
  if (signal_number <= 0 || signal_number >= NSIG ||
      !__atomic_load_n(&held[signal_number], __ATOMIC_ACQUIRE)) {
    sighandler_t (*next)(int, sighandler_t) = (sighandler_t(*)(int, sighandler_t))dlsym(RTLD_NEXT, next_name);
    if (next == NULL) {
      errno = ENOSYS;
      return SIG_ERR;
    }
    return next(signal_number, handler);
  }
  if (handler == SIG_ERR) {
    errno = EINVAL;
    return SIG_ERR;
  }
  struct sigaction wanted, old;
  memset(&wanted, 0, sizeof wanted);
  wanted.sa_handler = handler;
  sigemptyset(&wanted.sa_mask);
  if (masks_itself) sigaddset(&wanted.sa_mask, signal_number);
  wanted.sa_flags = flags;
  if (sigaction(signal_number, &wanted, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

EXPORTED sighandler_t signal(int signal_number, sighandler_t handler) {
  return set_handler(signal_number, handler, SA_RESTART, 1, "signal");
}
EXPORTED sighandler_t bsd_signal(int signal_number, sighandler_t handler) {
  return set_handler(signal_number, handler, SA_RESTART, 1, "bsd_signal");
}
EXPORTED sighandler_t ssignal(int signal_number, sighandler_t handler) {
  return set_handler(signal_number, handler, SA_RESTART, 1, "ssignal");
}
EXPORTED sighandler_t sysv_signal(int signal_number, sighandler_t handler) {
  return set_handler(signal_number, handler, SA_RESETHAND | SA_NODEFER, 0, "sysv_signal");
}
EXPORTED sighandler_t __sysv_signal(int signal_number, sighandler_t handler) {
  return set_handler(signal_number, handler, SA_RESETHAND | SA_NODEFER, 0, "__sysv_signal");
}

// The calling thread's alternate stack; ours, on the main thread, is shown
// as none, and one the program sets replaces it.
EXPORTED int sigaltstack(const stack_t* stack, stack_t* old) {
  stack_t current;
  if (syscall(SYS_sigaltstack, NULL, &current) != 0) return -1;
  if (our_stack == NULL || current.ss_sp != our_stack || (current.ss_flags & SS_DISABLE))
    return (int)syscall(SYS_sigaltstack, stack, old);
  if (stack != NULL) {
    const stack_t wanted = *stack;
    if ((unsigned)wanted.ss_flags & ~(unsigned)(SS_DISABLE | SS_AUTODISARM)) {
      errno = EINVAL;
      return -1;
    }
    if (!(wanted.ss_flags & SS_DISABLE) && syscall(SYS_sigaltstack, &wanted, NULL) != 0) return -1;
  }
  if (old != NULL) {
    memset(old, 0, sizeof *old);
    old->ss_flags = SS_DISABLE;
  }
  return 0;
}

// A stack of its own for the handler on the main thread, where a runaway
// recursion would otherwise leave it none; other threads get none, since
// that would need a hook in thread creation.
static void give_main_thread_a_signal_stack(void) {
  stack_t existing;
  if (syscall(SYS_sigaltstack, NULL, &existing) != 0 || !(existing.ss_flags & SS_DISABLE)) return;
  const size_t size = 64 * 1024;
  void* memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t ours = {.ss_sp = memory, .ss_flags = 0, .ss_size = size};
  if (syscall(SYS_sigaltstack, &ours, NULL) != 0) {
    munmap(memory, size);
    return;
  }
  our_stack = memory;
}

__attribute__((constructor)) static void install_crash_catcher(void) {
  const char* named = getenv(crash_channel_variable);
  if (named == NULL || *named == '\0') return;
  char* end;
  errno = 0;
  const long number = strtol(named, &end, 10);
  if (errno != 0 || *end != '\0' || number < 0 || number > 1 << 20) return;
  struct stat found;
  if (fstat((int)number, &found) != 0 || !S_ISSOCK(found.st_mode)) return;
  channel = (int)number;
  channel_device = found.st_dev;
  channel_inode = found.st_ino;
  int installed = 0;
  lock_table();
  for (size_t i = 0; i < sizeof fatal_signals / sizeof fatal_signals[0]; ++i) {
    const int each = fatal_signals[i];
    struct sigaction existing;
    if (__sigaction(each, NULL, &existing) != 0) continue;
    if ((existing.sa_flags & SA_SIGINFO) || existing.sa_handler != SIG_DFL) continue;
    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = on_fatal_signal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&ours.sa_mask);
    struct sigaction kept;
    if (__sigaction(each, &ours, NULL) != 0 || __sigaction(each, NULL, &kept) != 0) continue;
    restorer = (void*)kept.sa_restorer;
    seen[each] = existing;
    __atomic_store_n(&held[each], 1, __ATOMIC_RELEASE);
    installed = 1;
  }
  unlock_table();
  if (installed) give_main_thread_a_signal_stack();
}
