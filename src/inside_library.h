// Marks the stretches in which a thread runs the library's own bookkeeping:
// its output, symbol lookups, clock readings, random draws and allocations.
//
// Those stretches call into libc and the dynamic linker, which may call back
// into an interposed function on the same thread: an allocator preloaded
// beside us takes a pthread mutex inside malloc, and a signal handler may call
// sem_post while its thread is inside our puts or dlsym. Such a call must not
// write a line or look anything up, since that would recurse without end or
// wait for a stdio or linker lock that its own thread already holds.
#pragma once

namespace tulve {

// initial-exec: reading the flag is one %fs-relative load, with no call into
// the dynamic linker's TLS machinery, which must not be re-entered either.
extern __thread bool inside_library [[gnu::tls_model("initial-exec")]];

// Flags the current thread as inside the library for the guard's lifetime.
// The fences keep the compiler from dropping or moving the flag's stores:
// it knows that malloc and free read no memory of ours, and would otherwise
// call them with the flag still clear. Only this thread (and its signal
// handlers) read the flag, so a signal fence is all the ordering it needs.
class bookkeeping {
 public:
  bookkeeping() : outer_(inside_library) {
    inside_library = true;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
  }
  ~bookkeeping() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    inside_library = outer_;
  }
  bookkeeping(const bookkeeping&) = delete;
  bookkeeping& operator=(const bookkeeping&) = delete;

 private:
  bool outer_;
};

}  // namespace tulve
