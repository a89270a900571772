#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "host/common/codes.h"

namespace yavorn::app {

namespace {

constexpr const char* kLockFile = "yavorn-sync.lock";

EngineError io_error(int err) {
  return EngineError::io(host::IoError::from_errno(err));
}

}  // namespace

Result<std::optional<DataFolderLock>> DataFolderLock::take(const std::filesystem::path& data_dir) {
  // The file stays when the lock is let go: removing it could hand the lock to two holders.
  // O_NOFOLLOW: a link planted under the name never makes the lock someone else's file.
  const int fd = ::open((data_dir / kLockFile).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return fail(io_error(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<DataFolderLock>();
    return fail(io_error(err));
  }
  return std::optional<DataFolderLock>(DataFolderLock(fd));
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  // Closing the only descriptor of the open description drops its flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace yavorn::app
