// C++ threads whose stacks are unwound through the library's entry points:
// by cancellation inside sem_wait, and by pthread_exit. Each thread owns an
// object whose destructor reports that the unwinding reached it.
#include <pthread.h>
#include <semaphore.h>

#include <cstdio>
#include <cstring>

namespace {

sem_t never_posted;

struct reports_destruction {
  const char* what;
  ~reports_destruction() { std::printf("destructor ran: %s\n", what); }
};

void* cancelled_in_wait(void*) {
  reports_destruction guard{"cancelled"};
  sem_wait(&never_posted);
  return nullptr;
}

void leave_from_nested_call() {
  reports_destruction guard{"exited"};
  pthread_exit(reinterpret_cast<void*>(0x7171));
}

void* exits(void*) {
  leave_from_nested_call();
  return nullptr;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  sem_init(&never_posted, 0, 0);
  pthread_t waiter, leaver;
  void* result = nullptr;

  pthread_create(&waiter, nullptr, cancelled_in_wait, nullptr);
  pthread_cancel(waiter);
  pthread_join(waiter, &result);
  std::printf("cancelled thread: %s\n", result == PTHREAD_CANCELED ? "PTHREAD_CANCELED" : "other");

  pthread_create(&leaver, nullptr, exits, nullptr);
  pthread_join(leaver, &result);
  std::printf("exited thread: %p\n", result);
  return 0;
}
