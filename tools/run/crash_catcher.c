// The in-process half of a crashed run's stacks. Preloaded into each stress
// run beside the library, it catches a fatal signal, hands the command a
// socket to answer on and waits until the command has taken every thread's
// stack with gdb; then the signal kills the process as it would have. It
// does no work of its own at the crash, and everything it calls there is a
// system call (none of the threads functions, so the library logs nothing
// of it). A handler the program installs replaces ours, as it would
// replace the default, and one that was there before we load is left alone.
#define _GNU_SOURCE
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

static int channel = -1;
static dev_t channel_device;
static ino_t channel_inode;
static int reported;

static const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Waits for the command: until it closes its end of a socket made here,
// which it also does by dying. The channel is checked to be the socket we
// were given, since the program may have closed that number or reused it.
static void ask_for_stacks(int signal_number) {
  struct stat now;
  if (fstat(channel, &now) != 0 || now.st_dev != channel_device || now.st_ino != channel_inode) return;
  int reply[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reply) != 0) return;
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
  if (sent == (ssize_t)sizeof request) {
    char byte;
    while (recv(reply[0], &byte, 1, 0) < 0 && errno == EINTR) {
    }
  }
  close(reply[0]);
}

static void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  (void)info;
  (void)context;
  // One report per process. Another thread that crashes meanwhile waits,
  // all signals blocked, and goes with the process.
  if (__atomic_exchange_n(&reported, 1, __ATOMIC_SEQ_CST) != 0) {
    for (;;) pause();
  }
  ask_for_stacks(signal_number);
  // Sent again rather than returned into, which only a fault would repeat;
  // taken, with the default action, as soon as it is unblocked.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, NULL);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, NULL);
}

// A stack of its own for the handler on the main thread, where a runaway
// recursion would otherwise leave it none; other threads get none, since
// that would need a hook in thread creation.
static void give_main_thread_a_signal_stack(void) {
  stack_t existing;
  if (sigaltstack(NULL, &existing) != 0 || !(existing.ss_flags & SS_DISABLE)) return;
  const size_t size = 64 * 1024;
  void* memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t ours = {.ss_sp = memory, .ss_flags = 0, .ss_size = size};
  if (sigaltstack(&ours, NULL) != 0) munmap(memory, size);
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
  for (size_t i = 0; i < sizeof fatal_signals / sizeof fatal_signals[0]; ++i) {
    struct sigaction existing;
    if (sigaction(fatal_signals[i], NULL, &existing) != 0) continue;
    if ((existing.sa_flags & SA_SIGINFO) || existing.sa_handler != SIG_DFL) continue;
    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = on_fatal_signal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&ours.sa_mask);
    if (sigaction(fatal_signals[i], &ours, NULL) == 0) installed = 1;
  }
  if (installed) give_main_thread_a_signal_stack();
}
