/*
 * Gives the threads and processes of one user a mutex by name, built on an exclusive flock of a
 * lock file in the state folder. `acquire` checks the name, makes the folder, opens the file and
 * waits; the object it returns owns the descriptor, and closing that is the release.
 */
#include "host/user/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "host/common/codes.h"
#include "host/user/sync_roots.h"

namespace yavorn::host {

namespace {

constexpr std::string_view kLocalPrefix = "Local\\";

// The name within the user's namespace, or ERROR_INVALID_NAME.
tl::expected<std::string_view, std::int32_t> plain_name(std::string_view name) {
  // Cut before the checks, so "Local\" alone is refused as empty, while "Local\app" and "app" both
  // lead to app.mutex.
  if (name.starts_with(kLocalPrefix)) name.remove_prefix(kLocalPrefix.size());
  // The explicit length 3 keeps the NUL in the set; without it the literal would end at the slash.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  }
  return name;
}

std::string lock_file(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name) + ".mutex";
}

}  // namespace

tl::expected<std::string, std::int32_t> named_mutex_path(std::string_view name) {
  const auto plain = plain_name(name);
  if (!plain) return tl::unexpected(plain.error());
  return lock_file(sync_roots::state_folder(), *plain);
}

tl::expected<NamedMutex, std::int32_t> NamedMutex::acquire(std::string_view name) {
  const auto plain = plain_name(name);
  if (!plain) return tl::unexpected(plain.error());
  const auto folder = sync_roots::ensure_state_folder();
  if (!folder) return tl::unexpected(folder.error());
  // O_NOFOLLOW: a link planted under the name never makes the lock someone else's file.
  const int fd = ::open(lock_file(*folder, *plain).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return tl::unexpected(hresult_from_errno(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const std::int32_t code = hresult_from_errno(errno);
      ::close(fd);
      return tl::unexpected(code);
    }
  }
  return NamedMutex(fd);
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Releases the mutex held so far before taking over the other's. Self-assignment is left out
// because `release` would drop the very lock to be kept.
NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  release();
}

void NamedMutex::release() {
  // Closing the only descriptor of the open description drops its flock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace yavorn::host
