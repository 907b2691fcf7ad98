/* A check-then-act race: each withdrawal checks the balance in one critical
 * section and debits it in another. Two withdrawals can both pass the check
 * before either debits, and the account goes negative. Natively the first
 * thread is done long before the second one starts, so it almost never shows. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long balance = 100;

static void* withdraw(void* amount_pointer) {
  const long amount = *(const long*)amount_pointer;
  pthread_mutex_lock(&lock);
  const int enough = balance >= amount;
  pthread_mutex_unlock(&lock);
  if (enough) {
    pthread_mutex_lock(&lock);
    balance -= amount;
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(void) {
  static const long amount = 100;
  pthread_t first, second;
  pthread_create(&first, NULL, withdraw, (void*)&amount);
  pthread_create(&second, NULL, withdraw, (void*)&amount);
  pthread_join(first, NULL);
  pthread_join(second, NULL);
  fprintf(stderr, "final balance %ld\n", balance);
  return balance < 0 ? 1 : 0;
}
