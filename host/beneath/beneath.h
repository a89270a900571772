#pragma once
// Acting beneath a root, on descriptors. The agent acts inside a folder its user owns and may
// run as root, so a path checked by one call and used by another is a race a user can win by
// swapping in a link. Here a root is opened once (no link followed, a folder, the identity it
// was registered with); items are resolved from it without following any link, crossing a
// mount or climbing above it; and every change is made on the descriptor that was checked, or
// relative to the descriptor of the item's folder. Every other host unit acts through this one;
// it includes nothing of the host.
//
// Errors are errno values: ELOOP for a link where an item or folder was expected, EXDEV for a
// mount crossed or a name leading above the root, ESTALE for an item that is not the one
// expected, ENXIO for an item that is neither a regular file nor a folder (FIFO, socket,
// device), which the host never acts on.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yavorn::host::beneath {

// An owned descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// What makes an item the one decided on, whatever its name now.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};
inline Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// "\\?\C:\x" / "\a\b" / "/a/b" -> the POSIX path: "\\?\" is dropped, "\\?\UNC\" becomes
// "//", and every "\" becomes "/", so the binding's verbatim paths of a POSIX root read as the
// POSIX path. Every host unit takes paths in either form.
std::string to_posix_path(std::string_view path);

// Whether a path holds a NUL, which every system call would take as its end: such a path is
// refused before it reaches one.
bool holds_nul(std::string_view path);

// "/proc/self/fd/N": names the descriptor's inode for the calls that take only a path. The
// kernel resolves it to that inode itself, never to what a name leads to now.
std::string fd_path(int fd);
// The descriptor a "/proc/self/fd/N" path names, or -1 for any other path: the host acts on
// such an item through the descriptor itself, sparing the kernel the walk through /proc.
int descriptor_in(std::string_view path);

// stat(2) of an item path (`follow`: a final link is followed) and its birth time in ns since
// 1970 (0 where the file system keeps none); a "/proc/self/fd/N" path is looked at through
// its descriptor. Beneath an attached root the item is looked at from its folder there, and
// not at all when that folder cannot be reached beneath it (its error: ELOOP for a link on the
// way; EBADF beneath a refused root; EXDEV for a path not plain names). 0 or the errno.
int stat_at(const std::string& path, bool follow, struct stat& st);
std::int64_t birth_at(const std::string& path, bool follow);
// Both in one statx: of `path` under `dir` with statx's `flags` (AT_EMPTY_PATH for `dir`
// itself), or of an item path as stat_at takes it. 0 or the errno.
int stat_with_birth(int dir, const char* path, int flags, struct stat& st, std::int64_t& birth);
int stat_with_birth_at(const std::string& path, bool follow, struct stat& st, std::int64_t& birth);

// Opens the folder at `path` as a root: the last name is not followed, it must be a folder,
// and, when `expected` is given, that one (ESTALE otherwise). The descriptor is
// O_PATH | O_DIRECTORY.
tl::expected<Fd, int> open_root(const std::string& path,
                                const std::optional<Identity>& expected = std::nullopt);

// Opens `relative` (names joined by "/"; empty or "." is `dir` itself) beneath the folder
// `dir` with open(2)'s `flags` (O_CREAT with `mode` allowed): no link is followed, no mount
// crossed, no name leads above `dir`. openat2 does it in one call; where the kernel lacks it,
// a walk a name at a time does the same.
tl::expected<Fd, int> open_beneath(int dir, std::string_view relative, int flags, mode_t mode = 0);
// The walk a name at a time that open_beneath falls back to: each folder on the way is opened
// O_PATH | O_NOFOLLOW and checked to be a folder on the same device as `dir`.
tl::expected<Fd, int> open_beneath_by_walk(int dir, std::string_view relative, int flags,
                                           mode_t mode = 0);

// The folder holding `relative` beneath `dir` (O_PATH | O_DIRECTORY) and the item's last name,
// for the acts made relative to a folder (remove, rename, make). An empty relative, or one
// whose last name is "." or "..", gives EINVAL.
struct Parent {
  Fd folder;
  std::string name;
};
tl::expected<Parent, int> open_parent(int dir, std::string_view relative);

// An item opened to be acted on, with what fstat told of that very descriptor.
struct Item {
  Fd fd;
  struct stat st {};
  bool folder() const { return S_ISDIR(st.st_mode); }
  Identity identity() const { return identity_of(st); }
};

// Opens the existing item `relative` beneath `dir` as open_beneath does, with O_NONBLOCK so a
// FIFO or device never holds the caller up, and checks on the descriptor that it is a regular
// file or a folder (ENXIO otherwise; a link gives ELOOP) and, when `expected` is given, that
// one (ESTALE). `flags` is O_PATH, or an access mode with any of O_DIRECTORY, O_NOATIME.
tl::expected<Item, int> open_item(int dir, std::string_view relative, int flags,
                                  const std::optional<Identity>& expected = std::nullopt);

// The permission bits the host gives an item whose fstat is `st` when it means `wanted`:
// setuid, setgid and sticky are never given; a file keeps none of them; a folder keeps the
// setgid and sticky bits it has (the kernel gives setgid at creation under a setgid folder).
mode_t safe_mode(const struct stat& st, mode_t wanted);

// The acts on an item's descriptor; 0 or the errno. Each works on an O_PATH descriptor too
// (through fd_path), so a file whose mode denies its owner can still be changed by it.
// set_mode applies safe_mode, and makes no call when nothing changes.
int set_mode(const Item& item, mode_t wanted);
int set_times(int fd, const struct timespec times[2]);
int truncate(int fd, off_t size);
int allocate(int fd, int mode, off_t offset, off_t length);
tl::expected<std::optional<std::string>, int> get_xattr(int fd, const char* name);
int set_xattr(int fd, const char* name, std::string_view value);
// Removing an absent attribute succeeds.
int remove_xattr(int fd, const char* name);

// The acts relative to a folder's descriptor; 0 or the errno. `name` is one name.
int make_folder(int folder, const std::string& name, mode_t mode);
// Removes a file or an empty folder (`is_folder`), never what a link leads to.
int remove(int folder, const std::string& name, bool is_folder);
// renameat2 with its flags (RENAME_NOREPLACE, RENAME_EXCHANGE).
int rename(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
           unsigned flags);

// The roots acted beneath, each opened once when it is attached and kept until detached.
// `path` is the root's absolute POSIX path as the host's callers name it. A root that
// open_root refuses (its errno is returned) is kept as refused: every act beneath it fails
// with EBADF until it is attached again, never reaching what its path now leads to.
int attach_root(const std::string& path, const std::optional<Identity>& expected = std::nullopt);
void detach_root(const std::string& path);

// The attached root that `path` (absolute POSIX) names or lies under, the deepest one when
// roots nest, and the rest of the path beneath it (empty for the root itself), which
// open_beneath resolves (refusing any ".."). nullopt when no attached root holds it.
struct Located {
  std::shared_ptr<const Fd> root;
  std::string root_path;
  std::string relative;
};
std::optional<Located> locate(std::string_view path);

// Opens `path` (absolute, or relative to the working folder) where no attached root holds it,
// as open(2) with `flags` (O_CREAT with `mode` allowed): the last name is never followed, and a
// link on the way only when nobody but root could have put it there or changed it (the link and
// the folder holding it are root's, and that folder is writable by root alone), as system links
// such as /var/run are; any other link gives ELOOP. `follow_last` lets the last name be such a
// link too, for a folder opened to act in. openat2 refusing every link does it in one call when
// the path holds none; otherwise a walk a name at a time does.
tl::expected<Fd, int> open_unrooted(const std::string& path, int flags, mode_t mode = 0,
                                    bool follow_last = false);
// The walk a name at a time that open_unrooted falls back to.
tl::expected<Fd, int> open_unrooted_by_walk(const std::string& path, int flags, mode_t mode = 0,
                                            bool follow_last = false);

// The host's way from an absolute POSIX path to the item: beneath the attached root that holds
// it (locate, then open_item); outside every attached root, as open_unrooted opens it.
// "/proc/self/fd/N" names the item of an open descriptor and is taken as it is. Checks as
// open_item does.
tl::expected<Item, int> open_path(const std::string& path, int flags,
                                  const std::optional<Identity>& expected = std::nullopt);

// The folder at an absolute POSIX path, for a run of acts in it, with its fstat: beneath the
// attached root that holds it, resolved there once and kept open while it stands where it was
// (as the folders of items are), so a later call walks nothing; otherwise as open_path opens it.
// Errors as open_path's, and ENOTDIR for an item that is not a folder.
struct Folder {
  std::shared_ptr<const Fd> fd;
  struct stat st {};
  // The attached root it was opened beneath; none where no attached root holds it.
  std::shared_ptr<const Fd> root;
};
tl::expected<Folder, int> open_folder(const std::string& path);

// The folder holding the item at an absolute POSIX path, and its name, for the acts relative
// to that folder: beneath the attached root that holds the item; outside every attached root,
// the folder as open_unrooted opens it. A root itself is held by the folder above it.
tl::expected<Parent, int> open_path_parent(const std::string& path);

}  // namespace yavorn::host::beneath
