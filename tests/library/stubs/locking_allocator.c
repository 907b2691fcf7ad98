// An allocator that guards itself with a pthread lock, as jemalloc does,
// preloaded ahead of the library. Its lock calls bind to the library's entry
// points, so every allocation the library makes for itself (the hand-off
// record of a new thread) re-enters the library. It locks with a read-write
// lock, which neither the host nor glibc's own code uses, so that its logged
// calls can be told apart from everyone else's.
#define _GNU_SOURCE
#include <pthread.h>
#include <stddef.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);

static pthread_rwlock_t guard = PTHREAD_RWLOCK_INITIALIZER;
static unsigned long acquisitions;

// Read by the host through dlsym.
unsigned long locking_allocator_acquisitions(void) {
  return __atomic_load_n(&acquisitions, __ATOMIC_RELAXED);
}

static void take(void) {
  pthread_rwlock_wrlock(&guard);
  __atomic_add_fetch(&acquisitions, 1, __ATOMIC_RELAXED);
}

static void give_back(void) { pthread_rwlock_unlock(&guard); }

void* malloc(size_t size) {
  take();
  void* block = __libc_malloc(size);
  give_back();
  return block;
}

void* calloc(size_t count, size_t size) {
  take();
  void* block = __libc_calloc(count, size);
  give_back();
  return block;
}

void* realloc(void* block, size_t size) {
  take();
  void* moved = __libc_realloc(block, size);
  give_back();
  return moved;
}

void free(void* block) {
  take();
  __libc_free(block);
  give_back();
}
