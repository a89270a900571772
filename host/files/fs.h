#pragma once
// Windows-like file functions over POSIX. Every file call of the agent inside a sync root
// goes through here, so the host's rules hold for the agent as they would on Windows: the
// share table (opens with access and share modes, in this process), the read-only attribute
// (no write bits on a file), the deny-create rule (a DACL record on the folder), and
// placeholder recall (reading a missing range raises FETCH_DATA through hydrate_hook).
//
// Paths: every function takes the Windows form or the POSIX form. "\\?\" is dropped,
// "\\?\UNC\" becomes "//", and every "\" becomes "/" (to_posix_path); the binding's verbatim
// paths of a POSIX root therefore read as the POSIX path. A Linux name holding "\" can not
// be addressed; such names are never items of the drive.
//
// Errors are IoError with a Win32 code (never an errno) and the system's text.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/common/codes.h"

namespace yavorn::host::fs {

// Access rights.
inline constexpr std::uint32_t FILE_READ_DATA = 0x1;
inline constexpr std::uint32_t FILE_LIST_DIRECTORY = 0x1;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr std::uint32_t FILE_ADD_FILE = 0x2;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr std::uint32_t FILE_ADD_SUBDIRECTORY = 0x4;
inline constexpr std::uint32_t FILE_READ_EA = 0x8;
inline constexpr std::uint32_t FILE_WRITE_EA = 0x10;
inline constexpr std::uint32_t FILE_EXECUTE = 0x20;
inline constexpr std::uint32_t FILE_DELETE_CHILD = 0x40;
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x80;
inline constexpr std::uint32_t FILE_WRITE_ATTRIBUTES = 0x100;
inline constexpr std::uint32_t DELETE = 0x10000;
inline constexpr std::uint32_t READ_CONTROL = 0x20000;
inline constexpr std::uint32_t WRITE_DAC = 0x40000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x100000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;

// Share modes.
inline constexpr std::uint32_t FILE_SHARE_NONE = 0;
inline constexpr std::uint32_t FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr std::uint32_t FILE_SHARE_ALL = 0x7;

// Dispositions.
inline constexpr std::uint32_t CREATE_NEW = 1;
inline constexpr std::uint32_t CREATE_ALWAYS = 2;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t OPEN_ALWAYS = 4;
inline constexpr std::uint32_t TRUNCATE_EXISTING = 5;

// Flags.
inline constexpr std::uint32_t FILE_FLAG_OPEN_NO_RECALL = 0x00100000;
inline constexpr std::uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

// Attributes.
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_PINNED = 0x80000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_UNPINNED = 0x100000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Reparse tag of a placeholder. The host keeps the placeholder's state bits in the tag's
// 0xF000 nibble (see placeholders.h), so a find reads the state without opening the item.
inline constexpr std::uint32_t IO_REPARSE_TAG_CLOUD = 0x9000001A;
inline constexpr std::uint32_t IO_REPARSE_TAG_CLOUD_MASK = 0x0000F000;
// A symbolic link, and a mount point (the root of a mounted file system, bind mounts
// included). Both stand for another item: their tags carry the name-surrogate bit.
inline constexpr std::uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;

// What Windows' Linux subsystem tags the special files of a Linux file system with: a socket,
// a FIFO, a character and a block device. None names another item; none is a file or folder
// the host reads, writes or keeps records on.
inline constexpr std::uint32_t IO_REPARSE_TAG_AF_UNIX = 0x80000023;
inline constexpr std::uint32_t IO_REPARSE_TAG_LX_FIFO = 0x80000024;
inline constexpr std::uint32_t IO_REPARSE_TAG_LX_CHR = 0x80000025;
inline constexpr std::uint32_t IO_REPARSE_TAG_LX_BLK = 0x80000026;

// Whether a reparse tag names another item in place of this one (a link or a mount point);
// a walk of a tree stops at such an item and never removes anything through it.
constexpr bool is_reparse_tag_name_surrogate(std::uint32_t tag) {
  return (tag & 0x20000000u) != 0;
}

// CfOpenFileWithOplock flags.
inline constexpr std::uint32_t CF_OPEN_FILE_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_OPEN_FILE_FLAG_EXCLUSIVE = 0x1;
inline constexpr std::uint32_t CF_OPEN_FILE_FLAG_WRITE_ACCESS = 0x2;
inline constexpr std::uint32_t CF_OPEN_FILE_FLAG_DELETE_ACCESS = 0x4;

// "\\?\C:\x" / "\a\b" / "/a/b" -> the POSIX path (see the file comment).
using beneath::to_posix_path;

// Whether a path holds a NUL. Every system call would end the path there and reach another
// item, so the host's functions refuse such a path with ERROR_INVALID_NAME (123), as the
// Windows calls refuse a name they cannot take.
using beneath::holds_nul;

// An open item. Move-only; closing (or destroying) it leaves the share table. A handle
// opened for attributes only, or with FILE_FLAG_OPEN_NO_RECALL, never counts as an open in
// the share table and never hydrates; it is an O_PATH handle, and so is one opened only for
// DELETE (which does count).
class Handle {
 public:
  Handle() = default;
  ~Handle();
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The POSIX path the handle was opened by (the item may have moved since).
  const std::string& path() const { return path_; }
  // "/proc/self/fd/N": names the opened inode wherever it lives now.
  std::string fd_path() const;
  std::uint32_t access() const { return access_; }
  std::uint32_t share() const { return share_; }
  bool path_only() const { return path_only_; }
  // Opened by open_with_oplock (closed with CfCloseHandle on Windows).
  bool cloud_handle() const { return cloud_; }
  bool is_directory() const { return directory_; }
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }

  // CloseHandle / CfCloseHandle. Closing an invalid handle gives ERROR_INVALID_HANDLE.
  tl::expected<void, IoError> close();

 private:
  friend struct HandleAccess;
  int fd_ = -1;
  std::string path_;
  std::uint32_t access_ = 0;
  std::uint32_t share_ = 0;
  bool path_only_ = false;
  bool cloud_ = false;
  bool directory_ = false;
  bool in_table_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t table_id_ = 0;
};

// CreateFileW. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS. Checks, in order: the
// parent exists (3); a new item needs no deny-create entry on the parent (5); writing data
// to a read-only file (5); the share table (32). Creating a file gives it 0666 less the
// umask. Truncating a placeholder makes its content the writer's (full, no ranges).
// Operation "CreateFileW".
tl::expected<Handle, IoError> create_file(std::string_view path, std::uint32_t access,
                                          std::uint32_t share, std::uint32_t disposition,
                                          std::uint32_t flags_and_attributes);

// CfOpenFileWithOplock. EXCLUSIVE: the file must be free (share table, then a lease probe
// taken and released at once; a conflict gives 0x80070020) and the handle enters the share
// table sharing nothing until it is closed; no kernel lease is held. Folders are checked
// through the share table alone. WRITE_ACCESS on a read-only file: 0x80070005. Without
// EXCLUSIVE the handle shares everything. The handle is an O_PATH handle. Operation
// "CfOpenFileWithOplock".
tl::expected<Handle, std::int32_t> open_with_oplock(std::string_view path, std::uint32_t flags);

// ReadFile at an offset (pread). On a placeholder whose bytes in the range are missing, a
// handle that is not O_PATH first raises FETCH_DATA (hydrate_hook) and blocks; its failure
// status is returned as the error's code (bit 28 set). Operation "ReadFile".
tl::expected<std::size_t, IoError> read(const Handle& handle, std::uint64_t offset,
                                        std::span<std::uint8_t> buffer);
// WriteFile at an offset (pwrite). Needs FILE_WRITE_DATA/GENERIC_WRITE. A placeholder whose
// bytes are not all on disk is hydrated first (FETCH_DATA, blocking as a read does); a
// failed fetch fails the write and leaves the file as it was. Operation "WriteFile".
tl::expected<std::size_t, IoError> write(const Handle& handle, std::uint64_t offset,
                                         std::span<const std::uint8_t> data);

// GetFileAttributesW: the synthesised attributes (DIRECTORY, READONLY, NORMAL when none;
// for placeholders REPARSE_POINT, SPARSE_FILE and RECALL_ON_DATA_ACCESS when partial,
// OFFLINE when nothing is on disk, PINNED / UNPINNED). Operation "GetFileAttributesW".
tl::expected<std::uint32_t, IoError> get_attributes(std::string_view path);

// SetFileAttributesW. Only READONLY changes anything (the write bits of a file; folders keep
// their mode); PINNED / UNPINNED set the pin of a placeholder. Operation
// "SetFileAttributesW".
tl::expected<void, IoError> set_attributes(std::string_view path, std::uint32_t attributes);

// What FindFirstFileW reports of one item. A symbolic link is reported itself, never what it
// leads to: REPARSE_POINT with IO_REPARSE_TAG_SYMLINK, DIRECTORY when it leads to a folder,
// size 0. A mount point: DIRECTORY | REPARSE_POINT with IO_REPARSE_TAG_MOUNT_POINT, whatever
// the mounted folder holds. A socket, FIFO or device: REPARSE_POINT with its special-file tag,
// size 0, learnt without opening it.
struct FindData {
  std::uint32_t attributes = 0;
  std::int64_t creation_time = 0;  // FILETIME
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::uint64_t size = 0;
  // dwReserved0: the reparse tag when REPARSE_POINT is set.
  std::uint32_t reparse_tag = 0;
  std::string name;
};

// A link or a mount point (a reparse point whose tag is a name surrogate).
constexpr bool is_name_surrogate(const FindData& data) {
  return (data.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         is_reparse_tag_name_surrogate(data.reparse_tag);
}

// A socket, FIFO or device: find_first reports REPARSE_POINT with its special-file tag.
constexpr bool is_special_file(const FindData& data) {
  return (data.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         data.reparse_tag >= IO_REPARSE_TAG_AF_UNIX && data.reparse_tag <= IO_REPARSE_TAG_LX_BLK;
}

// FindFirstFileW on the item itself (no wildcard). Operation "FindFirstFileW".
tl::expected<FindData, IoError> find_first(std::string_view path);

// One entry of a folder by name, and whether find_first would report it as a plain folder
// (a folder, neither a link nor a mount point).
struct NamedEntry {
  std::string name;
  bool plain_folder = false;
};

// The names of list_directory, in the same order, each with whether it is a plain folder:
// for a walk of a tree that needs no more, without reading every item's attributes and
// placeholder state. Operation "FindFirstFileW".
tl::expected<std::vector<NamedEntry>, IoError> list_names(std::string_view path);

// Calls `visit` for every item below the folder `path`, depth first: a folder's names in the
// order of list_names, each as its path below `path` (names joined by "/") with whether it is a
// plain folder; the walk goes into a plain folder when `visit` answers true. Each folder is
// opened from the one holding it, never by its path, and one that is no longer the folder just
// looked at is passed by; a folder that cannot be listed contributes nothing. The folder `path`
// itself is opened as list_names opens it, and a failure there is returned. Operation
// "FindFirstFileW".
using NameVisitor = std::function<bool(const std::string& relative, const NamedEntry& entry)>;
tl::expected<void, IoError> walk_names(std::string_view path, const NameVisitor& visit);

// Whether `relative` (names joined by "/") leads down from the folder `base` through folders
// only: every name exists and is a folder, and none is a link or the root of another mount, so
// find_first would report each level as a plain folder. One resolution of the whole path
// instead of one look a level; false when the kernel cannot tell, and false while a failure of
// "FindFirstFileW" is armed, so callers take the look a level that the failure is meant for.
bool is_plain_folder_chain(std::string_view base, std::string_view relative);

// Every entry of a folder ("." and ".." left out), in name order. Operation
// "FindFirstFileW".
tl::expected<std::vector<FindData>, IoError> list_directory(std::string_view path);

// CreateDirectoryW: one level; the parent must exist (3), carry no deny entry for
// ADD_SUBDIRECTORY (5); an existing name gives 183. Operation "CreateDirectoryW".
tl::expected<void, IoError> create_directory(std::string_view path);
// Every missing level, each through create_directory.
tl::expected<void, IoError> create_directories(std::string_view path);

// RemoveDirectoryW: an empty folder (145 otherwise); a folder open without FILE_SHARE_DELETE
// in the share table gives 32. A mount point is never taken away (32, the mounted tree left
// whole); a link is no folder here (267: DeleteFileW removes it). Operation
// "RemoveDirectoryW".
tl::expected<void, IoError> remove_directory(std::string_view path);

// Grants the owner of a folder FILE_DELETE_CHILD and FILE_ADD_FILE on it, which here is the
// owner's write permission on the folder: a folder without it refuses to have its entries
// removed or added, to its owner too. What a deleting tool does before it empties such a
// folder. True when the folder's permissions changed; a link or another item than a folder:
// 267. Operation "GrantDeleteChild".
tl::expected<bool, IoError> grant_delete_child(std::string_view folder);

// DeleteFileW: a read-only file gives 5, a folder 5, an open without FILE_SHARE_DELETE 32.
// A symbolic link (to a file or a folder) is removed itself, never what it leads to.
// Operation "DeleteFileW".
tl::expected<void, IoError> delete_file(std::string_view path);

// MoveFileExW. Without `replace_existing` an existing target gives 183
// (renameat2 RENAME_NOREPLACE); with it a file target is replaced (a read-only target: 5; a
// folder target: 5). The target's folder must carry no deny entry (5). An item open without
// FILE_SHARE_DELETE gives 32. Operation "MoveFileExW".
tl::expected<void, IoError> move(std::string_view from, std::string_view to, bool replace_existing);

// CopyFileW: bytes, the read-only attribute and the last-write time; no placeholder state
// (a copy is an ordinary file). A placeholder source is hydrated first as a read would.
// `fail_if_exists`: an existing target gives 80. Operation "CopyFileW".
tl::expected<void, IoError> copy_file(std::string_view from, std::string_view to,
                                      bool fail_if_exists);

// A lease break raises SIGIO at the holder; from the first call on the process ignores it.
void ignore_lease_breaks();

// Whether another program has the file open: the share table first, then a write-lease
// probe (taken: free; refused: in use), and where leases are unavailable a scan of
// /proc/*/fd (this process left out). Folders: the share table alone. Operation "InUse".
tl::expected<bool, IoError> is_in_use(std::string_view path);

// The read-only attribute (no write bits). Missing item: 2/3.
tl::expected<bool, IoError> is_read_only(std::string_view path);

// Whether anything exists at the path (lstat).
bool exists(std::string_view path);

}  // namespace yavorn::host::fs
