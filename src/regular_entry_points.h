// The regular entry points, one row each:
//   X(frame, name, shape, lookup)
// frame:  logged (call line, then forward) or delayed (call line and a random
//         spin before the forwarded call); see frame.h.
// name:   the POSIX function; its signature is taken from the system header.
// shape:  how many arguments it forwards, or `open` for sem_open's optional
//         creation arguments.
// lookup: how its next definition is found; see frame.h.
#pragma once

#define TULVE_REGULAR_ENTRY_POINTS(X)                         \
  X(delayed, pthread_cancel, 1, by_name)                      \
  X(delayed, pthread_mutex_lock, 1, by_name)                  \
  X(delayed, pthread_mutex_timedlock, 2, by_name)             \
  X(delayed, pthread_mutex_trylock, 1, by_name)               \
  X(delayed, pthread_once, 2, by_name)                        \
  X(delayed, pthread_rwlock_rdlock, 1, by_name)               \
  X(delayed, pthread_rwlock_timedwrlock, 2, by_name)          \
  X(delayed, pthread_rwlock_tryrdlock, 1, by_name)            \
  X(delayed, pthread_rwlock_trywrlock, 1, by_name)            \
  X(delayed, pthread_rwlock_wrlock, 1, by_name)               \
  X(delayed, sem_getvalue, 2, by_name)                        \
  X(delayed, sem_wait, 1, by_name)                            \
  X(logged, pthread_attr_init, 1, by_name)                    \
  X(logged, pthread_attr_destroy, 1, by_name)                 \
  X(logged, pthread_cond_broadcast, 1, current_condition_abi) \
  X(logged, pthread_cond_destroy, 1, current_condition_abi)   \
  X(logged, pthread_cond_init, 2, current_condition_abi)      \
  X(logged, pthread_cond_signal, 1, current_condition_abi)    \
  X(logged, pthread_detach, 1, by_name)                       \
  X(logged, pthread_equal, 2, by_name)                        \
  X(logged, pthread_exit, 1, by_name)                         \
  X(logged, pthread_join, 2, by_name)                         \
  X(logged, pthread_mutex_destroy, 1, by_name)                \
  X(logged, pthread_mutex_init, 2, by_name)                   \
  X(logged, pthread_mutex_unlock, 1, by_name)                 \
  X(logged, pthread_rwlock_destroy, 1, by_name)               \
  X(logged, pthread_rwlock_init, 2, by_name)                  \
  X(logged, pthread_rwlock_unlock, 1, by_name)                \
  X(logged, pthread_rwlockattr_getpshared, 2, by_name)        \
  X(logged, pthread_rwlockattr_destroy, 1, by_name)           \
  X(logged, pthread_rwlockattr_init, 1, by_name)              \
  X(logged, pthread_rwlockattr_setpshared, 2, by_name)        \
  X(logged, pthread_self, 0, by_name)                         \
  X(logged, sem_destroy, 1, by_name)                          \
  X(logged, sem_init, 3, by_name)                             \
  X(logged, sem_open, open, by_name)                          \
  X(logged, sem_post, 1, by_name)                             \
  X(logged, sem_unlink, 1, by_name)
