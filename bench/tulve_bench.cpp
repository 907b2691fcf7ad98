// What the library costs, measured by bench/run.sh in alternating processes
// that preload either the library or the floor (floor.c) in the same place,
// after the fixed-rand stub, so that both look their next definitions up
// through the same objects:
//   call/<name>/native   the threads library's own definition
//   call/<name>/floor    the least a logged call can do
//   call/<name>/library  the library's entry point
//   thread_start/...     pthread_create and pthread_join, drawn delay 0
//   spin                 how far past a fixed drawn delay a delayed call ends
// A process registers the variants that its preloaded objects provide.
//
// Every variant is called through a function pointer found once at start-up,
// so that they differ only in what lies behind the pointer.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct operations {
  const char* variant;
  bool present;
  pthread_t (*self)() = nullptr;
  int (*attr_init)(pthread_attr_t*) = nullptr;
  int (*attr_destroy)(pthread_attr_t*) = nullptr;
  int (*sem_post)(sem_t*) = nullptr;
  int (*sem_getvalue)(sem_t*, int*) = nullptr;
  int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = nullptr;
  int (*join)(pthread_t, void**) = nullptr;
};

operations native_calls{"native", true}, floor_calls{"floor", false}, library_calls{"library", false};
unsigned int (*set_delay)(unsigned int);

template <typename Fn>
void take(Fn& slot, void* found, const char* what) {
  if (found == nullptr) {
    std::fprintf(stderr, "tulve_bench: %s not found\n", what);
    std::exit(2);
  }
  slot = reinterpret_cast<Fn>(found);
}

void find_all() {
  // The threads library lives in libc since glibc 2.34. A handle lookup
  // searches that object alone, past anything preloaded.
  void* const libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (libc == nullptr) take(native_calls.self, nullptr, "libc.so.6");
  library_calls.present = dlsym(RTLD_DEFAULT, "wrapped_worker_func") != nullptr;
  floor_calls.present = dlsym(RTLD_DEFAULT, "tulve_floor_pthread_self") != nullptr;
  if (void* found = dlsym(RTLD_DEFAULT, "tulve_bench_set_delay")) take(set_delay, found, "");
  if (library_calls.present && set_delay == nullptr) {
    std::fprintf(stderr,
                 "tulve_bench: preload the fixed-rand stub ahead of the library, as bench/run.sh does\n");
    std::exit(2);
  }
#define TULVE_FIND(slot, name)                                                 \
  take(native_calls.slot, dlsym(libc, #name), "the threads library's " #name); \
  if (library_calls.present) take(library_calls.slot, dlsym(RTLD_DEFAULT, #name), "the library's " #name);
  TULVE_FIND(self, pthread_self)
  TULVE_FIND(attr_init, pthread_attr_init)
  TULVE_FIND(attr_destroy, pthread_attr_destroy)
  TULVE_FIND(sem_post, sem_post)
  TULVE_FIND(sem_getvalue, sem_getvalue)
  TULVE_FIND(create, pthread_create)
  TULVE_FIND(join, pthread_join)
#undef TULVE_FIND
  if (library_calls.present && library_calls.self == native_calls.self) {
    std::fprintf(stderr, "tulve_bench: the library is loaded but does not come ahead of libc\n");
    std::exit(2);
  }
#define TULVE_FIND_FLOOR(slot, name) \
  if (floor_calls.present)           \
    take(floor_calls.slot, dlsym(RTLD_DEFAULT, "tulve_floor_" #name), "the floor's " #name);
  TULVE_FIND_FLOOR(self, pthread_self)
  TULVE_FIND_FLOOR(attr_init, pthread_attr_init)
  TULVE_FIND_FLOOR(attr_destroy, pthread_attr_destroy)
  TULVE_FIND_FLOOR(sem_post, sem_post)
#undef TULVE_FIND_FLOOR
}

// Standard output is a file that grows by one line per logged call. Opened
// for appending, it can be emptied between runs, so that a long session does
// not fill the disk; the cost of writing is the same at any length.
void empty_output_file() {
  std::fflush(stdout);
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return;
  if ((fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) == 0) return;
  if (ftruncate(STDOUT_FILENO, 0) != 0) std::perror("tulve_bench: ftruncate");
}

void call_self(benchmark::State& state, const operations* ops) {
  empty_output_file();
  for (auto _ : state) benchmark::DoNotOptimize(ops->self());
  state.SetItemsProcessed(state.iterations());
}

void call_attr_pair(benchmark::State& state, const operations* ops) {
  empty_output_file();
  pthread_attr_t attr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ops->attr_init(&attr));
    benchmark::DoNotOptimize(ops->attr_destroy(&attr));
  }
  state.SetItemsProcessed(2 * state.iterations());
}

void call_sem_post(benchmark::State& state, const operations* ops) {
  empty_output_file();
  sem_t sem;
  sem_init(&sem, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(ops->sem_post(&sem));
  state.SetItemsProcessed(state.iterations());
  sem_destroy(&sem);
}

void* return_argument(void* arg) { return arg; }

void thread_start(benchmark::State& state, const operations* ops) {
  empty_output_file();
  if (set_delay != nullptr) set_delay(0);
  for (auto _ : state) {
    pthread_t thread;
    if (ops->create(&thread, nullptr, return_argument, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    ops->join(thread, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

double elapsed_us(const timespec& from, const timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) * 1e6 +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e3;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// sem_getvalue is a delayed entry point without side effects. Each call is
// timed from the outside on the monotonic clock; the same call with delay 0,
// timed the same way, shows what of the overshoot is the frame's own work
// (lookup, line, clock readings) rather than the spin's stopping late.
double time_delayed_call(sem_t* sem) {
  int value;
  timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  library_calls.sem_getvalue(sem, &value);
  clock_gettime(CLOCK_MONOTONIC, &after);
  return elapsed_us(before, after);
}

void spin(benchmark::State& state) {
  empty_output_file();
  sem_t sem;
  sem_init(&sem, 0, 0);
  const unsigned int drawn = set_delay(static_cast<unsigned int>(state.range(0)));
  std::vector<double> overshoot;
  for (auto _ : state) overshoot.push_back(time_delayed_call(&sem) - drawn);
  set_delay(0);
  std::vector<double> frame;
  for (size_t i = 0; i < overshoot.size(); ++i) frame.push_back(time_delayed_call(&sem));
  sem_destroy(&sem);
  state.counters["drawn_us"] = drawn;
  state.counters["median_overshoot_us"] = quantile(overshoot, 0.5);
  state.counters["p99_overshoot_us"] = quantile(overshoot, 0.99);
  state.counters["max_overshoot_us"] = quantile(overshoot, 1.0);
  state.counters["median_frame_us"] = quantile(frame, 0.5);
}

// Thread start-up flips glibc into its multithreaded mode (real stdio locks,
// among others) for good. Every host of this library is threaded, so the
// calls are measured in that mode from the first run on, whatever the order.
void become_multithreaded() {
  pthread_t thread;
  if (native_calls.create(&thread, nullptr, return_argument, nullptr) == 0)
    native_calls.join(thread, nullptr);
}

void register_all() {
  struct call_case {
    const char* name;
    void (*body)(benchmark::State&, const operations*);
  };
  const call_case calls[] = {
      {"pthread_self", call_self},
      {"pthread_attr_init+destroy", call_attr_pair},
      {"sem_post", call_sem_post},
  };
  for (const auto& call : calls) {
    for (const operations* ops : {&native_calls, &floor_calls, &library_calls}) {
      if (!ops->present) continue;
      const std::string name = std::string("call/") + call.name + "/" + ops->variant;
      benchmark::RegisterBenchmark(name.c_str(), call.body, ops);
    }
  }
  for (const operations* ops : {&native_calls, &library_calls}) {
    if (!ops->present) continue;
    const std::string name = std::string("thread_start/") + ops->variant;
    benchmark::RegisterBenchmark(name.c_str(), thread_start, ops)->UseRealTime();
  }
  if (library_calls.present)
    benchmark::RegisterBenchmark("spin", spin)->Arg(1000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  find_all();
  if (set_delay != nullptr) set_delay(0);
  become_multithreaded();
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  // No benchmark::Shutdown: Google Benchmark 1.5 (Debian 11) has none,
  // and it only frees the flags' storage.
  return 0;
}
