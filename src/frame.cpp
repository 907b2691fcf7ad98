// glibc facts relied on here:
// - dlsym(RTLD_NEXT, name) searches the objects loaded after the one that
//   contains the caller, so it must be called from this library's own code.
// - Every dlsym, dlvsym and dlerror call first discards the thread's pending
//   error message, so the dlerror after a lookup reports that lookup alone
//   (and clears any message the host had not collected yet).
// - dlsym takes the dynamic linker's recursive lock.
// - stdio gives stdout its buffer on the first output, from malloc
//   (_IO_file_doallocate): BUFSIZ bytes, or st_blksize if that is smaller,
//   line-buffered when the stream is a terminal. See give_stdout_a_buffer.
#include "frame.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "object_walk.h"

// For the same reason as in dynamic_linker.h, fstat is not called by name:
// it is an exported function only from glibc 2.33 on (GLIBC_2.33). Before,
// <sys/stat.h> turned it into __fxstat(_STAT_VER, ...), which every glibc
// since still exports at GLIBC_2.2.5. Its first argument, _STAT_VER, names
// the struct stat layout: 1 on x86-64, for every glibc there.
extern "C" int __fxstat(int layout, int fd, struct stat* status) noexcept;
constexpr int stat_layout = 1;

namespace tulve {

__thread bool inside_library [[gnu::tls_model("initial-exec")]] = false;

namespace {

constexpr const char* compatibility_condition_version = "GLIBC_2.2.5";
constexpr const char* current_condition_version = "GLIBC_2.3.2";

// An allocator preloaded beside us may call an interposed function while it
// initialises and holds its own lock (tcmalloc calls pthread_once so), and
// our call line would then ask that same allocator for stdout's buffer and
// wait for the lock forever. So stdout gets a buffer of ours before our first
// line, sized and moded exactly as stdio would have chosen. It is handed out
// once, to the first stream that stdout names; a stream that already has a
// buffer, or was made unbuffered by the host, is left alone.
char stdout_buffer[BUFSIZ];
// _IO_LINE_BUF in glibc's libio.h, the same value in every glibc.
constexpr int stdio_line_buffered = 0x0200;
FILE* stream_given_our_buffer = nullptr;

void give_stdout_a_buffer() {
  FILE* const stream = stdout;
  if (__atomic_load_n(&stream->_IO_buf_base, __ATOMIC_RELAXED) != nullptr) return;
  flockfile(stream);
  if (stream->_IO_buf_base == nullptr && stream_given_our_buffer == nullptr) {
    size_t size = BUFSIZ;
    // setvbuf(stdout, NULL, _IOLBF, 0), as stdbuf -oL does, sets the flag
    // and leaves the buffer to be allocated later: keep that choice.
    int mode = (stream->_flags & stdio_line_buffered) != 0 ? _IOLBF : _IOFBF;
    struct stat status;
    const int fd = fileno(stream);
    if (fd >= 0 && __fxstat(stat_layout, fd, &status) == 0) {
      if (S_ISCHR(status.st_mode) && isatty(fd)) mode = _IOLBF;
      if (status.st_blksize > 0 && status.st_blksize < BUFSIZ) size = static_cast<size_t>(status.st_blksize);
    }
    setvbuf(stream, stdout_buffer, mode, size);
    stream_given_our_buffer = stream;
  }
  funlockfile(stream);
}

}  // namespace

// dlvsym skips an unversioned definition in an object that has version
// information, so asking for GLIBC_2.3.2 outright would step over another
// interposer loaded after us. The next definition by name is therefore kept
// unless it is the threads library's compatibility version itself, which is
// then exchanged for the current one.
void* request_current_condition_symbol(const char* name) {
  void* const compatibility = dlvsym(RTLD_NEXT, name, compatibility_condition_version);
  void* const by_name = dlsym(RTLD_NEXT, name);
  if (by_name == nullptr || by_name != compatibility) return by_name;
  void* const current = dlvsym(RTLD_NEXT, name, current_condition_version);
  // Without a current version, repeat the plain lookup so that no error
  // message from dlvsym is left pending.
  return current != nullptr ? current : dlsym(RTLD_NEXT, name);
}

namespace {

// An ordinary exit: the host's exit handlers run as host code again.
[[noreturn]] void exit_with_failure() {
  inside_library = false;
  exit(1);
}

}  // namespace

void exit_on_lookup_error(const char* message) {
  fputs(message, stderr);
  exit_with_failure();
}

// Never dlsym here: see object_walk.h. A lookup failure, as on any path,
// ends the process.
void* next_definition_for_reentered_call(next_definition& next) {
  if (void* found = __atomic_load_n(&next.last_found, __ATOMIC_RELAXED)) return found;
  void* const found = find_in_later_objects(next.name);
  if (found == nullptr) {
    fprintf(stderr, "pthreads-tulve: no definition of %s after the library\n", next.name);
    exit_with_failure();
  }
  remember(next, found);
  return found;
}

void put_line(const char* line) {
  give_stdout_a_buffer();
  puts(line);
}

void put_thread_start(unsigned int delay) {
  give_stdout_a_buffer();
  printf("Wrapped worker thread called. Going to sleep for %u\n", delay);
}

void write_line(const char* line) {
  quiet_output quiet;
  put_line(line);
}

void write_error_line(const char* line) {
  quiet_output quiet;
  fprintf(stderr, "%s\n", line);
}

}  // namespace tulve
