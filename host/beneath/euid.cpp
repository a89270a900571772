#include "host/beneath/euid.h"

#include <pthread.h>
#include <unistd.h>

namespace yavorn::host::euid {

namespace {

// Per thread: the ids are a thread's own (the raw setresuid changes one thread only).
thread_local bool known = false;
thread_local uid_t kept = 0;

// The forking thread's memory is copied into the child, which may then take other ids.
const bool forget_in_children = [] {
  ::pthread_atfork(nullptr, nullptr, [] { known = false; });
  return true;
}();

}  // namespace

uid_t get() {
  (void)forget_in_children;
  if (!known) {
    kept = ::geteuid();
    known = true;
  }
  return kept;
}

void changed() {
  known = false;
}

}  // namespace yavorn::host::euid
