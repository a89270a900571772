// What the file functions stand on: errors, leases, an item's attributes and find data, the
// recall of a placeholder's missing bytes, acts relative to a folder, and the attributes got
// and set by path.
#include "host/files/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/beneath/by_folder.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs_shared.h"
#include "host/files/hydrate_hook.h"
#include "host/files/record.h"
#include "host/files/xattr.h"

namespace yavorn::host::fs {

using namespace detail;

namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000;

}  // namespace

namespace detail {

// ---- Errors.

std::string parent_of(const std::string& path) {
  const std::string parent = stdfs::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return beneath::stat_at(path, true, st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the item at `path` is there, as lstat(2) tells (errno set when not).
bool lstat_item(const std::string& path, struct stat& st) {
  const int err = beneath::stat_at(path, false, st);
  errno = err;
  return err == 0;
}

// A folder opened to be listed: from the folder holding it beneath an attached root, at a cost
// that does not grow with its depth, and never by its path there (what that path leads to, a
// link followed, is no folder of the drive); elsewhere as opendir(3) opens it. errno is set
// when nullptr is returned.
DIR* open_listing(const std::string& path) {
  if (const auto located = beneath::locate(path); located && !located->relative.empty()) {
    auto item = beneath::open_path(path, O_RDONLY | O_DIRECTORY);
    if (!item) {
      // A link, or a FIFO or device, in the folder's place is no folder to list.
      errno = item.error() == ELOOP || item.error() == ENXIO ? ENOTDIR : item.error();
      return nullptr;
    }
    if (!item->folder()) {
      errno = ENOTDIR;
      return nullptr;
    }
    DIR* dir = ::fdopendir(item->fd.get());
    if (dir != nullptr) (void)item->fd.release();
    return dir;
  }
  return ::opendir(path.c_str());
}

IoError errno_error(int err, const std::string& path, bool creating_new) {
  bool parent_missing = false;
  if (err == ENOENT) parent_missing = !is_dir(parent_of(path));
  return IoError::from_errno(err, creating_new, parent_missing);
}

IoError fault_error(std::int32_t code) {
  return IoError::from_hresult(code);
}

IoError win32(std::uint32_t code) {
  return IoError::from_win32(code);
}

}  // namespace detail

namespace {

std::int64_t filetime_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kUnixEpochAsFiletime;
}

}  // namespace

namespace detail {

// ---- Leases.

// Opens the item at an absolute path as open(2) would with `flags` (which hold O_NOFOLLOW):
// beneath its attached root when one holds it, else as beneath::open_unrooted opens it. The
// descriptor, or -1 with errno set.
int open_at_path(const std::string& posix, int flags, mode_t mode) {
  auto fd = beneath::open_at(posix, flags, mode);
  if (!fd) {
    errno = fd.error();
    return -1;
  }
  return fd->release();
}

}  // namespace detail

namespace {

void ignore_sigio() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A lease break raises SIGIO at the holder, whose default action ends the process.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGIO, &action, nullptr);
  });
}

bool proc_scan_finds(dev_t dev, ino_t ino) {
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
      continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd_entry = ::readdir(fds)) {
      if (fd_entry->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fd_dir + "/" + fd_entry->d_name).c_str(), &st) == 0 && st.st_dev == dev &&
          st.st_ino == ino) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

namespace detail {

// Whether another program has the regular file open: a write lease taken and released at
// once; /proc/*/fd where leases are unavailable. Errors are errno values.
tl::expected<bool, int> lease_probe(const std::string& path, dev_t dev, ino_t ino) {
  ignore_sigio();
  int fd = -1;
  // O_NONBLOCK: an open that would have to break another holder's lease fails at once.
  const int err = xattr::with_owner_access(path, false, [&] {
    fd = open_at_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    return fd < 0 ? errno : 0;
  });
  if (err == EWOULDBLOCK) return true;
  if (err != 0) return proc_scan_finds(dev, ino);
  const int rc = ::fcntl(fd, F_SETLEASE, F_WRLCK);
  const int lease_err = rc == 0 ? 0 : errno;
  if (rc == 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  if (rc == 0) return false;
  if (lease_err == EAGAIN || lease_err == EBUSY) return true;
  return proc_scan_finds(dev, ino);
}

// ---- Attributes.

// Older kernel headers lack the mount-root attribute; its value is fixed by the kernel ABI.
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// Whether the folder is the root of a mounted file system, a bind mount included.
bool is_mount_root(const std::string& path, const struct stat& st) {
  struct statx stx {};
  if (::statx(AT_FDCWD, beneath::short_path(path).path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE,
              &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Kernels without the attribute: another device than the folder above, or the top.
  struct stat above {};
  if (::lstat((path + "/..").c_str(), &above) != 0) return false;
  return st.st_dev != above.st_dev || st.st_ino == above.st_ino;
}

tl::expected<Described, IoError> describe(const std::string& posix) {
  // Reached from its folder once, for every look below.
  const beneath::ShortPath at = beneath::short_path(posix);
  auto loaded = record::load(record::Node{at.path, false});
  if (!loaded) return tl::unexpected(errno_error(loaded.error(), posix));
  Described d;
  d.loaded = std::move(*loaded);
  const struct stat& st = d.loaded.st;
  FindData& f = d.data;
  f.name = stdfs::path(posix).filename().string();
  f.last_write_time = filetime_of(st.st_mtim);
  f.last_access_time = filetime_of(st.st_atim);
  f.creation_time = f.last_write_time;
  const std::int64_t birth =
      d.loaded.birth ? *d.loaded.birth : record::birth_ns(record::Node{at.path, false});
  if (birth != 0) f.creation_time = birth / 100 + kUnixEpochAsFiletime;
  // A link or a mount point is reported as what it is, never as what it leads to: a walk
  // stops at its tag.
  if (S_ISLNK(st.st_mode)) {
    f.attributes = FILE_ATTRIBUTE_REPARSE_POINT | (is_dir(posix) ? FILE_ATTRIBUTE_DIRECTORY : 0);
    f.reparse_tag = IO_REPARSE_TAG_SYMLINK;
    return d;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    f.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    f.reparse_tag = S_ISSOCK(st.st_mode)   ? IO_REPARSE_TAG_AF_UNIX
                    : S_ISFIFO(st.st_mode) ? IO_REPARSE_TAG_LX_FIFO
                    : S_ISCHR(st.st_mode)  ? IO_REPARSE_TAG_LX_CHR
                                           : IO_REPARSE_TAG_LX_BLK;
    return d;
  }
  if (S_ISDIR(st.st_mode) && is_mount_root(at.path, st)) {
    f.attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    f.reparse_tag = IO_REPARSE_TAG_MOUNT_POINT;
    return d;
  }
  std::uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode))
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  else
    f.size = static_cast<std::uint64_t>(st.st_size);
  const record::CfRecord* rec = d.loaded.record ? &*d.loaded.record : nullptr;
  if (record::read_only(rec, st)) attributes |= FILE_ATTRIBUTE_READONLY;
  if (d.loaded.kind == RecordKind::Invalid) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    f.reparse_tag = IO_REPARSE_TAG_CLOUD | (0x8u << 12);
  } else if (d.loaded.kind == RecordKind::Placeholder) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (rec->created != 0) f.creation_time = rec->created;
    std::uint32_t nibble = record::in_sync_now(*rec, st) ? 0x1u : 0u;
    if (!rec->directory && !rec->full) {
      nibble |= 0x2;
      attributes |= FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
      const std::uint64_t on_disk = d.loaded.ranges ? record::covered(*d.loaded.ranges, f.size) : 0;
      if (on_disk > 0)
        nibble |= 0x4;
      else
        attributes |= FILE_ATTRIBUTE_OFFLINE;
    }
    if (rec->pin == CF_PIN_STATE_PINNED) attributes |= FILE_ATTRIBUTE_PINNED;
    if (rec->pin == CF_PIN_STATE_UNPINNED) attributes |= FILE_ATTRIBUTE_UNPINNED;
    f.reparse_tag = IO_REPARSE_TAG_CLOUD | (nibble << 12);
  }
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  f.attributes = attributes;
  return d;
}

}  // namespace detail

namespace {

// Hydrates the bytes [offset, offset + length) of a placeholder at `path` when missing. With
// an open descriptor `fd` of it, whether they are there is judged on that very file: it may
// have been moved while its fetch ran.
// Whether the bytes [offset, offset + length) of the item are on disk, by its record.
tl::expected<bool, std::int32_t> bytes_present(const record::Node& node, std::uint64_t offset,
                                               std::uint64_t length) {
  auto loaded = record::load(node);
  if (!loaded) {
    if (loaded.error() == EBADMSG)
      return tl::unexpected(hresult_from_nt(STATUS_CLOUD_FILE_METADATA_CORRUPT));
    return tl::unexpected(hresult_from_errno(loaded.error()));
  }
  if (loaded->kind == RecordKind::Invalid)
    return tl::unexpected(hresult_from_nt(STATUS_CLOUD_FILE_METADATA_CORRUPT));
  if (loaded->kind == RecordKind::Ordinary || loaded->record->full) return true;
  const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
  if (offset >= size) return true;
  auto ranges = loaded->ranges ? tl::expected<std::vector<ByteRange>, int>(*loaded->ranges)
                               : record::load_ranges(node);
  if (!ranges) return tl::unexpected(hresult_from_errno(ranges.error()));
  const std::uint64_t end = length > size - offset ? size : offset + length;
  return record::first_missing(*ranges, offset, end) >= end;
}

}  // namespace

namespace detail {

tl::expected<void, IoError> recall(const std::string& path, std::uint64_t offset,
                                   std::uint64_t length, int fd) {
  auto on_disk = [&] {
    return bytes_present(
        fd >= 0 ? record::Node{beneath::fd_path(fd), true} : record::Node{path, false}, offset,
        length);
  };
  auto present = on_disk();
  if (!present) return tl::unexpected(IoError::from_hresult(present.error()));
  if (*present) return {};
  const std::int32_t status = raise_fetch(path, offset, length, 0);
  if (status != 0) return tl::unexpected(IoError::from_hresult(hresult_from_nt(status)));
  present = on_disk();
  if (!present) return tl::unexpected(IoError::from_hresult(present.error()));
  if (!*present)
    return tl::unexpected(IoError::from_hresult(hresult_from_nt(STATUS_CLOUD_FILE_UNSUCCESSFUL)));
  return {};
}

int copy_bytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

// Makes a placeholder's content the writer's: a truncating open (`fd`) replaced every byte.
void take_over_content(int fd) {
  const record::Node node{beneath::fd_path(fd), true};
  auto loaded = record::load(node);
  if (!loaded || loaded->kind != RecordKind::Placeholder || loaded->record->directory) return;
  record::CfRecord r = *loaded->record;
  if (r.held_mode) {
    xattr::set_mode(node.path, *r.held_mode);
    r.held_mode.reset();
  }
  r.full = true;
  record::save_ranges(node, {});
  record::save(node, r);
}

// What the name is in its folder, not followed; errno on failure.
int stat_in(const beneath::Parent& parent, struct stat& st) {
  return ::fstatat(parent.folder.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                            : errno;
}

// The folder holding an item, for an act relative to it; a folder missing on the way, or one
// that is a link or another mount, gives ERROR_PATH_NOT_FOUND.
tl::expected<beneath::Parent, IoError> parent_for_act(const std::string& posix) {
  auto parent = beneath::open_path_parent(posix);
  if (parent) return std::move(*parent);
  const int err = parent.error();
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV)
    return tl::unexpected(win32(ERROR_PATH_NOT_FOUND));
  return tl::unexpected(IoError::from_errno(err));
}

}  // namespace detail

void ignore_lease_breaks() {
  ignore_sigio();
}

// ---- Attributes and finds.

tl::expected<std::uint32_t, IoError> get_attributes(std::string_view path) {
  if (const auto fault = faults::take("GetFileAttributesW"))
    return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  auto d = describe(to_posix_path(path));
  if (!d) return tl::unexpected(d.error());
  return d->data.attributes;
}

tl::expected<void, IoError> set_attributes(std::string_view path, std::uint32_t attributes) {
  if (const auto fault = faults::take("SetFileAttributesW"))
    return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  if ((attributes & FILE_ATTRIBUTE_PINNED) && (attributes & FILE_ATTRIBUTE_UNPINNED)) {
    return tl::unexpected(win32(ERROR_INVALID_PARAMETER));
  }
  const std::string posix = to_posix_path(path);
  // Decided and changed on one descriptor of the item, opened without following a link: a
  // link or another kind of item carries no attributes of the host.
  auto item = beneath::open_path(posix, O_PATH);
  if (!item) {
    if (item.error() == ELOOP || item.error() == ENXIO) return {};
    return tl::unexpected(errno_error(item.error(), posix));
  }
  const record::Node node{beneath::fd_path(item->fd.get()), true};
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(errno_error(loaded.error(), posix));
  const struct stat& st = loaded->st;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Asked of the process only when write bits are given back: read-only needs none.
  const auto writable = [] { return static_cast<mode_t>(0222 & ~record::current_umask()) | 0200; };
  std::optional<record::CfRecord> rec = loaded->record;
  bool record_changed = false;
  if (S_ISREG(st.st_mode)) {
    if (rec && rec->held_mode) {
      const std::uint32_t held = *rec->held_mode & 0777u;
      const std::uint32_t next =
          read_only ? held & ~0222u : ((held & 0222u) ? held : held | writable());
      if (next != *rec->held_mode) {
        rec->held_mode = next;
        record_changed = true;
      }
      // An online-only file open to readers shows the mode it is held for: a document made
      // read-only is read-only before its bytes are here too. One closed up (mode 0) stays so.
      const mode_t shown = st.st_mode & 07777;
      if (!rec->full && shown != 0 && shown != beneath::safe_mode(st, next)) {
        if (const int err = xattr::set_mode(node.path, beneath::safe_mode(st, next)); err != 0)
          return tl::unexpected(errno_error(err, posix));
      }
    } else {
      const mode_t mode = st.st_mode & 07777;
      const mode_t next = read_only ? mode & ~0222 : ((mode & 0222) ? mode : mode | writable());
      if (beneath::safe_mode(st, next) != mode) {
        if (const int err = xattr::set_mode(node.path, next); err != 0)
          return tl::unexpected(errno_error(err, posix));
      }
    }
  }
  if (rec) {
    std::uint32_t pin = rec->pin;
    if (attributes & FILE_ATTRIBUTE_PINNED)
      pin = CF_PIN_STATE_PINNED;
    else if (attributes & FILE_ATTRIBUTE_UNPINNED)
      pin = CF_PIN_STATE_UNPINNED;
    // Only a pin the attributes can show is taken away by their absence.
    else if (pin == CF_PIN_STATE_PINNED || pin == CF_PIN_STATE_UNPINNED)
      pin = CF_PIN_STATE_UNSPECIFIED;
    if (pin != rec->pin) {
      rec->pin = pin;
      record_changed = true;
    }
    if (record_changed) {
      // The stamp stays: attributes are not content.
      if (const int err = record::save(node, *rec); err != 0)
        return tl::unexpected(IoError::from_errno(err));
    }
  }
  return {};
}

}  // namespace yavorn::host::fs
