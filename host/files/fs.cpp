#include "host/files/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/beneath/by_folder.h"
#include "host/common/faults.h"
#include "host/files/fs_shared.h"
#include "host/files/hydrate_hook.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/security.h"
#include "host/files/xattr.h"

namespace yavorn::host::fs {

using namespace detail;

struct HandleAccess {
  static Handle make(int fd, std::string path, std::uint32_t access, std::uint32_t share,
                     bool path_only, bool cloud, bool directory, dev_t dev, ino_t ino) {
    Handle h;
    h.fd_ = fd;
    h.path_ = std::move(path);
    h.access_ = access;
    h.share_ = share;
    h.path_only_ = path_only;
    h.cloud_ = cloud;
    h.directory_ = directory;
    h.dev_ = dev;
    h.ino_ = ino;
    return h;
  }
  static void enter(Handle& h, std::uint64_t id) {
    h.in_table_ = true;
    h.table_id_ = id;
  }
};

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t kReadBits =
    FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL;
constexpr std::uint32_t kWriteBits =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
constexpr std::uint32_t kDeleteBits = DELETE | GENERIC_ALL;
constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000;

// ---- The share table: every open of this process that counts as an open, per inode.

struct ShareEntry {
  std::uint64_t id = 0;
  std::uint32_t access = 0;
  std::uint32_t share = 0;
};

struct ShareTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::vector<ShareEntry>> entries;
  std::uint64_t next_id = 1;
};

ShareTable& share_table() {
  static ShareTable table;
  return table;
}

bool conflicts(const ShareEntry& held, std::uint32_t access, std::uint32_t share) {
  const bool wants_read = (access & kReadBits) != 0;
  const bool wants_write = (access & kWriteBits) != 0;
  const bool wants_delete = (access & kDeleteBits) != 0;
  if (wants_read && !(held.share & FILE_SHARE_READ)) return true;
  if (wants_write && !(held.share & FILE_SHARE_WRITE)) return true;
  if (wants_delete && !(held.share & FILE_SHARE_DELETE)) return true;
  if ((held.access & kReadBits) && !(share & FILE_SHARE_READ)) return true;
  if ((held.access & kWriteBits) && !(share & FILE_SHARE_WRITE)) return true;
  if ((held.access & kDeleteBits) && !(share & FILE_SHARE_DELETE)) return true;
  return false;
}

// Checks the new open against the held ones and enters it; 0 when it entered.
std::uint64_t enter_share(dev_t dev, ino_t ino, std::uint32_t access, std::uint32_t share,
                          bool* conflict) {
  ShareTable& table = share_table();
  std::lock_guard guard(table.lock);
  auto& held = table.entries[{dev, ino}];
  for (const ShareEntry& e : held) {
    if (conflicts(e, access, share)) {
      *conflict = true;
      if (held.empty()) table.entries.erase({dev, ino});
      return 0;
    }
  }
  *conflict = false;
  const std::uint64_t id = table.next_id++;
  held.push_back(ShareEntry{id, access, share});
  return id;
}

void leave_share(dev_t dev, ino_t ino, std::uint64_t id) {
  ShareTable& table = share_table();
  std::lock_guard guard(table.lock);
  const auto it = table.entries.find({dev, ino});
  if (it == table.entries.end()) return;
  std::erase_if(it->second, [&](const ShareEntry& e) { return e.id == id; });
  if (it->second.empty()) table.entries.erase(it);
}

}  // namespace

namespace detail {

// Whether an operation needing `access` would conflict with an open of the table.
bool share_blocks(dev_t dev, ino_t ino, std::uint32_t access) {
  ShareTable& table = share_table();
  std::lock_guard guard(table.lock);
  const auto it = table.entries.find({dev, ino});
  if (it == table.entries.end()) return false;
  for (const ShareEntry& e : it->second) {
    if (conflicts(e, access, FILE_SHARE_ALL)) return true;
  }
  return false;
}

bool share_has_any(dev_t dev, ino_t ino) {
  ShareTable& table = share_table();
  std::lock_guard guard(table.lock);
  const auto it = table.entries.find({dev, ino});
  return it != table.entries.end() && !it->second.empty();
}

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

bool wants_path_only(std::uint32_t access, std::uint32_t flags) {
  if (flags & FILE_FLAG_OPEN_NO_RECALL) return true;
  return (access & (kReadBits | kWriteBits)) == 0;
}

// Whether an open takes part in the share table: an open for reading, writing or deleting
// does; an attribute-only or no-recall open does not.
bool counts_as_open(std::uint32_t access, std::uint32_t flags) {
  if (flags & FILE_FLAG_OPEN_NO_RECALL) return false;
  return (access & (kReadBits | kWriteBits | kDeleteBits)) != 0;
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

}  // namespace detail

namespace {

std::string current_path_of(const Handle& handle) {
  char buffer[4096];
  const ssize_t n = ::readlink(handle.fd_path().c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return handle.path();
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Whether the opened file is a placeholder with bytes not on disk. Judged by the handle's own
// inode: a file deleted while open is read and written as any open file is.
tl::expected<bool, IoError> has_missing_bytes(const Handle& handle) {
  auto loaded = record::load(record::Node{handle.fd_path(), true});
  if (!loaded) return tl::unexpected(IoError::from_errno(loaded.error()));
  return loaded->kind == RecordKind::Placeholder && !loaded->record->directory &&
         !loaded->record->full;
}

}  // namespace

namespace detail {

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

// ---- Handle.

Handle::~Handle() {
  (void)close();
}

Handle::Handle(Handle&& other) noexcept {
  *this = std::move(other);
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    access_ = other.access_;
    share_ = other.share_;
    path_only_ = other.path_only_;
    cloud_ = other.cloud_;
    directory_ = other.directory_;
    in_table_ = std::exchange(other.in_table_, false);
    dev_ = other.dev_;
    ino_ = other.ino_;
    table_id_ = other.table_id_;
  }
  return *this;
}

std::string Handle::fd_path() const {
  return "/proc/self/fd/" + std::to_string(fd_);
}

tl::expected<void, IoError> Handle::close() {
  if (fd_ < 0) return tl::unexpected(win32(ERROR_INVALID_HANDLE));
  if (in_table_) leave_share(dev_, ino_, table_id_);
  in_table_ = false;
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

// ---- Opening.

tl::expected<Handle, IoError> create_file(std::string_view path, std::uint32_t access,
                                          std::uint32_t share, std::uint32_t disposition,
                                          std::uint32_t flags_and_attributes) {
  if (const auto fault = faults::take("CreateFileW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return tl::unexpected(win32(ERROR_INVALID_PARAMETER));
  const std::string posix = to_posix_path(path);
  if (posix.empty()) return tl::unexpected(win32(ERROR_PATH_NOT_FOUND));
  struct stat st {};
  const bool exists = lstat_item(posix, st);
  if (!exists && errno != ENOENT) return tl::unexpected(errno_error(errno, posix));
  if (!exists && !is_dir(parent_of(posix))) return tl::unexpected(win32(ERROR_PATH_NOT_FOUND));
  if (exists && disposition == CREATE_NEW) return tl::unexpected(win32(ERROR_FILE_EXISTS));
  if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
    return tl::unexpected(win32(ERROR_FILE_NOT_FOUND));
  }
  const bool directory = exists && S_ISDIR(st.st_mode);
  if (directory && !(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS))
    return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  const bool truncate =
      exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (directory && truncate) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  const bool wants_write = (access & kWriteBits) != 0 || truncate;
  if (!exists) {
    if (const std::int32_t denied = security::check_create(parent_of(posix), false); denied != 0) {
      return tl::unexpected(fault_error(denied));
    }
  } else if (!directory && wants_write) {
    auto loaded = record::load(record::Node{posix, false});
    if (loaded && record::read_only(loaded->record ? &*loaded->record : nullptr, loaded->st)) {
      return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    }
  }

  const bool path_only = exists && wants_path_only(access, flags_and_attributes) && !truncate;
  // O_NONBLOCK: a FIFO or device put in place of the item never holds the caller up.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (path_only) {
    flags |= O_PATH;
  } else if (directory) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    const bool reads = (access & kReadBits) != 0;
    flags |= wants_write ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (!exists) flags |= O_CREAT | O_EXCL;
  }
  // Existing items are checked against the share table before anything is truncated.
  std::uint64_t table_id = 0;
  const bool counts = counts_as_open(access, flags_and_attributes) || truncate;
  if (exists && counts) {
    bool conflict = false;
    table_id = enter_share(st.st_dev, st.st_ino, access, share, &conflict);
    if (conflict) return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  int fd = -1;
  const int err = xattr::with_owner_access(posix, false, [&] {
    fd = open_at_path(posix, flags, 0666);
    return fd < 0 ? errno : 0;
  });
  if (err != 0) {
    if (table_id != 0) leave_share(st.st_dev, st.st_ino, table_id);
    if (err == EEXIST) return tl::unexpected(win32(ERROR_FILE_EXISTS));
    return tl::unexpected(errno_error(err, posix, disposition == CREATE_NEW));
  }
  struct stat opened {};
  ::fstat(fd, &opened);
  if (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) {
    // Neither a file nor a folder: nothing the host reads, writes or keeps records on.
    if (table_id != 0) leave_share(st.st_dev, st.st_ino, table_id);
    ::close(fd);
    return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  }
  if (exists && (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
    // Replaced between the check and the open: judge the new item again.
    if (table_id != 0) leave_share(st.st_dev, st.st_ino, table_id);
    ::close(fd);
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  if (!exists) {
    bool conflict = false;
    if (counts) table_id = enter_share(opened.st_dev, opened.st_ino, access, share, &conflict);
    security::give_to_owner_of(parent_of(posix), fd);
    security::inherit_dacl(parent_of(posix), posix, false);
  }
  if (truncate) {
    if (::ftruncate(fd, 0) != 0) {
      const int terr = errno;
      if (table_id != 0) leave_share(opened.st_dev, opened.st_ino, table_id);
      ::close(fd);
      return tl::unexpected(IoError::from_errno(terr));
    }
    take_over_content(fd);
  }
  Handle handle = HandleAccess::make(fd, posix, access, share, path_only, false,
                                     S_ISDIR(opened.st_mode), opened.st_dev, opened.st_ino);
  if (table_id != 0) HandleAccess::enter(handle, table_id);
  return handle;
}

tl::expected<Handle, std::int32_t> open_with_oplock(std::string_view path, std::uint32_t flags) {
  if (const auto fault = faults::take("CfOpenFileWithOplock")) return tl::unexpected(*fault);
  if (holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  struct stat st {};
  if (!lstat_item(posix, st)) return tl::unexpected(errno_error(errno, posix).hresult());
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return tl::unexpected(E_INVALIDARG);
  if (flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS) {
    auto loaded = record::load(record::Node{posix, false});
    if (loaded && record::read_only(loaded->record ? &*loaded->record : nullptr, loaded->st)) {
      return tl::unexpected(E_ACCESSDENIED);
    }
  }
  const bool exclusive = (flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) != 0;
  std::uint64_t table_id = 0;
  if (exclusive) {
    bool conflict = false;
    table_id = enter_share(st.st_dev, st.st_ino, GENERIC_ALL, FILE_SHARE_NONE, &conflict);
    if (conflict) return tl::unexpected(hresult_from_win32(ERROR_SHARING_VIOLATION));
    if (S_ISREG(st.st_mode)) {
      const auto busy = lease_probe(posix, st.st_dev, st.st_ino);
      if (!busy || *busy) {
        leave_share(st.st_dev, st.st_ino, table_id);
        return tl::unexpected(busy ? hresult_from_win32(ERROR_SHARING_VIOLATION)
                                   : hresult_from_errno(busy.error()));
      }
    }
  }
  const int fd = open_at_path(posix, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (table_id != 0) leave_share(st.st_dev, st.st_ino, table_id);
    return tl::unexpected(errno_error(err, posix).hresult());
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    // Replaced between the look and the open: the handle would stand for another item.
    ::close(fd);
    if (table_id != 0) leave_share(st.st_dev, st.st_ino, table_id);
    return tl::unexpected(hresult_from_win32(ERROR_SHARING_VIOLATION));
  }
  Handle handle = HandleAccess::make(fd, posix, exclusive ? GENERIC_ALL : 0,
                                     exclusive ? FILE_SHARE_NONE : FILE_SHARE_ALL, true, true,
                                     S_ISDIR(st.st_mode), st.st_dev, st.st_ino);
  if (table_id != 0) HandleAccess::enter(handle, table_id);
  return handle;
}

tl::expected<std::size_t, IoError> read(const Handle& handle, std::uint64_t offset,
                                        std::span<std::uint8_t> buffer) {
  if (const auto fault = faults::take("ReadFile")) return tl::unexpected(fault_error(*fault));
  if (!handle.valid() || handle.path_only() || handle.is_directory())
    return tl::unexpected(win32(ERROR_INVALID_HANDLE));
  if ((handle.access() & kReadBits) == 0) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  if (!buffer.empty()) {
    const auto missing = has_missing_bytes(handle);
    if (!missing) return tl::unexpected(missing.error());
    if (*missing) {
      if (auto recalled = recall(current_path_of(handle), offset, buffer.size(), handle.fd());
          !recalled) {
        return tl::unexpected(recalled.error());
      }
    }
  }
  for (;;) {
    const ssize_t n =
        ::pread(handle.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(IoError::from_errno(errno));
  }
}

tl::expected<std::size_t, IoError> write(const Handle& handle, std::uint64_t offset,
                                         std::span<const std::uint8_t> data) {
  if (const auto fault = faults::take("WriteFile")) return tl::unexpected(fault_error(*fault));
  if (!handle.valid() || handle.path_only() || handle.is_directory())
    return tl::unexpected(win32(ERROR_INVALID_HANDLE));
  if ((handle.access() & kWriteBits) == 0) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  if (!data.empty()) {
    const auto missing = has_missing_bytes(handle);
    if (!missing) return tl::unexpected(missing.error());
    // A write changes the file's real content, so the bytes not on disk come first: written
    // into a hole, the program's bytes would be overwritten by the next hydration.
    if (*missing) {
      if (auto recalled = recall(current_path_of(handle), 0,
                                 std::numeric_limits<std::uint64_t>::max(), handle.fd());
          !recalled) {
        return tl::unexpected(recalled.error());
      }
    }
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(handle.fd(), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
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
