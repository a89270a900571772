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
#include "host/files/hydrate_hook.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/security.h"
#include "host/files/xattr.h"

namespace yavorn::host::fs {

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

IoError errno_error(int err, const std::string& path, bool creating_new = false) {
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

struct Described {
  FindData data;
  record::Loaded loaded;
};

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

tl::expected<void, IoError> recall(const std::string& path, std::uint64_t offset,
                                   std::uint64_t length, int fd = -1) {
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

}  // namespace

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

// ---- Folders.

tl::expected<void, IoError> create_directory(std::string_view path) {
  if (const auto fault = faults::take("CreateDirectoryW"))
    return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  std::string posix = to_posix_path(path);
  while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  const std::string parent = parent_of(posix);
  auto place = parent_for_act(posix);
  if (!place) return tl::unexpected(place.error());
  struct stat st {};
  if (stat_in(*place, st) == 0) return tl::unexpected(win32(ERROR_ALREADY_EXISTS));
  if (const std::int32_t denied = security::check_create(parent, true); denied != 0) {
    return tl::unexpected(fault_error(denied));
  }
  if (const int err = beneath::make_folder(place->folder.get(), place->name, 0777); err != 0)
    return tl::unexpected(errno_error(err, posix));
  security::give_to_folder_owner(place->folder.get(), -1, place->name.c_str());
  security::inherit_dacl(parent, posix, true);
  return {};
}

tl::expected<void, IoError> create_directories(std::string_view path) {
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const stdfs::path target(to_posix_path(path));
  stdfs::path partial;
  for (const auto& part : target) {
    partial /= part;
    const std::string text = partial.string();
    if (text.empty() || text == "/" || is_dir(text)) continue;
    if (auto made = create_directory(text); !made) {
      if (made.error().code == ERROR_ALREADY_EXISTS && is_dir(text)) continue;
      return made;
    }
  }
  return {};
}

tl::expected<void, IoError> remove_directory(std::string_view path) {
  if (const auto fault = faults::take("RemoveDirectoryW"))
    return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  std::string posix = to_posix_path(path);
  while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  auto place = parent_for_act(posix);
  if (!place) return tl::unexpected(place.error());
  struct stat st {};
  if (const int err = stat_in(*place, st); err != 0) return tl::unexpected(errno_error(err, posix));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(win32(ERROR_DIRECTORY));
  if (share_blocks(st.st_dev, st.st_ino, DELETE))
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  if (const int err = beneath::remove(place->folder.get(), place->name, true); err != 0) {
    if (err == EEXIST) return tl::unexpected(win32(ERROR_DIR_NOT_EMPTY));
    return tl::unexpected(errno_error(err, posix));
  }
  return {};
}

tl::expected<bool, IoError> grant_delete_child(std::string_view folder) {
  if (const auto fault = faults::take("GrantDeleteChild"))
    return tl::unexpected(fault_error(*fault));
  if (holds_nul(folder)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(folder);
  auto item = beneath::open_path(posix, O_PATH);
  if (!item) {
    if (item.error() == ELOOP || item.error() == ENXIO)
      return tl::unexpected(win32(ERROR_DIRECTORY));
    return tl::unexpected(errno_error(item.error(), posix));
  }
  if (!item->folder()) return tl::unexpected(win32(ERROR_DIRECTORY));
  if ((item->st.st_mode & S_IWUSR) != 0) return false;
  if (const int err = beneath::set_mode(*item, (item->st.st_mode & 0777) | S_IWUSR); err != 0)
    return tl::unexpected(errno_error(err, posix));
  return true;
}

// ---- Files.

namespace {

// Has the reads service forget the mark of a file this process took the last name of: the
// kernel drops its own mark with the inode, the service's record of it would stay behind.
void drop_mark_if_unnamed(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) read_marks::drop_mark(fd);
}

}  // namespace

tl::expected<void, IoError> delete_file(std::string_view path) {
  if (const auto fault = faults::take("DeleteFileW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  auto place = parent_for_act(posix);
  if (!place) return tl::unexpected(place.error());
  // The name is judged and removed in the folder opened here; a link or another kind of item
  // than a file or folder is removed itself and carries no record.
  struct stat st {};
  if (const int err = stat_in(*place, st); err != 0) return tl::unexpected(errno_error(err, posix));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  // A placeholder's file, held open to drop its read mark once its name is gone.
  std::optional<beneath::Fd> placeholder;
  if (S_ISREG(st.st_mode)) {
    auto item = beneath::open_item(place->folder.get(), place->name, O_PATH);
    if (!item) return tl::unexpected(errno_error(item.error(), posix));
    auto loaded = record::load(record::Node{beneath::fd_path(item->fd.get()), true});
    if (!loaded) return tl::unexpected(errno_error(loaded.error(), posix));
    if (record::read_only(loaded->record ? &*loaded->record : nullptr, loaded->st)) {
      return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    }
    st = loaded->st;
    if (loaded->kind == RecordKind::Placeholder) placeholder = std::move(item->fd);
  }
  if (share_blocks(st.st_dev, st.st_ino, DELETE))
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  if (const int err = beneath::remove(place->folder.get(), place->name, false); err != 0)
    return tl::unexpected(errno_error(err, posix));
  if (placeholder) drop_mark_if_unnamed(placeholder->get());
  return {};
}

tl::expected<void, IoError> move(std::string_view from, std::string_view to,
                                 bool replace_existing) {
  if (const auto fault = faults::take("MoveFileExW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(from) || holds_nul(to)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string source = to_posix_path(from);
  const std::string target = to_posix_path(to);
  auto from_place = parent_for_act(source);
  if (!from_place) return tl::unexpected(from_place.error());
  struct stat src {};
  if (const int err = stat_in(*from_place, src); err != 0)
    return tl::unexpected(errno_error(err, source));
  const std::string target_parent = parent_of(target);
  auto to_place = parent_for_act(target);
  if (!to_place) return tl::unexpected(to_place.error());
  struct stat dst {};
  const bool target_exists = stat_in(*to_place, dst) == 0;
  if (target_exists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    // The same item under both names: nothing to move (a rename onto itself).
    if (source == target) return {};
  }
  if (const std::int32_t denied = security::check_create(target_parent, S_ISDIR(src.st_mode));
      denied != 0) {
    return tl::unexpected(fault_error(denied));
  }
  if (share_blocks(src.st_dev, src.st_ino, DELETE))
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  if (target_exists) {
    if (!replace_existing) return tl::unexpected(win32(ERROR_ALREADY_EXISTS));
    if (S_ISDIR(dst.st_mode)) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    if (S_ISREG(dst.st_mode)) {
      auto item = beneath::open_item(to_place->folder.get(), to_place->name, O_PATH);
      auto loaded = item ? record::load(record::Node{beneath::fd_path(item->fd.get()), true})
                         : tl::expected<record::Loaded, int>(tl::unexpected(item.error()));
      if (loaded && record::read_only(loaded->record ? &*loaded->record : nullptr, loaded->st)) {
        return tl::unexpected(win32(ERROR_ACCESS_DENIED));
      }
    }
    if (share_blocks(dst.st_dev, dst.st_ino, DELETE))
      return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  // The file replaced, held open to drop its read mark once it has no name left.
  std::optional<beneath::Fd> replaced;
  if (target_exists && S_ISREG(dst.st_mode)) {
    if (auto item = beneath::open_item(to_place->folder.get(), to_place->name, O_PATH)) {
      replaced = std::move(item->fd);
    }
  }
  const int err =
      beneath::rename(from_place->folder.get(), from_place->name, to_place->folder.get(),
                      to_place->name, replace_existing ? 0u : unsigned{RENAME_NOREPLACE});
  if (err == 0 && replaced) drop_mark_if_unnamed(replaced->get());
  if (err != 0) {
    if (err == EEXIST || (err == ENOTEMPTY && !replace_existing))
      return tl::unexpected(win32(ERROR_ALREADY_EXISTS));
    if (err == EISDIR || err == ENOTEMPTY) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    return tl::unexpected(errno_error(err, target));
  }
  return {};
}

tl::expected<void, IoError> copy_file(std::string_view from, std::string_view to,
                                      bool fail_if_exists) {
  if (const auto fault = faults::take("CopyFileW")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(from) || holds_nul(to)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string source = to_posix_path(from);
  const std::string target = to_posix_path(to);
  auto loaded = record::load(record::Node{source, false});
  if (!loaded) return tl::unexpected(errno_error(loaded.error(), source));
  if (!S_ISREG(loaded->st.st_mode)) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  if (share_blocks(loaded->st.st_dev, loaded->st.st_ino, GENERIC_READ)) {
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  const std::string target_parent = parent_of(target);
  if (!is_dir(target_parent)) return tl::unexpected(win32(ERROR_PATH_NOT_FOUND));
  struct stat dst {};
  const bool target_exists = ::lstat(target.c_str(), &dst) == 0;
  if (target_exists) {
    if (fail_if_exists) return tl::unexpected(win32(ERROR_FILE_EXISTS));
    if (S_ISDIR(dst.st_mode)) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    auto target_record = record::load(record::Node{target, false});
    // Judged on the very file looked at above: another one swapped in since is not judged.
    if (target_record &&
        (target_record->st.st_dev != dst.st_dev || target_record->st.st_ino != dst.st_ino)) {
      return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
    }
    if (target_record &&
        record::read_only(target_record->record ? &*target_record->record : nullptr,
                          target_record->st)) {
      return tl::unexpected(win32(ERROR_ACCESS_DENIED));
    }
    if (share_blocks(dst.st_dev, dst.st_ino, GENERIC_WRITE))
      return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  } else if (const std::int32_t denied = security::check_create(target_parent, false);
             denied != 0) {
    return tl::unexpected(fault_error(denied));
  }
  if (loaded->kind == RecordKind::Placeholder && !loaded->record->full) {
    if (auto recalled = recall(source, 0, static_cast<std::uint64_t>(loaded->st.st_size));
        !recalled) {
      return tl::unexpected(recalled.error());
    }
    loaded = record::load(record::Node{source, false});
    if (!loaded) return tl::unexpected(errno_error(loaded.error(), source));
  }
  int in = -1;
  const int open_err = xattr::with_owner_access(source, false, [&] {
    in = open_at_path(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    return in < 0 ? errno : 0;
  });
  if (open_err != 0) return tl::unexpected(errno_error(open_err, source));
  struct stat opened {};
  if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(in);
    return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  }
  if (opened.st_dev != loaded->st.st_dev || opened.st_ino != loaded->st.st_ino) {
    // Another file put in the source's place since it was judged.
    ::close(in);
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  int out = -1;
  // An online-only target carries no permission until its content is the writer's. An
  // existing target is emptied only once it is known to be the one judged above.
  const int out_flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                        (target_exists ? 0 : O_CREAT | O_EXCL);
  const int out_err = xattr::with_owner_access(target, false, [&] {
    out = open_at_path(target, out_flags, 0600);
    return out < 0 ? errno : 0;
  });
  if (out_err != 0) {
    ::close(in);
    return tl::unexpected(errno_error(out_err, target));
  }
  struct stat written {};
  if (::fstat(out, &written) != 0 || !S_ISREG(written.st_mode) ||
      (target_exists && (written.st_dev != dst.st_dev || written.st_ino != dst.st_ino)) ||
      (target_exists && ::ftruncate(out, 0) != 0)) {
    ::close(in);
    ::close(out);
    return tl::unexpected(win32(ERROR_SHARING_VIOLATION));
  }
  if (!target_exists) security::give_to_owner_of(parent_of(target), out);
  if (target_exists) take_over_content(out);
  const int copy_err = copy_bytes(in, out);
  ::close(in);
  if (copy_err != 0) {
    ::close(out);
    return tl::unexpected(IoError::from_errno(copy_err));
  }
  const record::CfRecord* rec = loaded->record ? &*loaded->record : nullptr;
  // A copy is an ordinary file: it never carries setuid, setgid or sticky bits.
  const mode_t mode =
      static_cast<mode_t>((rec && rec->held_mode ? *rec->held_mode : loaded->st.st_mode) & 0777);
  const timespec times[2] = {loaded->st.st_atim, loaded->st.st_mtim};
  ::futimens(out, times);
  ::fchmod(out, mode);
  ::close(out);
  if (!target_exists) security::inherit_dacl(target_parent, target, false);
  return {};
}

tl::expected<bool, IoError> is_in_use(std::string_view path) {
  if (const auto fault = faults::take("InUse")) return tl::unexpected(fault_error(*fault));
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  struct stat st {};
  if (!lstat_item(posix, st)) return tl::unexpected(errno_error(errno, posix));
  if (share_has_any(st.st_dev, st.st_ino)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  auto busy = lease_probe(posix, st.st_dev, st.st_ino);
  if (!busy) return tl::unexpected(IoError::from_errno(busy.error()));
  return *busy;
}

tl::expected<bool, IoError> is_read_only(std::string_view path) {
  if (holds_nul(path)) return tl::unexpected(win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  auto loaded = record::load(record::Node{posix, false});
  if (!loaded) return tl::unexpected(errno_error(loaded.error(), posix));
  return record::read_only(loaded->record ? &*loaded->record : nullptr, loaded->st);
}

bool exists(std::string_view path) {
  if (holds_nul(path)) return false;
  struct stat st {};
  return lstat_item(to_posix_path(path), st);
}

}  // namespace yavorn::host::fs
