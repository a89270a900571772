#include "log/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace yavorn::log {

namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes `fd` keeping the errno of the failure that led here.
int refuse(int fd, int err) {
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int open_private_file(const std::filesystem::path& path, int access, bool create) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the agent in open(2).
  const int flags = access | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  // A name removed between the two tries is simply tried again.
  for (int round = 0; round < 8; ++round) {
    if (create) {
      const int made = open_retrying(path.c_str(), flags | O_CREAT | O_EXCL, kPrivateFileMode);
      if (made >= 0) {
        // The umask may only narrow 0600, but a creation under a default ACL could widen it.
        ::fchmod(made, kPrivateFileMode);
        ::fcntl(made, F_SETFL, ::fcntl(made, F_GETFL) & ~O_NONBLOCK);
        return made;
      }
      if (errno != EEXIST) return -1;
    }
    const int fd = open_retrying(path.c_str(), flags);
    if (fd < 0) {
      if (create && errno == ENOENT) continue;
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(fd, errno);
    if (!S_ISREG(st.st_mode)) return refuse(fd, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != kPrivateFileMode) {
      ::fchmod(fd, kPrivateFileMode);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

std::error_code make_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto failed = make_private_folders(parent)) return failed;
  }
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      if (std::filesystem::is_directory(folder, ec)) return {};
      return {ENOTDIR, std::generic_category()};
    }
    return {err, std::generic_category()};
  }
  return {};
}

}  // namespace yavorn::log
