#pragma once
// Named mutexes of the current user (CreateMutexW with a name, WaitForSingleObject,
// ReleaseMutex): one name is one mutex for every thread of every process of this user.
//
// Each mutex is a lock file "<name>.mutex" in the host's per-user state folder (mode 0700,
// the file 0600), held by an exclusive flock of its own open description: other processes
// wait, and so do other threads and other holders of this process. Unlike a Windows mutex it
// is not recursive: a thread that owns it and waits for it again waits forever. A holder that
// ends without releasing it (a crash) releases it with its descriptor; the next owner is not
// told so. The lock file stays: removing it could hand the mutex to two owners at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yavorn::host {

// An owned named mutex; released when destroyed. Move-only.
class NamedMutex {
 public:
  // Waits until this caller owns the mutex `name` (created when nobody made it yet). The
  // name may start with "Local\" (the user's namespace, where every name is here); what follows
  // is neither empty, "." nor "..", and holds no "\", "/" or NUL (0x8007007B, as for a name
  // the system cannot take). A state folder that cannot be made or opened gives its code.
  static tl::expected<NamedMutex, std::int32_t> acquire(std::string_view name);

  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

  // ReleaseMutex ahead of the destructor; nothing when already released.
  void release();

  bool owned() const { return fd_ >= 0; }

 private:
  explicit NamedMutex(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock file that stands for the mutex `name` (the name checked as `acquire` checks it).
tl::expected<std::string, std::int32_t> named_mutex_path(std::string_view name);

}  // namespace yavorn::host
