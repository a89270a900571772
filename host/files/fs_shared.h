// What the file functions share among their units (fs.cpp: errors, leases, describing an item,
// recalls and attributes; fs_open.cpp: the share table, the Handle, opens, reads and writes;
// fs_listing.cpp: finds and listings; fs_changes.cpp: folders and files made, removed, moved and
// copied). Not for use outside host/files.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "host/beneath/beneath.h"
#include "host/common/codes.h"
#include "host/files/fs.h"
#include "host/files/record.h"

namespace yavorn::host::fs::detail {

// Whether an operation needing `access` would conflict with an open of the share table.
bool share_blocks(dev_t dev, ino_t ino, std::uint32_t access);
// Whether the share table holds any open of the inode.
bool share_has_any(dev_t dev, ino_t ino);

std::string parent_of(const std::string& path);
bool is_dir(const std::string& path);
// Whether the item at `path` is there, as lstat(2) tells (errno set when not).
bool lstat_item(const std::string& path, struct stat& st);
// A folder opened to be listed (beneath its attached root when one holds it); errno is set when
// nullptr is returned.
DIR* open_listing(const std::string& path);

IoError errno_error(int err, const std::string& path, bool creating_new = false);
IoError fault_error(std::int32_t code);
IoError win32(std::uint32_t code);

// The item at an absolute path opened as open(2) would with `flags`, beneath its attached root
// when one holds it; the descriptor, or -1 with errno set.
int open_at_path(const std::string& posix, int flags, mode_t mode);
// Whether another program has the regular file open. Errors are errno values.
tl::expected<bool, int> lease_probe(const std::string& path, dev_t dev, ino_t ino);

bool is_mount_root(const std::string& path, const struct stat& st);

// An item's find data and the record it was read from.
struct Described {
  FindData data;
  record::Loaded loaded;
};
tl::expected<Described, IoError> describe(const std::string& posix);

// Hydrates the bytes [offset, offset + length) of a placeholder at `path` when missing, judged
// on the open file `fd` when one is given.
tl::expected<void, IoError> recall(const std::string& path, std::uint64_t offset,
                                   std::uint64_t length, int fd = -1);

int copy_bytes(int from, int to);
// Makes a placeholder's content the writer's: a truncating open (`fd`) replaced every byte.
void take_over_content(int fd);
int stat_in(const beneath::Parent& parent, struct stat& st);
tl::expected<beneath::Parent, IoError> parent_for_act(const std::string& posix);

}  // namespace yavorn::host::fs::detail
