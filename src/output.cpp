// glibc facts relied on here:
// - stdio gives stdout its buffer on the first output, from malloc
//   (_IO_file_doallocate): BUFSIZ bytes, or st_blksize if that is smaller,
//   line-buffered when the stream is a terminal. See give_stdout_a_buffer.
#include "output.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line_forms.h"

// For the same reason as in dynamic_linker.h, fstat is not called by name:
// it is an exported function only from glibc 2.33 on (GLIBC_2.33). Before,
// <sys/stat.h> turned it into __fxstat(_STAT_VER, ...), which every glibc
// since still exports at GLIBC_2.2.5. Its first argument, _STAT_VER, names
// the struct stat layout: 1 on x86-64, for every glibc there.
extern "C" int __fxstat(int layout, int fd, struct stat* status) noexcept;
constexpr int stat_layout = 1;

namespace tulve {
namespace {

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

// setvbuf(stdout, NULL, _IOLBF, 0), as libstdbuf's constructor calls it,
// only sets the flag when the stream already holds output: glibc goes on
// filling the buffer to its end and honours line mode only from the next
// time it writes the buffer out. We write first whenever an earlier
// constructor calls an interposed function (libstdc++'s own calls
// pthread_once since GCC 13), so a line still held after ours means that
// line mode was chosen since; writing it out puts the choice into effect,
// for the host's lines as well as ours.
void honour_line_buffering() {
  FILE* const stream = stdout;
  if ((__atomic_load_n(&stream->_flags, __ATOMIC_RELAXED) & stdio_line_buffered) == 0) return;
  if (__atomic_load_n(&stream->_IO_write_ptr, __ATOMIC_RELAXED) ==
      __atomic_load_n(&stream->_IO_write_base, __ATOMIC_RELAXED)) {
    return;
  }
  fflush(stream);
}

}  // namespace

void write_line(const uncancellable_output&, const char* line) {
  give_stdout_a_buffer();
  puts(line);
  honour_line_buffering();
}

void write_line(const char* line) {
  uncancellable_output held;
  write_line(held, line);
}

void write_thread_start(unsigned int delay) {
  uncancellable_output held;
  give_stdout_a_buffer();
  printf(TULVE_THREAD_START_PREFIX "%u\n", delay);
  honour_line_buffering();
}

void write_error_line(const char* line) {
  uncancellable_output held;
  fprintf(stderr, "%s\n", line);
}

}  // namespace tulve
