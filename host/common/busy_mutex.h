#pragma once
// A mutex for tables two busy threads take many times a second for a few hundred nanoseconds
// each (a projection's creations and the watcher reading their events): a thread that finds it
// held spins briefly before it sleeps, since the holder lets go long before a sleep and its
// wake-up would end. A plain mutex puts the waiter to sleep at once, and on a virtual machine
// each sleep and wake-up costs tens of microseconds. Lockable, for std::lock_guard and
// std::unique_lock.

#include <pthread.h>

namespace yavorn::host {

class BusyMutex {
 public:
  BusyMutex() {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    ::pthread_mutex_init(&mutex_, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
  }
  ~BusyMutex() { ::pthread_mutex_destroy(&mutex_); }
  BusyMutex(const BusyMutex&) = delete;
  BusyMutex& operator=(const BusyMutex&) = delete;

  void lock() { ::pthread_mutex_lock(&mutex_); }
  bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace yavorn::host
