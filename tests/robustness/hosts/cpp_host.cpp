// Ordinary C++ concurrency: a mutex-guarded counter, a queue handed over with
// a condition variable waited on with a predicate, a reader-writer pair of
// values that must always be seen equal, and a one-time initialisation. Every
// figure it prints is fixed by the program, not by the schedule, except the
// tallies of its own lock and notify calls, which the test compares with the
// library's lines. Its work is bracketed by two marker lines: the C++ runtime
// makes interposed calls of its own outside them (libstdc++ 13 and later
// calls pthread_once while it initialises, before main).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

constexpr int workers = 4;
constexpr int increments = 6;
constexpr int items = 24;
constexpr int readers = 3;
constexpr int reads = 4;
constexpr int writes = 4;

std::atomic<int> mutex_locks{0};  // lock() calls on std::mutex made here
std::atomic<int> notifies{0};

std::once_flag once;
std::atomic<int> initialisations{0};

void count_up(std::mutex& guard, long& counter) {
  for (int i = 0; i < increments; ++i) {
    std::call_once(once, [] { ++initialisations; });
    std::lock_guard lock(guard);
    ++mutex_locks;
    ++counter;
  }
}

struct queue {
  std::mutex guard;
  std::condition_variable ready;
  std::deque<int> values;
  bool closed = false;
};

void produce(queue& q) {
  for (int i = 1; i <= items; ++i) {
    {
      std::lock_guard lock(q.guard);
      ++mutex_locks;
      q.values.push_back(i);
    }
    ++notifies;
    q.ready.notify_one();
  }
  {
    std::lock_guard lock(q.guard);
    ++mutex_locks;
    q.closed = true;
  }
  ++notifies;
  q.ready.notify_one();
}

long consume(queue& q) {
  long sum = 0;
  std::unique_lock lock(q.guard);
  ++mutex_locks;
  for (;;) {
    q.ready.wait(lock, [&] { return !q.values.empty() || q.closed; });
    if (q.values.empty()) return sum;
    sum += q.values.front();
    q.values.pop_front();
  }
}

struct pair_of_values {
  std::shared_mutex guard;
  long first = 0;
  long second = 0;
};

}  // namespace

int main() {
  // The library's lines share this stream, so they stay in order with it.
  std::puts("host work begins");
  std::mutex counter_guard;
  long counter = 0;
  queue q;
  pair_of_values pair;
  std::atomic<int> torn_reads{0};
  long consumed = 0;

  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i)
    threads.emplace_back(count_up, std::ref(counter_guard), std::ref(counter));
  threads.emplace_back(produce, std::ref(q));
  threads.emplace_back([&] { consumed = consume(q); });
  threads.emplace_back([&] {
    for (int i = 1; i <= writes; ++i) {
      std::unique_lock lock(pair.guard);
      pair.first = i;
      pair.second = i;
    }
  });
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < reads; ++i) {
        std::shared_lock lock(pair.guard);
        if (pair.first != pair.second) ++torn_reads;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::puts("host work ends");

  std::printf("result counter %ld\n", counter);
  std::printf("result consumed %ld\n", consumed);
  std::printf("result pair %ld %ld torn %d\n", pair.first, pair.second, torn_reads.load());
  std::printf("result initialisations %d\n", initialisations.load());
  std::printf("tally threads %zu\n", threads.size());
  std::printf("tally mutex_locks %d\n", mutex_locks.load());
  std::printf("tally notifies %d\n", notifies.load());
  std::printf("tally call_once %d\n", workers * increments);
  std::printf("tally shared_locks %d\n", readers * reads);
  std::printf("tally exclusive_locks %d\n", writes);
  return 0;
}
