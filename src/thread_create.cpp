// pthread_create and the trampoline in which every created thread starts.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "frame.h"

// The hand-off record from the creating thread to the new one. The creator
// fills it before the thread exists; from then on only the new thread reads
// it, and releases it before anything else can end that thread.
struct wrapped_worker_args {
  void* (*start_routine)(void*);
  void* arg;
};

extern "C" [[gnu::visibility("default")]] void* wrapped_worker_func(void* record);

namespace tulve {
namespace {

constinit next_definition pthread_create_next{"pthread_create", nullptr, lookup::by_name, nullptr};

using create_function = call_type<decltype(&::pthread_create)>;

wrapped_worker_args* new_record(void* (*start_routine)(void*), void* arg) {
  bookkeeping inside;
  auto* record = static_cast<wrapped_worker_args*>(malloc(sizeof(wrapped_worker_args)));
  if (record != nullptr) *record = {start_routine, arg};
  return record;
}

void release(wrapped_worker_args* record) {
  bookkeeping inside;
  free(record);
}

}  // namespace

namespace entry {

[[gnu::visibility("default")]] int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                  void* (*start_routine)(void*),
                                                  void* arg) __asm__("pthread_create");

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*), void* arg) {
  // A thread created from inside the library (an allocator's background
  // thread, say) starts as asked, without a record to allocate.
  if (auto bypass = reentry_bypass<create_function>(pthread_create_next))
    return bypass(thread, attr, start_routine, arg);
  void* found;
  {
    uncancellable_output held;
    found = find_next_definition(pthread_create_next);
  }
  wrapped_worker_args* const record = new_record(start_routine, arg);
  // The trampoline reads both fields unconditionally, so no thread is asked
  // for without a record.
  if (record == nullptr) return EAGAIN;
  const int result = reinterpret_cast<create_function>(found)(thread, attr, wrapped_worker_func, record);
  // No thread will release the record of a thread that was never started.
  if (result != 0) release(record);
  return result;
}

}  // namespace entry
}  // namespace tulve

void* wrapped_worker_func(void* record) {
  const unsigned int delay = tulve::get_random_sleep_time();
  auto* handed_over = static_cast<wrapped_worker_args*>(record);
  const wrapped_worker_args work = *handed_over;
  tulve::release(handed_over);
  tulve::write_thread_start(delay);
  tulve::uspin(delay);
  return work.start_routine(work.arg);
}
