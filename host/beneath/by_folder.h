#pragma once
// Item paths reached from the item's folder, and folders made in the folder above. Beneath an
// attached root the folder is opened beneath it and kept while a walk stays in it (as stat_at,
// birth_at, open_path and open_path_parent reach theirs), so what an item costs does not grow with
// its depth; elsewhere a path goes to the kernel as it is.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/beneath/beneath.h"

namespace yavorn::host::beneath {

// An item path for the calls that take only a path: "/proc/self/fd/N/name" through the
// descriptor of its folder, which `folder` holds open while `path` is used. Whether the last
// name is followed is the call's to say. The path as it is where no attached root holds the
// item, or for a root itself (`folder` empty); an empty path, which every call refuses, where a
// root holds it but its folder cannot be opened beneath it (a link on the way, a refused root).
struct ShortPath {
  std::shared_ptr<const Fd> folder;
  std::string path;
};
ShortPath short_path(const std::string& path);

// Opens the item at an absolute path as open(2) would with `flags` (O_CREAT with `mode` allowed;
// the last name never followed): from its folder beneath the attached root that holds it, no
// link followed and no mount crossed; elsewhere as open_unrooted opens it.
tl::expected<Fd, int> open_at(const std::string& path, int flags, mode_t mode = 0);

// lgetxattr(2) and llistxattr(2) of an item path through short_path. -1 and errno on failure.
ssize_t get_xattr_at(const std::string& path, const char* name, void* value, std::size_t size);
ssize_t list_xattrs_at(const std::string& path, char* names, std::size_t size);

// Makes the folder at `path` and each missing folder above it, one at a time: each
// with mkdirat(2) in the folder above, opened as open_unrooted opens it (no link followed but
// one only root could have planted). A link or other item where a folder should be fails
// (ELOOP, ENOTDIR) and nothing is made through it. 0 or the errno.
int make_folders(const std::string& path, mode_t mode);

// How many names the host has handed the kernel to resolve so far (a path is walked a name at
// a time), so that a walk can be seen to cost the same at any depth.
std::uint64_t names_resolved();

}  // namespace yavorn::host::beneath
