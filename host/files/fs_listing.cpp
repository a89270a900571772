// Finds and listings: an item's find data, the names of a folder, and walks below one.
#include "host/files/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/common/faults.h"
#include "host/files/fs_shared.h"

namespace yavorn::host::fs {

using namespace detail;

tl::expected<FindData, IoError> find_first(std::string_view path) {
  if (const auto fault = faults::take("FindFirstFileW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  if (posix.find_first_of("*?") != std::string::npos)
    return tl::unexpected(win32(ERROR_INVALID_NAME));
  auto d = describe(posix);
  if (!d) return tl::unexpected(d.error());
  return std::move(d->data);
}

namespace {

// A folder opened for a listing, with the directory search's faults and refusals.
struct OpenedListing {
  DIR* dir;
  std::string posix;
};

tl::expected<OpenedListing, IoError> open_search(std::string_view path) {
  if (const auto fault = faults::take("FindFirstFileW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  std::string posix = to_posix_path(path);
  DIR* dir = open_listing(posix);
  if (dir == nullptr) {
    if (errno == ENOTDIR) return tl::unexpected(win32(ERROR_DIRECTORY));
    return tl::unexpected(errno_error(errno, posix));
  }
  return OpenedListing{dir, std::move(posix)};
}

}  // namespace

tl::expected<std::vector<NamedEntry>, IoError> list_names(std::string_view path) {
  auto opened = open_search(path);
  if (!opened) return tl::unexpected(opened.error());
  DIR* dir = opened->dir;
  const std::string& posix = opened->posix;
  std::vector<NamedEntry> out;
  std::vector<unsigned char> types;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(NamedEntry{std::string(name), false});
    types.push_back(entry->d_type);
  }
  ::closedir(dir);
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return out[a].name < out[b].name; });
  std::vector<NamedEntry> sorted;
  sorted.reserve(out.size());
  for (const std::size_t i : order) {
    NamedEntry& entry = out[i];
    const unsigned char type = types[i];
    // Only a folder needs a look of its own: a mount point is not a plain one.
    if (type == DT_DIR || type == DT_UNKNOWN) {
      const std::string full = posix + "/" + entry.name;
      struct stat st {};
      if (!lstat_item(full, st)) continue;  // gone since the listing
      entry.plain_folder = S_ISDIR(st.st_mode) && !is_mount_root(full, st);
    }
    sorted.push_back(std::move(entry));
  }
  return sorted;
}

namespace {

// Past this depth a walk lists each folder by its path, as list_names does: it keeps one
// descriptor open for every level it stands in.
constexpr int kWalkDescriptors = 128;

void walk_by_path(const std::string& posix, const std::string& prefix, const NameVisitor& visit) {
  auto listed = list_names(posix);
  if (!listed) return;
  for (const NamedEntry& entry : *listed) {
    const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (visit(relative, entry) && entry.plain_folder) {
      walk_by_path(posix + "/" + entry.name, relative, visit);
    }
  }
}

using ListedNames = std::vector<std::pair<std::string, unsigned char>>;

// The names and types of the folder open as `fd`, read straight from it: a directory stream
// over a descriptor would first stat it and look at its flags, three calls more per folder of a
// walk. False when the listing fails part way (what was read before stays in `names`).
bool read_names(int fd, ListedNames& names) {
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(std::string(name), entry->d_type);
    }
  }
}

void walk_names_in(int fd, ListedNames names, const std::string& posix, const std::string& prefix,
                   int depth, const NameVisitor& visit);

// Lists the folder open as `dir` (taken over and closed) and walks on below it.
void walk_listing(DIR* dir, const std::string& posix, const std::string& prefix, int depth,
                  const NameVisitor& visit) {
  ListedNames names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(std::string(name), entry->d_type);
  }
  walk_names_in(::dirfd(dir), std::move(names), posix, prefix, depth, visit);
  ::closedir(dir);
}

// Walks on below the folder open as `fd` (kept open by the caller), whose entries are `names`.
void walk_names_in(int fd, ListedNames names, const std::string& posix, const std::string& prefix,
                   int depth, const NameVisitor& visit) {
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::optional<dev_t> own_device;
  for (auto& [name, type] : names) {
    NamedEntry entry{name, false};
    struct statx stx {};
    // Only a folder needs a look of its own: a mount point is not a plain one.
    if (type == DT_DIR || type == DT_UNKNOWN) {
      if (::statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) != 0) {
        continue;  // gone since the listing
      }
      bool mount_root = false;
      if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
      } else {
        // Kernels without the attribute: another device than the folder above.
        if (!own_device) {
          struct stat st {};
          own_device = ::fstat(fd, &st) == 0 ? st.st_dev : 0;
        }
        mount_root = makedev(stx.stx_dev_major, stx.stx_dev_minor) != *own_device;
      }
      entry.plain_folder = S_ISDIR(stx.stx_mode) && !mount_root;
    }
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (!visit(relative, entry) || !entry.plain_folder) continue;
    if (depth + 1 >= kWalkDescriptors) {
      walk_by_path(posix + "/" + name, relative, visit);
      continue;
    }
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    struct stat st {};
    // Replaced since it was looked at (another folder, a mount over it): not walked.
    if (::fstat(child, &st) != 0 || st.st_ino != stx.stx_ino ||
        st.st_dev != makedev(stx.stx_dev_major, stx.stx_dev_minor)) {
      ::close(child);
      continue;
    }
    // What was read before a failure is walked, as a directory stream would give it.
    ListedNames below;
    (void)read_names(child, below);
    walk_names_in(child, std::move(below), posix + "/" + name, relative, depth + 1, visit);
    ::close(child);
  }
}

}  // namespace

tl::expected<void, IoError> walk_names(std::string_view path, const NameVisitor& visit) {
  auto opened = open_search(path);
  if (!opened) return tl::unexpected(opened.error());
  DIR* dir = opened->dir;
  const std::string& posix = opened->posix;
  walk_listing(dir, posix, "", 0, visit);
  return {};
}

bool is_plain_folder_chain(std::string_view base, std::string_view relative) {
  if (faults::pending("FindFirstFileW") != 0) return false;
  if (holds_nul(base) || holds_nul(relative)) return false;
  const std::string rel = to_posix_path(relative);
  if (rel.empty() || rel.front() == '/') return false;
  const std::string posix_base = to_posix_path(base);
  if (auto located = beneath::locate(posix_base); located && located->relative.empty()) {
    // Refused when it was attached: nothing beneath it is trusted.
    if (!located->root->valid()) return false;
    // Resolved beneath the root and kept while it stands where it was: the creations in it
    // that follow this look find it open, and a look costs the same at any depth.
    return beneath::open_folder(posix_base + "/" + rel).has_value();
  }
  const beneath::Fd opened(::open(posix_base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int dir = opened.get();
  if (dir < 0) return false;
  // No link followed, no mount crossed, nothing outside `base`: what is left is folders.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

tl::expected<std::vector<FindData>, IoError> list_directory(std::string_view path) {
  auto opened = open_search(path);
  if (!opened) return tl::unexpected(opened.error());
  DIR* dir = opened->dir;
  const std::string& posix = opened->posix;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::vector<FindData> out;
  for (const std::string& name : names) {
    auto d = describe(posix + "/" + name);
    // Gone since the listing: not part of it.
    if (d) out.push_back(std::move(d->data));
  }
  return out;
}

}  // namespace yavorn::host::fs
