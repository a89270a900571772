#pragma once
// Files and folders of the agent's data folder. The folder may sit where another local user can
// plant names (a shared parent, a folder made by hand), so nothing here follows a link, and what
// the agent makes is readable by its own user alone: the store and the log hold every drive path
// and, while an upload runs, its pre-signed URLs.

#include <filesystem>
#include <system_error>

namespace yavorn::log {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Opens `path` for `access` (O_RDONLY, O_WRONLY or O_RDWR plus flags such as O_APPEND), creating
// it exclusively with mode 0600 when `create` and it is missing. A link, or anything but a
// regular file, is refused (ELOOP; EISDIR for a folder, EINVAL for the rest) and never opened
// through. An existing file of this user that others may read is narrowed to 0600. The descriptor
// is close-on-exec; -1 with errno set on failure.
int open_private_file(const std::filesystem::path& path, int access, bool create);

// Makes `folder` and every missing folder above it with mode 0700 (the mode is not widened by
// the umask, and folders that exist are left as they are). A name on the way that is a link to
// a folder is followed: the caller checks the chain beforehand.
std::error_code make_private_folders(const std::filesystem::path& folder);

}  // namespace yavorn::log
