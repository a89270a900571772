// The folders kept open beneath a root, and the watches that tell when one has moved.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "host/beneath/beneath.h"
#include "host/beneath/beneath_shared.h"

namespace yavorn::host::beneath {

using namespace detail;

namespace {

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

}  // namespace

namespace detail {

void forget_kept(const Fd* /*root*/) {
  const std::unique_lock lock(kept_mutex);
  drop_all_kept_locked();
}

}  // namespace detail

namespace {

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
  kept.remove_if(
      [&](const KeptFolder& entry) { return entry.root == root && entry.relative == relative; });
  kept.emplace_front(root, std::string(relative), std::move(fd),
                     use_clock.fetch_add(1, std::memory_order_relaxed) + 1);
  if (kept.size() > kKeptFolders) {
    kept.erase(std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.used.load(std::memory_order_relaxed) < b.used.load(std::memory_order_relaxed);
    }));
  }
}

}  // namespace

namespace detail {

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
                                                            struct stat* seen) {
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

}  // namespace detail

}  // namespace yavorn::host::beneath
