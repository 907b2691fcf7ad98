// One way to start a process, for every caller that runs a command: the
// runs and their checks, gdb, and the command run with --log. In the child:
// its process group, its parent-death signal, its descriptors, its signal
// mask, then exec; it shares our memory until then (a vfork), so that a
// start costs the same however large we are.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tulve_tool {

// The environment of a run: ours, with LD_PRELOAD set for the library (or
// cleared of it for a native run) and, when `libstdbuf` is given, that
// helper last in LD_PRELOAD with _STDBUF_O=L, which makes standard output
// line-buffered as `stdbuf -oL` would, without a process in between.
// `crash_catcher`, when given, comes last in the run's LD_PRELOAD,
// with `channel_entry` (NAME=NUMBER) naming its channel.
std::vector<std::string> run_environment(const std::string& library, bool preloaded,
                                         const std::string& libstdbuf, const std::string& crash_catcher = "",
                                         const std::string& channel_entry = "");

// The same made from `entries` (NAME=VALUE) in place of ours: a CTest
// test's environment, whose own LD_PRELOAD, if it has one, is kept after
// the library as ours would be.
std::vector<std::string> run_environment_of(std::vector<std::string> entries, const std::string& library,
                                            bool preloaded, const std::string& libstdbuf,
                                            const std::string& crash_catcher = "",
                                            const std::string& channel_entry = "");

// Ours without LD_PRELOAD: for gdb, which must not be perturbed itself.
std::vector<std::string> helper_environment();

// Sets NAME=VALUE in `environment`, in place of any NAME there.
void set_entry(std::vector<std::string>& environment, const std::string& entry);

struct process_request {
  std::string file;  // the path exec'd
  std::vector<std::string> argv;
  const std::vector<std::string>* environment = nullptr;
  // Where it runs; empty: where we do. A directory it cannot enter fails
  // the start, as a failed exec does.
  std::string directory;
  // The name that a failed exec is reported under; empty: `file`.
  std::string name;
  int in_fd = -1;           // -1: /dev/null
  bool keep_stdin = false;  // ours instead, in_fd aside
  int out_fd = -1;          // -1: ours
  int err_fd = -1;          // -1: ours
  // Descriptors given to the process under other numbers: {ours, its}.
  std::vector<std::pair<int, int>> inherited;
  // A process group of its own, killed when we die however that happens.
  // Without, it stays in ours and outlives us, as a command we wrap does.
  bool own_group = true;
  // Lets gdb, a sibling rather than an ancestor, attach under Yama's
  // ptrace_scope 1: the process named may trace it. 0: none but ancestors.
  pid_t tracer = 0;
  // RLIMIT_CORE 1, soft and hard, below a page: the kernel then writes no
  // core file and runs no core_pattern pipe (systemd-coredump, apport)
  // either, and the process cannot raise it.
  bool no_core_dumps = false;
  // Run in the child just before exec (signal dispositions put back). The
  // child shares our memory then: it may make async-signal-safe calls only,
  // and allocate nothing.
  std::function<void()> before_exec;
};

// Starts the process. Returns its pid, or -1 with errno set: clone's, or
// the child's own when a step of its setting up or exec itself failed,
// which `failed_step` then names ("exec", "dup2", ...; "fork" otherwise).
// We resume once the child has exec'd or failed, and it leaves its failure
// in our memory, so a failed exec is told from a program that exits 126 of
// its own; a child that fails is reaped.
pid_t spawn(const process_request& request, std::string* failed_step = nullptr);

// "cannot run NAME: why" for an exec that failed, else "cannot start NAME
// (STEP): why".
std::string spawn_failure_text(const std::string& name, const std::string& step, int error);

// Our own writes to a closed pipe (standard output into `| head`) then
// fail with EPIPE, to be said and answered with our exit status, instead
// of killing us before the JUnit and summary files are written; the
// processes we start get SIGPIPE's disposition back as we were given it.
void ignore_broken_pipes();

// The signal mask that started processes get back before exec, when ours
// differs (the supervisor blocks its signals); nullptr: ours.
void set_child_signal_mask(const sigset_t* mask);

}  // namespace tulve_tool
