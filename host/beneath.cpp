#include "host/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "host/by_folder.h"
#include "host/path_only.h"

namespace yavorn::host::beneath {
namespace {

std::atomic<bool> openat2_missing{false};

int last_errno_or(int fallback) {
  return errno != 0 ? errno : fallback;
}

tl::expected<struct stat, int> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(last_errno_or(EIO));
  return st;
}

// Whether the walk would cross a mount at `fd`: another device than the top, or the root of a
// mount of the same file system (a bind mount), where the kernel can tell.
bool crosses_mount(int fd, const struct stat& st, dev_t top) {
  if (st.st_dev != top) return true;
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The names of a relative path, "" and "." left out.
std::vector<std::string_view> names_of(std::string_view relative) {
  std::vector<std::string_view> out;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const auto name = relative.substr(0, slash);
    if (!name.empty() && name != ".") out.push_back(name);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

// An item is opened O_NONBLOCK, so that a FIFO or device in its place returns at once.
int item_flags(int flags) {
  return (flags & O_PATH) != 0 ? O_PATH : flags | O_NONBLOCK | O_NOCTTY;
}

// The item `fd` stands for, once fstat shows it is a regular file or folder (and `expected`).
tl::expected<Item, int> checked(Fd fd, const std::optional<Identity>& expected) {
  const auto st = stat_of(fd.get());
  if (!st) return tl::unexpected(st.error());
  if (S_ISLNK(st->st_mode)) return tl::unexpected(ELOOP);
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return tl::unexpected(ENXIO);
  if (expected && identity_of(*st) != *expected) return tl::unexpected(ESTALE);
  return Item{std::move(fd), *st};
}

// An O_PATH descriptor just opened, noted as such.
Fd path_only_fd(int fd) {
  path_only::note(fd);
  return Fd(fd);
}

std::atomic<std::uint64_t> names_handed{0};

// Notes the names of a path about to be handed to the kernel to resolve.
void resolving(std::string_view path) {
  std::uint64_t names = 0;
  bool in_name = false;
  for (const char c : path) {
    if (c == '/') {
      in_name = false;
    } else if (!in_name) {
      in_name = true;
      ++names;
    }
  }
  names_handed.fetch_add(names, std::memory_order_relaxed);
}

struct RootEntry {
  std::string path;
  std::shared_ptr<const Fd> fd;
};

std::mutex roots_mutex;
std::vector<RootEntry> roots;

// "/a//b/" -> "/a/b"; the root table compares paths in this form.
std::string normalised(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Folders beneath a root, kept once opened: a walk visits a folder's items together, so each
// item is then resolved from its folder, at a cost that does not grow with its depth, rather
// than from the root. A kept folder is used again only while it stands where it stood when it
// was opened beneath its root: moved (even out of the root) or removed, it is dropped and the
// folder at that path is opened anew.
//
// Asking the kernel where a folder stands costs as much as its depth, so the question is not
// asked at each use. Instead every folder between the root and a kept folder, and the kept
// folder itself, is watched (inotify) for being moved or deleted: the kernel queues the event
// before the rename or removal returns, so once the queue is found empty, nothing watched has
// moved. A folder watched is first shown to be where it was opened: its entry in the folder
// above, itself watched and checked, names it. Any event drops every kept folder and watch.
// A folder removed while kept is told by its link count (its deletion event waits for the last
// descriptor to close).
//
// Lookups share the lock: they only ask whether the watch queue holds an event (poll, which
// reads nothing) and mark the folder they take as used. Whatever changes the kept folders or
// the watches (keeping one, reading the queue and dropping them all, dropping one found
// removed) takes it alone. The least recently used folder is the one dropped for a new one.
struct KeptFolder {
  KeptFolder(std::shared_ptr<const Fd> root_fd, std::string path, std::shared_ptr<const Fd> folder,
             std::uint64_t stamp)
      : root(std::move(root_fd)), relative(std::move(path)), fd(std::move(folder)), used(stamp) {}
  std::shared_ptr<const Fd> root;
  std::string relative;
  std::shared_ptr<const Fd> fd;
  // When a lookup last took it, on `use_clock`.
  std::atomic<std::uint64_t> used;
};

constexpr std::size_t kKeptFolders = 64;
// Watches beyond these are all dropped and the walk starts its watches anew. They count
// against the same per-user inotify budget as the local watch's own (8,192 on a small
// machine), so they stay few: enough for a chain of folders as deep as a path can go.
constexpr std::size_t kMaxWatched = 2560;

std::shared_mutex kept_mutex;
std::list<KeptFolder> kept;
std::atomic<std::uint64_t> use_clock{0};
// The inotify instance watching the folders, -1 until one is watched.
int watcher = -1;
// The folders watched beneath each root, by path relative to it, with the identity watched;
// each folder above one of them is in it too.
std::unordered_map<const Fd*, std::unordered_map<std::string, Identity>> watched;
std::size_t watched_count = 0;

void drop_all_kept_locked() {
  kept.clear();
  watched.clear();
  watched_count = 0;
  if (watcher >= 0) ::close(watcher);
  watcher = -1;
}

// Whether something watched was moved or deleted since the queue was last read (all kept
// folders are then dropped). An unreadable queue counts as such.
bool moved_since_locked() {
  if (watcher < 0) return false;
  alignas(inotify_event) char buffer[4096];
  const ssize_t n = ::read(watcher, buffer, sizeof buffer);
  if (n < 0 && errno == EAGAIN) return false;
  drop_all_kept_locked();
  return true;
}

// Whether the watch queue may hold an event, asked without reading it, so that lookups can ask
// at once under the shared lock. A queue that cannot be asked counts as holding one.
bool events_queued_shared() {
  if (watcher < 0) return false;
  pollfd queue{watcher, POLLIN, 0};
  return ::poll(&queue, 1, 0) != 0;
}

void forget_kept(const Fd* /*root*/) {
  const std::unique_lock lock(kept_mutex);
  drop_all_kept_locked();
}

std::shared_ptr<const Fd> kept_folder(const std::shared_ptr<const Fd>& root,
                                      std::string_view relative, struct stat* seen = nullptr) {
  std::shared_ptr<const Fd> fd;
  {
    const std::shared_lock lock(kept_mutex);
    if (!events_queued_shared()) {
      const auto found = std::find_if(kept.begin(), kept.end(), [&](const KeptFolder& entry) {
        return entry.root == root && entry.relative == relative;
      });
      if (found == kept.end()) return nullptr;
      found->used.store(use_clock.fetch_add(1, std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
      fd = found->fd;
    }
  }
  if (!fd) {
    // Something watched moved (or the queue cannot be read): every kept folder goes.
    const std::unique_lock lock(kept_mutex);
    (void)moved_since_locked();
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_nlink == 0) {
    const std::unique_lock lock(kept_mutex);
    kept.remove_if([&](const KeptFolder& entry) { return entry.fd == fd; });
    return nullptr;
  }
  if (seen != nullptr) *seen = st;
  return fd;
}

// Watches the folder `fd`, named `name` in the folder `above` (itself watched, or the root),
// once its entry there is shown to name it. False when it cannot be.
bool watch_locked(int above, std::string_view name, int fd, const Identity& identity) {
  if (watcher < 0) watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher < 0) return false;
  if (watched_count >= kMaxWatched) {
    drop_all_kept_locked();
    return false;
  }
  constexpr std::uint32_t kMoved = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(watcher, fd_path(fd).c_str(), kMoved) < 0) return false;
  struct stat st {};
  const std::string entry(name);
  return ::fstatat(above, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         identity_of(st) == identity;
}

// Keeps the folder `fd` opened at `relative` beneath `root`, once it and every folder above it
// are watched (see above): from the kept folder above it, or else from the root, each folder
// on the way is opened a name at a time, watched unless it is already, and the last must be
// `fd`'s folder. Not kept when that cannot be done.
// `st`: the fstat of `fd` its opener just made.
void keep_folder(const std::shared_ptr<const Fd>& root, std::string_view relative,
                 std::shared_ptr<const Fd> fd, const struct stat& st) {
  const auto top = stat_of(root->get());
  if (!top) return;
  const std::unique_lock lock(kept_mutex);
  if (moved_since_locked()) return;
  auto& beneath_root = watched[root.get()];
  std::shared_ptr<const Fd> start = root;
  std::string prefix;
  if (const auto slash = relative.rfind('/'); slash != std::string_view::npos) {
    const std::string above(relative.substr(0, slash));
    const auto found = std::find_if(kept.begin(), kept.end(), [&](const KeptFolder& entry) {
      return entry.root == root && entry.relative == above;
    });
    if (const auto known = beneath_root.find(above); known != beneath_root.end()) {
      if (found != kept.end()) {
        start = found->fd;
      } else {
        // Watched, so still where it was found: opened again from the root in one call.
        auto opened = open_beneath(root->get(), above, O_PATH | O_DIRECTORY);
        if (!opened) return;
        const auto opened_st = stat_of(opened->get());
        if (!opened_st || identity_of(*opened_st) != known->second) return;
        start = std::make_shared<const Fd>(std::move(*opened));
      }
      prefix = above;
    }
  }
  Fd held;
  int current = start->get();
  std::optional<Identity> last;
  for (const auto name : names_of(relative.substr(prefix.empty() ? 0 : prefix.size() + 1))) {
    const std::string entry(name);
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(entry);
    resolving(entry);
    Fd next(::openat(current, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return;
    const auto next_st = stat_of(next.get());
    if (!next_st || !S_ISDIR(next_st->st_mode) || crosses_mount(next.get(), *next_st, top->st_dev))
      return;
    const Identity identity = identity_of(*next_st);
    if (const auto known = beneath_root.find(prefix); known != beneath_root.end()) {
      if (known->second != identity) return drop_all_kept_locked();
    } else {
      if (!watch_locked(current, entry, next.get(), identity)) return;
      beneath_root.emplace(prefix, identity);
      ++watched_count;
    }
    held = std::move(next);
    current = held.get();
    last = identity;
  }
  // Moved before its watch was in place: the walk found another folder, or the event is queued.
  if (last != identity_of(st) || moved_since_locked()) return;
  kept.remove_if([&](const KeptFolder& entry) {
    return entry.root == root && entry.relative == relative;
  });
  kept.emplace_front(root, std::string(relative), std::move(fd),
                     use_clock.fetch_add(1, std::memory_order_relaxed) + 1);
  if (kept.size() > kKeptFolders) {
    kept.erase(std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.used.load(std::memory_order_relaxed) < b.used.load(std::memory_order_relaxed);
    }));
  }
}

// Whether a relative path is plain names: no "." or "..", no empty name, so that it names one
// folder as a key.
bool plain(std::string_view relative) {
  if (relative.empty()) return false;
  for (;;) {
    const auto slash = relative.find('/');
    const auto name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

// The folder `relative` (plain names) beneath `root`, O_PATH | O_DIRECTORY: kept, or opened
// from the kept folder just above it, or from the root. Its fstat in `seen` when asked.
tl::expected<std::shared_ptr<const Fd>, int> folder_beneath(const std::shared_ptr<const Fd>& root,
                                                            std::string_view relative,
                                                            struct stat* seen = nullptr) {
  if (relative.empty()) {
    if (seen != nullptr && ::fstat(root->get(), seen) != 0) return tl::unexpected(EIO);
    return root;
  }
  if (auto fd = kept_folder(root, relative, seen)) return fd;
  std::shared_ptr<const Fd> base = root;
  std::string_view rest = relative;
  if (const auto slash = relative.rfind('/'); slash != std::string_view::npos) {
    if (auto above = kept_folder(root, relative.substr(0, slash))) {
      base = std::move(above);
      rest = relative.substr(slash + 1);
    }
  }
  // Not O_DIRECTORY: a link in its place is told apart (ELOOP, as a link on the way gives).
  auto opened = open_beneath(base->get(), rest, O_PATH);
  if (!opened) return tl::unexpected(opened.error());
  const auto st = stat_of(opened->get());
  if (!st) return tl::unexpected(st.error());
  if (S_ISLNK(st->st_mode)) return tl::unexpected(ELOOP);
  if (!S_ISDIR(st->st_mode)) return tl::unexpected(ENOTDIR);
  if (seen != nullptr) *seen = *st;
  auto fd = std::make_shared<const Fd>(std::move(*opened));
  keep_folder(root, relative, fd, *st);
  return fd;
}

// An item path beneath an attached root as its folder, opened beneath the root, and its name.
struct Near {
  std::shared_ptr<const Fd> folder;
  std::string name;
};

// nullopt where no attached root holds the path, for a root itself, for a path that is not plain
// names beneath it, or where the folder cannot be opened beneath it (the error in `error`).
std::optional<Near> near(std::string_view path, int* error = nullptr) {
  const auto located = locate(path);
  if (!located || !located->root->valid() || !plain(located->relative)) return std::nullopt;
  const std::string_view relative = located->relative;
  const auto slash = relative.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  auto fd = folder_beneath(located->root, folder);
  if (!fd) {
    if (error != nullptr) *error = fd.error();
    return std::nullopt;
  }
  return Near{std::move(*fd),
              std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1))};
}

// Where near() gives nothing, why a path that lies beneath an attached root is still not to be
// handed to the kernel as it is: the error its folder gave, EBADF beneath a refused root, EXDEV
// for a path that is not plain names beneath it. 0 where no attached root holds it, or for a
// root itself, which the calls then take as it is.
int not_near(std::string_view path, int error) {
  if (error != 0) return error;
  const auto located = locate(path);
  if (!located || located->relative.empty()) return 0;
  return located->root->valid() ? EXDEV : EBADF;
}

// A link nobody but root could have put where it is, or changed: it and the folder holding it
// are root's, and root alone may write that folder.
bool trusted_link(int folder, const struct stat& link) {
  if (link.st_uid != 0) return false;
  const auto st = stat_of(folder);
  return st && st->st_uid == 0 && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

tl::expected<std::string, int> link_text(int fd) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
  if (n < 0) return tl::unexpected(last_errno_or(EIO));
  if (static_cast<std::size_t>(n) >= text.size()) return tl::unexpected(ENAMETOOLONG);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The walk of open_unrooted_by_walk from the folder `start` through the names of `rest`.
tl::expected<Fd, int> walk_unrooted(Fd start, std::string_view rest, int flags, mode_t mode,
                                    bool follow_last) {
  std::deque<std::string> names;
  const auto push_front = [&names](std::string_view text) {
    const auto parts = names_of(text);
    names.insert(names.begin(), parts.begin(), parts.end());
  };
  push_front(rest);
  Fd current = std::move(start);
  int links = 0;
  for (;;) {
    if (names.empty()) {
      Fd self(::openat(current.get(), ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC));
      if (!self.valid()) return tl::unexpected(last_errno_or(EIO));
      return self;
    }
    const std::string name = std::move(names.front());
    names.pop_front();
    if (names.empty()) {
      Fd out(::openat(current.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      const int error = out.valid() ? 0 : last_errno_or(EIO);
      if (!follow_last) {
        if (error != 0) return tl::unexpected(error);
        return out;
      }
      if (out.valid()) {
        const auto st = stat_of(out.get());
        if (!st) return tl::unexpected(st.error());
        if (!S_ISLNK(st->st_mode)) return out;
      } else if (error != ELOOP && error != ENOTDIR) {
        return tl::unexpected(error);
      }
      // The last name may be a link to follow: looked at as a name on the way is.
    }
    Fd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return tl::unexpected(last_errno_or(EIO));
    const auto st = stat_of(next.get());
    if (!st) return tl::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) {
      if (!trusted_link(current.get(), *st) || ++links > kMaxLinks) return tl::unexpected(ELOOP);
      const auto text = link_text(next.get());
      if (!text) return tl::unexpected(text.error());
      if (text->starts_with('/')) {
        current = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid()) return tl::unexpected(last_errno_or(EIO));
      }
      push_front(*text);
      continue;
    }
    if (!S_ISDIR(st->st_mode)) return tl::unexpected(ENOTDIR);
    current = std::move(next);
  }
}

}  // namespace

Fd::~Fd() {
  if (fd_ < 0) return;
  path_only::forget(fd_);
  ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      path_only::forget(fd_);
      ::close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

std::string to_posix_path(std::string_view path) {
  std::string out;
  if (path.starts_with("\\\\?\\UNC\\")) {
    out = "//";
    path.remove_prefix(8);
  } else if (path.starts_with("\\\\?\\") || path.starts_with("//?/")) {
    path.remove_prefix(4);
  }
  out.append(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool holds_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

std::string fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int descriptor_in(std::string_view path) {
  constexpr std::string_view kPrefix = "/proc/self/fd/";
  if (!path.starts_with(kPrefix)) return -1;
  int fd = -1;
  const char* first = path.data() + kPrefix.size();
  const char* last = path.data() + path.size();
  const auto [end, ec] = std::from_chars(first, last, fd);
  return ec == std::errc{} && end == last && first != last ? fd : -1;
}

int stat_at(const std::string& path, bool follow, struct stat& st) {
  if (follow) {
    if (const int fd = descriptor_in(path); fd >= 0) return ::fstat(fd, &st) == 0 ? 0 : errno;
  }
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  int error = 0;
  if (const auto at = near(path, &error)) {
    resolving(at->name);
    return ::fstatat(at->folder->get(), at->name.c_str(), &st, flags) == 0 ? 0 : errno;
  }
  if (const int refused = not_near(path, error); refused != 0) return refused;
  resolving(path);
  return ::fstatat(AT_FDCWD, path.c_str(), &st, flags) == 0 ? 0 : errno;
}

std::int64_t birth_at(const std::string& path, bool follow) {
  struct statx stx {};
  const int fd = follow ? descriptor_in(path) : -1;
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  int rc = 0;
  int error = 0;
  if (fd >= 0) {
    rc = ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx);
  } else if (const auto at = near(path, &error)) {
    resolving(at->name);
    rc = ::statx(at->folder->get(), at->name.c_str(), flags, STATX_BTIME, &stx);
  } else if (not_near(path, error) != 0) {
    return 0;
  } else {
    resolving(path);
    rc = ::statx(AT_FDCWD, path.c_str(), flags, STATX_BTIME, &stx);
  }
  if (rc != 0 || (stx.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec;
}

int stat_with_birth(int dir, const char* path, int flags, struct stat& st, std::int64_t& birth) {
  struct statx stx {};
  if (::statx(dir, path, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return errno;
  st = {};
  st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  st.st_ino = static_cast<ino_t>(stx.stx_ino);
  st.st_mode = stx.stx_mode;
  st.st_nlink = stx.stx_nlink;
  st.st_uid = stx.stx_uid;
  st.st_gid = stx.stx_gid;
  st.st_size = static_cast<off_t>(stx.stx_size);
  st.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
  st.st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
  st.st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  st.st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
  birth = (stx.stx_mask & STATX_BTIME) != 0
              ? static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec
              : 0;
  return 0;
}

int stat_with_birth_at(const std::string& path, bool follow, struct stat& st, std::int64_t& birth) {
  if (follow) {
    if (const int fd = descriptor_in(path); fd >= 0)
      return stat_with_birth(fd, "", AT_EMPTY_PATH, st, birth);
  }
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  int error = 0;
  if (const auto at = near(path, &error)) {
    resolving(at->name);
    return stat_with_birth(at->folder->get(), at->name.c_str(), flags, st, birth);
  }
  if (const int refused = not_near(path, error); refused != 0) return refused;
  return stat_with_birth(AT_FDCWD, path.c_str(), flags, st, birth);
}

ShortPath short_path(const std::string& path) {
  int error = 0;
  if (auto at = near(path, &error)) {
    ShortPath out{std::move(at->folder), {}};
    out.path = fd_path(out.folder->get()) + "/" + at->name;
    resolving(out.path);
    return out;
  }
  // Beneath an attached root the path as it is would be walked by the kernel through whatever
  // now stands on the way: it leads nowhere instead.
  if (not_near(path, error) != 0) return {nullptr, std::string()};
  resolving(path);
  return {nullptr, path};
}

tl::expected<Fd, int> open_at(const std::string& path, int flags, mode_t mode) {
  int error = 0;
  if (const auto at = near(path, &error))
    return open_beneath(at->folder->get(), at->name, flags, mode);
  if (error != 0) return tl::unexpected(error);
  if (const auto located = locate(path))
    return open_beneath(located->root->get(), located->relative, flags, mode);
  return open_unrooted(path, flags, mode);
}

ssize_t get_xattr_at(const std::string& path, const char* name, void* value, std::size_t size) {
  return ::lgetxattr(short_path(path).path.c_str(), name, value, size);
}

ssize_t list_xattrs_at(const std::string& path, char* names, std::size_t size) {
  return ::llistxattr(short_path(path).path.c_str(), names, size);
}

int make_folders(const std::string& path, mode_t mode) {
  const std::string key = normalised(path);
  if (key.empty()) return ENOENT;
  for (std::size_t end = key.find('/', key.front() == '/' ? 1 : 0);; end = key.find('/', end + 1)) {
    const std::string folder = key.substr(0, end);
    auto opened = open_unrooted(folder, O_PATH | O_DIRECTORY);
    if (!opened && opened.error() == ENOENT) {
      auto parent = open_path_parent(folder);
      if (!parent) return parent.error();
      if (const int err = make_folder(parent->folder.get(), parent->name, mode);
          err != 0 && err != EEXIST)
        return err;
      // Made here, or by someone else meanwhile: looked at as any folder on the way.
      opened = open_unrooted(folder, O_PATH | O_DIRECTORY);
    }
    if (!opened) return opened.error();
    if (end == std::string::npos) return 0;
  }
}

std::uint64_t names_resolved() {
  return names_handed.load(std::memory_order_relaxed);
}

tl::expected<Fd, int> open_root(const std::string& path, const std::optional<Identity>& expected) {
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // O_PATH | O_NOFOLLOW yields a link itself, which O_DIRECTORY then refuses.
    const int error = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return tl::unexpected(ELOOP);
    return tl::unexpected(error);
  }
  const auto st = stat_of(fd.get());
  if (!st) return tl::unexpected(st.error());
  if (S_ISLNK(st->st_mode)) return tl::unexpected(ELOOP);
  if (!S_ISDIR(st->st_mode)) return tl::unexpected(ENOTDIR);
  if (expected && identity_of(*st) != *expected) return tl::unexpected(ESTALE);
  return fd;
}

tl::expected<Fd, int> open_beneath_by_walk(int dir, std::string_view relative, int flags,
                                           mode_t mode) {
  const auto names = names_of(relative);
  const auto top = stat_of(dir);
  if (!top) return tl::unexpected(top.error());
  if (!relative.empty() && relative.front() == '/') return tl::unexpected(EXDEV);
  for (const auto name : names)
    if (name == "..") return tl::unexpected(EXDEV);
  if (names.empty()) {
    Fd self(::openat(dir, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC));
    if (!self.valid()) return tl::unexpected(last_errno_or(EIO));
    return self;
  }
  Fd held;
  int current = dir;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    Fd next(::openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return tl::unexpected(last_errno_or(EIO));
    const auto st = stat_of(next.get());
    if (!st) return tl::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) return tl::unexpected(ELOOP);
    if (!S_ISDIR(st->st_mode)) return tl::unexpected(ENOTDIR);
    if (crosses_mount(next.get(), *st, top->st_dev)) return tl::unexpected(EXDEV);
    held = std::move(next);
    current = held.get();
  }
  const std::string last(names.back());
  const int opened = ::openat(current, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  Fd out = (flags & O_PATH) != 0 && opened >= 0 ? path_only_fd(opened) : Fd(opened);
  if (!out.valid()) return tl::unexpected(last_errno_or(EIO));
  const auto st = stat_of(out.get());
  if (!st) return tl::unexpected(st.error());
  if (S_ISLNK(st->st_mode) && (flags & O_PATH) == 0) return tl::unexpected(ELOOP);
  if (crosses_mount(out.get(), *st, top->st_dev)) return tl::unexpected(EXDEV);
  return out;
}

tl::expected<Fd, int> open_beneath(int dir, std::string_view relative, int flags, mode_t mode) {
  resolving(relative);
  // open(2) drops what O_PATH ignores; openat2 refuses it.
  if ((flags & O_PATH) != 0) flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    const std::string rel = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0)
      return (flags & O_PATH) != 0 ? path_only_fd(static_cast<int>(fd)) : Fd(static_cast<int>(fd));
    // A rename anywhere on the machine while a ".." was resolved: the kernel could not tell
    // whether it stayed beneath, and the walk one name at a time decides instead.
    if (errno == EAGAIN) return open_beneath_by_walk(dir, relative, flags, mode);
    if (errno != ENOSYS) return tl::unexpected(last_errno_or(EIO));
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(dir, relative, flags, mode);
}

tl::expected<Parent, int> open_parent(int dir, std::string_view relative) {
  auto names = names_of(relative);
  if (names.empty() || names.back() == "..") return tl::unexpected(EINVAL);
  std::string folder;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (!folder.empty()) folder.push_back('/');
    folder.append(names[i]);
  }
  auto fd = open_beneath(dir, folder, O_PATH | O_DIRECTORY);
  if (!fd) return tl::unexpected(fd.error() == ENOTDIR ? ENOTDIR : fd.error());
  return Parent{std::move(*fd), std::string(names.back())};
}

tl::expected<Item, int> open_item(int dir, std::string_view relative, int flags,
                                  const std::optional<Identity>& expected) {
  auto fd = open_beneath(dir, relative, item_flags(flags));
  if (!fd) return tl::unexpected(fd.error());
  return checked(std::move(*fd), expected);
}

mode_t safe_mode(const struct stat& st, mode_t wanted) {
  const mode_t kept = S_ISDIR(st.st_mode) ? (st.st_mode & (S_ISGID | S_ISVTX)) : 0;
  return (wanted & 0777) | kept;
}

int set_mode(const Item& item, mode_t wanted) {
  const mode_t mode = safe_mode(item.st, wanted);
  if ((item.st.st_mode & 07777) == mode) return 0;
  if (!path_only::holds(item.fd.get())) {
    if (::fchmod(item.fd.get(), mode) == 0) return 0;
    if (errno != EBADF) return last_errno_or(EIO);
  }
  return ::chmod(fd_path(item.fd.get()).c_str(), mode) == 0 ? 0 : last_errno_or(EIO);
}

int set_times(int fd, const struct timespec times[2]) {
  if (!path_only::holds(fd)) {
    if (::futimens(fd, times) == 0) return 0;
    if (errno != EBADF) return last_errno_or(EIO);
  }
  return ::utimensat(AT_FDCWD, fd_path(fd).c_str(), times, 0) == 0 ? 0 : last_errno_or(EIO);
}

int truncate(int fd, off_t size) {
  if (::ftruncate(fd, size) == 0) return 0;
  if (errno != EBADF && errno != EINVAL) return last_errno_or(EIO);
  return ::truncate(fd_path(fd).c_str(), size) == 0 ? 0 : last_errno_or(EIO);
}

int allocate(int fd, int mode, off_t offset, off_t length) {
  return ::fallocate(fd, mode, offset, length) == 0 ? 0 : last_errno_or(EIO);
}

tl::expected<std::optional<std::string>, int> get_xattr(int fd, const char* name) {
  std::string value(256, '\0');
  // One opened O_PATH refuses the descriptor calls: it goes by its name at once.
  bool by_path = path_only::holds(fd);
  for (int round = 0; round < 8; ++round) {
    const ssize_t n = by_path ? ::getxattr(fd_path(fd).c_str(), name, value.data(), value.size())
                              : ::fgetxattr(fd, name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno == ENODATA) return std::optional<std::string>{};
    if (errno == EBADF && !by_path) {
      by_path = true;
      continue;
    }
    if (errno != ERANGE) return tl::unexpected(last_errno_or(EIO));
    const ssize_t size = by_path ? ::getxattr(fd_path(fd).c_str(), name, nullptr, 0)
                                 : ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return tl::unexpected(errno == ENODATA ? ENODATA : last_errno_or(EIO));
    value.assign(static_cast<std::size_t>(size) + 1, '\0');
  }
  return tl::unexpected(ERANGE);
}

int set_xattr(int fd, const char* name, std::string_view value) {
  if (!path_only::holds(fd)) {
    if (::fsetxattr(fd, name, value.data(), value.size(), 0) == 0) return 0;
    if (errno != EBADF) return last_errno_or(EIO);
  }
  return ::setxattr(fd_path(fd).c_str(), name, value.data(), value.size(), 0) == 0
             ? 0
             : last_errno_or(EIO);
}

int remove_xattr(int fd, const char* name) {
  bool by_path = path_only::holds(fd);
  int rc = -1;
  if (!by_path) {
    rc = ::fremovexattr(fd, name);
    by_path = rc != 0 && errno == EBADF;
  }
  if (by_path) rc = ::removexattr(fd_path(fd).c_str(), name);
  if (rc == 0 || errno == ENODATA) return 0;
  return last_errno_or(EIO);
}

int make_folder(int folder, const std::string& name, mode_t mode) {
  return ::mkdirat(folder, name.c_str(), mode) == 0 ? 0 : last_errno_or(EIO);
}

int remove(int folder, const std::string& name, bool is_folder) {
  return ::unlinkat(folder, name.c_str(), is_folder ? AT_REMOVEDIR : 0) == 0 ? 0
                                                                             : last_errno_or(EIO);
}

int rename(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
           unsigned flags) {
  return ::renameat2(from_folder, from_name.c_str(), to_folder, to_name.c_str(), flags) == 0
             ? 0
             : last_errno_or(EIO);
}

int attach_root(const std::string& path, const std::optional<Identity>& expected) {
  const std::string key = normalised(path);
  auto fd = open_root(key, expected);
  // A root refused stays in the table without a descriptor: nothing is done beneath it (EBADF)
  // rather than through whatever its path now leads to.
  auto shared = std::make_shared<const Fd>(fd ? std::move(*fd) : Fd());
  const int result = fd ? 0 : fd.error();
  const std::lock_guard lock(roots_mutex);
  for (auto& entry : roots) {
    if (entry.path == key) {
      forget_kept(entry.fd.get());
      entry.fd = std::move(shared);
      return result;
    }
  }
  roots.push_back({key, std::move(shared)});
  return result;
}

void detach_root(const std::string& path) {
  const std::string key = normalised(path);
  const std::lock_guard lock(roots_mutex);
  std::erase_if(roots, [&](const RootEntry& entry) {
    if (entry.path != key) return false;
    forget_kept(entry.fd.get());
    return true;
  });
}

std::optional<Located> locate(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string key = normalised(path);
  const std::lock_guard lock(roots_mutex);
  const RootEntry* best = nullptr;
  for (const auto& entry : roots) {
    const bool holds =
        key == entry.path || (key.size() > entry.path.size() && key.starts_with(entry.path) &&
                              (entry.path == "/" || key[entry.path.size()] == '/'));
    if (holds && (best == nullptr || entry.path.size() > best->path.size())) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  std::string relative = key.size() > best->path.size()
                             ? key.substr(best->path.size() + (best->path == "/" ? 0 : 1))
                             : std::string();
  return Located{best->fd, best->path, std::move(relative)};
}

tl::expected<Fd, int> open_unrooted_by_walk(const std::string& path, int flags, mode_t mode,
                                            bool follow_last) {
  if (path.empty()) return tl::unexpected(ENOENT);
  // "/proc/self/fd/N" is the open item itself, whatever its name leads to now.
  const auto fourth = path.find('/', std::string_view("/proc/self/fd/").size());
  const int descriptor = descriptor_in(std::string_view(path).substr(0, fourth));
  if (descriptor >= 0 && fourth == std::string::npos) {
    Fd fd(::open(path.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode));
    if (!fd.valid()) return tl::unexpected(last_errno_or(EIO));
    return fd;
  }
  Fd start(descriptor >= 0
               ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0)
               : ::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!start.valid()) return tl::unexpected(last_errno_or(EIO));
  const std::string_view rest =
      descriptor >= 0 ? std::string_view(path).substr(fourth) : std::string_view(path);
  return walk_unrooted(std::move(start), rest, flags, mode, follow_last);
}

tl::expected<Fd, int> open_unrooted(const std::string& path, int flags, mode_t mode,
                                    bool follow_last) {
  resolving(path);
  if ((flags & O_PATH) != 0) flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!openat2_missing.load(std::memory_order_relaxed) && !path.starts_with("/proc/self/fd/")) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // O_TMPFILE holds O_DIRECTORY's bit: only the whole of it asks for a mode.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // A link on the way: the walk tells whether it is one to follow.
    const int error = last_errno_or(EIO);
    if (error == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    if (error != ENOSYS && error != ELOOP && !(follow_last && error == ENOTDIR))
      return tl::unexpected(error);
  }
  return open_unrooted_by_walk(path, flags, mode, follow_last);
}

tl::expected<Item, int> open_path(const std::string& path, int flags,
                                  const std::optional<Identity>& expected) {
  int error = 0;
  if (const auto at = near(path, &error))
    return open_item(at->folder->get(), at->name, flags, expected);
  if (error != 0) return tl::unexpected(error);
  if (const auto located = locate(path); located)
    return open_item(located->root->get(), located->relative, flags, expected);
  auto fd = open_unrooted(path, item_flags(flags));
  if (!fd) return tl::unexpected(fd.error());
  return checked(std::move(*fd), expected);
}

tl::expected<Folder, int> open_folder(const std::string& path) {
  if (const auto located = locate(path); located && located->root->valid() &&
                                         (located->relative.empty() || plain(located->relative))) {
    Folder folder;
    auto fd = folder_beneath(located->root, located->relative, &folder.st);
    if (fd) {
      folder.fd = std::move(*fd);
      folder.root = located->root;
      return folder;
    }
    // A file on the way and a file in its place give the same ENOTDIR there: told apart below.
    if (fd.error() != ENOTDIR) return tl::unexpected(fd.error());
  }
  auto item = open_path(path, O_PATH);
  if (!item) return tl::unexpected(item.error());
  if (!item->folder()) return tl::unexpected(ENOTDIR);
  return Folder{std::make_shared<const Fd>(std::move(item->fd)), item->st, nullptr};
}

tl::expected<Parent, int> open_path_parent(const std::string& path) {
  int error = 0;
  if (const auto at = near(path, &error)) {
    Fd folder(::fcntl(at->folder->get(), F_DUPFD_CLOEXEC, 0));
    if (!folder.valid()) return tl::unexpected(last_errno_or(EIO));
    path_only::note(folder.get());
    return Parent{std::move(folder), at->name};
  }
  if (error != 0) return tl::unexpected(error);
  if (const auto located = locate(path); located && !located->relative.empty())
    return open_parent(located->root->get(), located->relative);
  const std::string key = normalised(path);
  const auto slash = key.rfind('/');
  if (slash == std::string::npos) {
    if (key.empty() || key == "." || key == "..") return tl::unexpected(EINVAL);
    Fd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here.valid()) return tl::unexpected(last_errno_or(EIO));
    return Parent{std::move(here), key};
  }
  const std::string name = key.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return tl::unexpected(EINVAL);
  const std::string folder = slash == 0 ? std::string("/") : key.substr(0, slash);
  auto fd = open_unrooted(folder, O_PATH | O_DIRECTORY, 0, true);
  if (!fd) return tl::unexpected(fd.error());
  return Parent{std::move(*fd), name};
}

}  // namespace yavorn::host::beneath
