// Opens and the Handle: the share table every counted open of this process enters, the Handle
// and its close, CreateFileW and CfOpenFileWithOplock, and the reads and writes of a handle
// (recalling a placeholder's missing bytes first).
#include "host/files/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs_shared.h"
#include "host/files/record.h"
#include "host/files/security.h"
#include "host/files/xattr.h"

namespace yavorn::host::fs {

using namespace detail;

// Lets the free functions of this file fill a Handle's own fields. make takes over an open
// descriptor, and enter is called afterwards only for an open that holds a place in the share
// table.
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
  // From this call on the handle owns the table entry, and its close() takes the entry out again.
  static void enter(Handle& h, std::uint64_t id) {
    h.in_table_ = true;
    h.table_id_ = id;
  }
};

namespace {

// The three masks sort access rights into reading, writing and deleting. Execute counts as reading
// and append as writing, and GENERIC_ALL is in each mask, so such an open needs all three kinds of
// sharing.
constexpr std::uint32_t kReadBits =
    FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL;
constexpr std::uint32_t kWriteBits =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
constexpr std::uint32_t kDeleteBits = DELETE | GENERIC_ALL;

// ---- The share table: every open of this process that counts as an open, per inode.

struct ShareEntry {
  // Two opens may have equal access and share values, so the id is what lets a closing handle
  // remove its own entry and no other.
  std::uint64_t id = 0;
  std::uint32_t access = 0;
  std::uint32_t share = 0;
};

struct ShareTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::vector<ShareEntry>> entries;
  // Ids start at 1, which leaves 0 free to mean that no entry was made. The open functions test
  // for that before they call leave_share.
  std::uint64_t next_id = 1;
};

ShareTable& share_table() {
  static ShareTable table;
  return table;
}

// Sharing must hold in both directions: each side has to grant what the other uses. If a reader is
// held that shares only reading, a new writer conflicts. A new reader that shares reading passes,
// but one that shares nothing conflicts, because the held open reads.
bool conflicts(const ShareEntry& held, std::uint32_t access, std::uint32_t share) {
  const bool wants_read = (access & kReadBits) != 0;
  const bool wants_write = (access & kWriteBits) != 0;
  const bool wants_delete = (access & kDeleteBits) != 0;
  if (wants_read && !(held.share & FILE_SHARE_READ)) return true;
  if (wants_write && !(held.share & FILE_SHARE_WRITE)) return true;
  if (wants_delete && !(held.share & FILE_SHARE_DELETE)) return true;
  // The same test turned round: the rights already in use must be covered by what the new open is
  // willing to share.
  if ((held.access & kReadBits) && !(share & FILE_SHARE_READ)) return true;
  if ((held.access & kWriteBits) && !(share & FILE_SHARE_WRITE)) return true;
  if ((held.access & kDeleteBits) && !(share & FILE_SHARE_DELETE)) return true;
  return false;
}

// Checks the new open against the held ones and enters it; 0 when it entered.
std::uint64_t enter_share(dev_t dev, ino_t ino, std::uint32_t access, std::uint32_t share,
                          bool* conflict) {
  ShareTable& table = share_table();
  // One lock covers both the check and the insertion. Otherwise two conflicting opens could each
  // find the table free and both enter.
  std::lock_guard guard(table.lock);
  // Indexing creates an empty list for an inode not seen before, so its first open meets no
  // conflict and is added below.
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

// Removes one open from its inode's list. An inode or id that is not there is ignored.
void leave_share(dev_t dev, ino_t ino, std::uint64_t id) {
  ShareTable& table = share_table();
  std::lock_guard guard(table.lock);
  const auto it = table.entries.find({dev, ino});
  if (it == table.entries.end()) return;
  std::erase_if(it->second, [&](const ShareEntry& e) { return e.id == id; });
  // An inode without opens is dropped from the map, which keeps the table from growing with every
  // file ever opened.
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
    // The asking operation is treated as sharing everything, so only what the held opens refuse to
    // share can block it. Nothing is entered in the table.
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

}  // namespace detail

namespace {

// An open that neither reads nor writes needs no data descriptor. DELETE alone is such a case: it
// is opened by path only, yet counts_as_open still gives it a place in the share table.
bool wants_path_only(std::uint32_t access, std::uint32_t flags) {
  if (flags & FILE_FLAG_OPEN_NO_RECALL) return true;
  return (access & (kReadBits | kWriteBits)) == 0;
}

// Whether an open takes part in the share table: an open for reading, writing or deleting
// does; an attribute-only or no-recall open does not.
bool counts_as_open(std::uint32_t access, std::uint32_t flags) {
  // The no-recall flag outweighs the access bits: GENERIC_READ with it is opened by path only and
  // stays out of the table.
  if (flags & FILE_FLAG_OPEN_NO_RECALL) return false;
  return (access & (kReadBits | kWriteBits | kDeleteBits)) != 0;
}


// The kernel's link for the descriptor follows renames, while handle.path() is the name used at
// opening. That older name is the fallback when the link cannot be read.
std::string current_path_of(const Handle& handle) {
  char buffer[4096];
  const ssize_t n = ::readlink(handle.fd_path().c_str(), buffer, sizeof buffer);
  // readlink cuts a long result without an error, so a filled buffer may hold only part of the
  // path and is not used.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return handle.path();
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Whether the opened file is a placeholder with bytes not on disk. Judged by the handle's own
// inode: a file deleted while open is read and written as any open file is.
tl::expected<bool, IoError> has_missing_bytes(const Handle& handle) {
  auto loaded = record::load(record::Node{handle.fd_path(), true});
  // A record that cannot be read is an error, not a "no": otherwise read() could hand out the
  // holes of a placeholder as if they were its content.
  if (!loaded) return tl::unexpected(IoError::from_errno(loaded.error()));
  return loaded->kind == RecordKind::Placeholder && !loaded->record->directory &&
         !loaded->record->full;
}

}  // namespace

// ---- Handle.

Handle::~Handle() {
  (void)close();
}

Handle::Handle(Handle&& other) noexcept {
  *this = std::move(other);
}

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this guard a handle moved onto itself would close its own descriptor. Any other target
  // first gives up the open it holds, then takes over the new one.
  if (this != &other) {
    (void)close();
    // The source is left at -1, so its destructor finds nothing to close and the descriptor has
    // one owner.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    access_ = other.access_;
    share_ = other.share_;
    path_only_ = other.path_only_;
    cloud_ = other.cloud_;
    directory_ = other.directory_;
    // The table entry changes hands with the descriptor. Were the flag left set in the source, two
    // handles would claim the same entry.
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
  // A handle already closed or moved from ends here, so a second close reports an invalid handle
  // and does no harm to a descriptor opened since under the same number.
  if (fd_ < 0) return tl::unexpected(win32(ERROR_INVALID_HANDLE));
  if (in_table_) leave_share(dev_, ino_, table_id_);
  in_table_ = false;
  // The field is cleared before the result is known, because Linux releases the descriptor even
  // when close is interrupted. A retry could close a number already given to another open.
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
  // The valid dispositions are consecutive values, so a range check is enough.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return tl::unexpected(win32(ERROR_INVALID_PARAMETER));
  const std::string posix = to_posix_path(path);
  if (posix.empty()) return tl::unexpected(win32(ERROR_PATH_NOT_FOUND));
  struct stat st {};
  const bool exists = lstat_item(posix, st);
  // errno still comes from the look above. Only ENOENT means that the item is absent; any other
  // failure is reported and not taken for a free name.
  if (!exists && errno != ENOENT) return tl::unexpected(errno_error(errno, posix));
  // A missing parent folder and a missing file have different codes, and the parent is tested
  // first, so the later file-not-found answer implies that the folder exists.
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
  // Emptying a file needs a writable descriptor even if the caller asked only to read.
  // GENERIC_READ with CREATE_ALWAYS on an existing file therefore opens with O_RDWR, while write()
  // still refuses the handle because its access has no write bit.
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

  // A new file or one to be emptied needs a real open, since an O_PATH descriptor can neither
  // create nor truncate.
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
    // O_EXCL makes the open fail if the name was taken after the look above, so a file judged as
    // new is never someone else's.
    if (!exists) flags |= O_CREAT | O_EXCL;
  }
  // Existing items are checked against the share table before anything is truncated.
  std::uint64_t table_id = 0;
  // Truncation changes content, so it takes part in the share check even when the access asked for
  // covers attributes alone.
  const bool counts = counts_as_open(access, flags_and_attributes) || truncate;
  if (exists && counts) {
    bool conflict = false;
    // The entry is made under the inode seen by the first look, before the open. Each failure
    // further down must take it out again, or the file would stay blocked with no handle to
    // release it.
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
  // A new file has no inode to enter in the table until it has been opened, so its place is taken
  // here and its owner and DACL follow.
  if (!exists) {
    bool conflict = false;
    if (counts) table_id = enter_share(opened.st_dev, opened.st_ino, access, share, &conflict);
    security::give_to_owner_of(parent_of(posix), fd);
    security::inherit_dacl(parent_of(posix), posix, false);
  }
  if (truncate) {
    if (::ftruncate(fd, 0) != 0) {
      // Saved at once, because the cleanup calls that follow may change errno.
      const int terr = errno;
      if (table_id != 0) leave_share(opened.st_dev, opened.st_ino, table_id);
      ::close(fd);
      return tl::unexpected(IoError::from_errno(terr));
    }
    take_over_content(fd);
  }
  Handle handle = HandleAccess::make(fd, posix, access, share, path_only, false,
                                     S_ISDIR(opened.st_mode), opened.st_dev, opened.st_ino);
  // The handle takes over the entry last, when no failure path is left that would remove it a
  // second time.
  if (table_id != 0) HandleAccess::enter(handle, table_id);
  return handle;
}

// Opens an existing file or folder and reports failures as HRESULTs. The handle is path-only in
// every case, so read() and write() refuse it; what the exclusive flag adds is a place in the
// share table.
tl::expected<Handle, std::int32_t> open_with_oplock(std::string_view path, std::uint32_t flags) {
  if (const auto fault = faults::take("CfOpenFileWithOplock")) return tl::unexpected(*fault);
  if (holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = to_posix_path(path);
  struct stat st {};
  if (!lstat_item(posix, st)) return tl::unexpected(errno_error(errno, posix).hresult());
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return tl::unexpected(E_INVALIDARG);
  // Write access is not recorded in the handle; asking for it only means that a read-only item is
  // refused.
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
    // All rights with nothing shared conflicts with every counted open already held, and
    // afterwards with every one that tries to enter.
    table_id = enter_share(st.st_dev, st.st_ino, GENERIC_ALL, FILE_SHARE_NONE, &conflict);
    if (conflict) return tl::unexpected(hresult_from_win32(ERROR_SHARING_VIOLATION));
    if (S_ISREG(st.st_mode)) {
      // The table knows only this process's opens, so the probe looks for others. It runs after
      // the entry is made, which keeps new counted opens of this process out meanwhile. A failed
      // probe is treated like a busy file: the entry goes and the call fails.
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
  // Without the exclusive flag the handle has no access bits, shares everything and has no table
  // entry, so it hinders no other open.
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
  // The handle's recorded access decides, not the descriptor's mode. FILE_EXECUTE is among the
  // read bits, so a handle opened with it may read.
  if ((handle.access() & kReadBits) == 0) return tl::unexpected(win32(ERROR_ACCESS_DENIED));
  if (!buffer.empty()) {
    const auto missing = has_missing_bytes(handle);
    if (!missing) return tl::unexpected(missing.error());
    if (*missing) {
      // Only the range asked for is recalled: 1024 bytes at offset 4096 bring in no more than that
      // request. The current path is used because the file may have been renamed since it was
      // opened.
      if (auto recalled = recall(current_path_of(handle), offset, buffer.size(), handle.fd());
          !recalled) {
        return tl::unexpected(recalled.error());
      }
    }
  }
  for (;;) {
    const ssize_t n =
        ::pread(handle.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    // A single successful pread ends the call, so the count may be smaller than the buffer, and 0
    // means the offset is at or past the end. Only an interrupted call is repeated.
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
      // Unlike read(), this asks for the whole file, from offset 0 with the largest possible
      // length, whatever range is about to be written.
      if (auto recalled = recall(current_path_of(handle), 0,
                                 std::numeric_limits<std::uint64_t>::max(), handle.fd());
          !recalled) {
        return tl::unexpected(recalled.error());
      }
    }
  }
  std::size_t done = 0;
  // pwrite may take fewer bytes than offered. If 60 of 100 are written, the next round sends the
  // remaining 40 at offset + 60. Empty data skips the loop and returns 0.
  while (done < data.size()) {
    const ssize_t n = ::pwrite(handle.fd(), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error gives no count, but bytes written in earlier rounds remain in the file.
      return tl::unexpected(IoError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace yavorn::host::fs
