#pragma once
// Extended-attribute access for the host's own records on items. A value over 1 KiB goes to
// a content-addressed blob file in the host state folder and the attribute names it: ext4
// keeps all of an inode's attributes in one 4 KiB block. Errors are errno values; callers
// map them through the host's errno table.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yavorn::host::xattr {

// Values longer than this are kept as blobs.
inline constexpr std::size_t kInlineLimit = 1024;

// `follow`: whether a final symbolic link is followed (true for "/proc/self/fd/N" paths,
// false for paths of items, so a link is never written through).
tl::expected<std::optional<std::string>, int> get(const std::string& path, const char* name,
                                                  bool follow);
// The attribute of the item `name` in a folder held open (`folder`, a descriptor), no link at
// the end followed, read in one call where the kernel reads attributes relative to a
// descriptor. None where that does not give a short value kept on the item itself (kept
// aside, a blob, absent, an error, an older kernel): `get` by the item's path tells then.
std::optional<std::string> get_in(int folder, const std::string& name, const char* attribute);
int set(const std::string& path, const char* name, std::string_view value, bool follow);
// Removing an absent attribute succeeds.
int remove(const std::string& path, const char* name, bool follow);

// Runs `op` (0 or an errno). When it fails with EACCES on a regular file owned by this user
// that withholds its owner's write bit, it is run once more with that bit (and only that
// bit) lent for the call: the file is never opened to a reader. Root never needs it.
int with_owner_access(const std::string& path, bool follow, const std::function<int()>& op);

// chmod of a file the host withholds or gives back permissions of, made on the item opened
// without following a link ("/proc/self/fd/N" names its descriptor's item). The mode given is
// beneath::safe_mode's: never setuid, setgid or sticky on a file.
// For an unprivileged user, the file's attributes are kept in the host state folder (keyed
// by inode and birth time) while its mode denies its owner reading or writing, since user
// attributes need both; this moves them aside before the mode closes and back after it
// opens, so no state read ever lends a permission and a crash never leaves the file
// readable.
int set_mode(const std::string& path, mode_t mode);

}  // namespace yavorn::host::xattr
