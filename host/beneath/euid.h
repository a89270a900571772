#pragma once
// The calling thread's effective uid, kept in memory: the host asks for it on every attribute
// call (whether a file's attributes are kept aside), and the kernel's answer does not change
// unless the thread changes its own ids.

#include <sys/types.h>

namespace yavorn::host::euid {

// The effective uid of the calling thread.
uid_t get();

// To be called by a thread right after it changed its own effective uid (setresuid on this
// thread alone, setuid): its next get() asks the kernel again. A forked child asks anew by
// itself.
void changed();

}  // namespace yavorn::host::euid
