#include "host/watch/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "host/beneath/beneath.h"
#include "host/common/busy_mutex.h"
#include "host/beneath/by_folder.h"
#include "host/watch/watch_shared.h"
#include "log/log.h"

namespace yavorn::host {

namespace own_creations {

namespace {

// Kept small: every creation of a first projection passes through here.
constexpr std::size_t kKept = 4096;

struct Expected {
  // Taken by every creation of a run and by the watcher for each event it reads of one.
  BusyMutex mutex;
  // Path -> the number of its expectation, and what was made there when known; the order of
  // the numbers evicts the oldest.
  struct Expectation {
    std::uint64_t number = 0;
    std::optional<Made> made;
  };
  std::unordered_map<std::string, Expectation> paths;
  std::deque<std::pair<std::uint64_t, std::string>> order;
  std::uint64_t next = 1;
  // Folder -> files being built there without a name, counted until the expectation of the
  // name each one gets is used up or dropped (its events all come before that name's).
  std::unordered_map<std::string, int> building;
  // The expectations that end such a count.
  std::unordered_set<std::string> ending_nameless;
  // Folders being built under a hidden path, and the expectation of the name that ends each.
  std::unordered_set<std::string> hidden;
  std::unordered_map<std::string, std::string> ending_hidden;
};

Expected& expected() {
  static Expected table;
  return table;
}

std::string folder_of_path(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void count_down(Expected& t, const std::string& folder) {
  const auto it = t.building.find(folder);
  if (it != t.building.end() && --it->second <= 0) t.building.erase(it);
}

// An expectation gone (used, withdrawn, evicted, forgotten): a count it ended goes down.
// Called with the mutex held.
void release(Expected& t, const std::string& path) {
  if (!t.ending_nameless.empty() && t.ending_nameless.erase(path) != 0) {
    count_down(t, folder_of_path(path));
  }
  if (t.ending_hidden.empty()) return;
  if (const auto it = t.ending_hidden.find(path); it != t.ending_hidden.end()) {
    t.hidden.erase(it->second);
    t.ending_hidden.erase(it);
  }
}

// The watchers' readers, told when what a run of creations queued is to be read.
struct Readers {
  std::mutex mutex;
  std::vector<int> wake_fds;
  std::atomic<int> runs{0};
  // Creations since the readers were last woken; counted without the mutex (every creation
  // counts), which a wake-up takes.
  std::atomic<std::uint64_t> since_read{0};
  // Bumped as an outermost run begins, under the mutex.
  std::atomic<std::uint64_t> run_number{0};
};

Readers& readers() {
  static Readers table;
  return table;
}

// Within a run, the reader reads at least this often, in creations: what another program did
// meanwhile is reported without waiting for the run's end, and the kernel's queue stays far
// below its limit.
constexpr std::uint64_t kReadEvery = 128;

void wake_readers(Readers& r) {
  const std::uint64_t one = 1;
  for (const int fd : r.wake_fds) {
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  }
}

// One more creation of a run.
void count_creation() {
  Readers& r = readers();
  if (r.runs.load(std::memory_order_relaxed) == 0) return;
  if (r.since_read.fetch_add(1, std::memory_order_relaxed) + 1 < kReadEvery) return;
  std::lock_guard lock(r.mutex);
  // Another creation may have woken them meanwhile.
  if (r.since_read.load(std::memory_order_relaxed) < kReadEvery) return;
  r.since_read.store(0, std::memory_order_relaxed);
  wake_readers(r);
}

// Drops the order entries whose expectation is gone, from the front. Called with the mutex held.
void trim(Expected& t) {
  while (!t.order.empty()) {
    const auto it = t.paths.find(t.order.front().second);
    if (it != t.paths.end() && it->second.number == t.order.front().first) break;
    t.order.pop_front();
  }
}

}  // namespace

void expect(const std::string& path, bool ends_nameless, const std::string& ends_hidden,
            const std::optional<Made>& made) {
  count_creation();
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  const std::uint64_t number = t.next++;
  release(t, path);
  t.paths[path] = Expected::Expectation{number, made};
  t.order.emplace_back(number, path);
  if (ends_nameless) t.ending_nameless.insert(path);
  if (!ends_hidden.empty()) t.ending_hidden[path] = ends_hidden;
  while (t.paths.size() > kKept) {
    trim(t);
    release(t, t.order.front().second);
    t.paths.erase(t.order.front().second);
    t.order.pop_front();
  }
  // The queue also holds used-up expectations; it is kept within twice the table.
  if (t.order.size() > 2 * kKept) {
    std::deque<std::pair<std::uint64_t, std::string>> live;
    for (auto& item : t.order) {
      const auto it = t.paths.find(item.second);
      if (it != t.paths.end() && it->second.number == item.first) {
        live.push_back(std::move(item));
      }
    }
    t.order = std::move(live);
  }
}

void withdraw(const std::string& path) {
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  release(t, path);
  t.paths.erase(path);
  trim(t);
}

bool take(const std::string& path) {
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  if (t.paths.empty() || t.paths.erase(path) == 0) return false;
  release(t, path);
  trim(t);
  return true;
}

bool take_found(const std::string& path, const std::optional<Made>& found) {
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  const auto it = t.paths.find(path);
  if (it == t.paths.end()) return false;
  const std::optional<Made> made = it->second.made;
  t.paths.erase(it);
  release(t, path);
  trim(t);
  return !made || found == made;
}

bool take_created(const std::string& path, const std::function<std::optional<Made>()>& look) {
  {
    Expected& t = expected();
    std::lock_guard lock(t.mutex);
    if (t.paths.empty()) return false;
    const auto it = t.paths.find(path);
    if (it == t.paths.end()) return false;
    if (!it->second.made) {
      t.paths.erase(it);
      release(t, path);
      trim(t);
      return true;
    }
  }
  // Looked at without the lock: the creations go on meanwhile.
  return take_found(path, look());
}

void build_nameless(const std::string& folder) {
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  ++t.building[folder];
}

void abandon_nameless(const std::string& folder) {
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  count_down(t, folder);
}

void build_hidden(const std::string& path) {
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  t.hidden.insert(path);
}

void abandon_hidden(const std::string& path) {
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  t.hidden.erase(path);
}

bool nameless_in(const std::string& folder, std::string_view name) {
  // The kernel calls a file without a name "#" and its inode number.
  const bool stand_in = name.size() >= 2 && name.front() == '#' &&
                        name.find_first_not_of("0123456789", 1) == std::string_view::npos;
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  if (stand_in) return t.building.contains(folder);
  if (t.hidden.empty()) return false;
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).append(1, '/').append(name);
  return t.hidden.contains(path);
}

void begin_run() {
  Readers& r = readers();
  std::lock_guard lock(r.mutex);
  if (r.runs.fetch_add(1) == 0) r.run_number.fetch_add(1);
}

void end_run() {
  Readers& r = readers();
  std::lock_guard lock(r.mutex);
  if (r.runs.load(std::memory_order_relaxed) == 0) return;
  if (r.runs.fetch_sub(1) != 1) return;
  r.since_read.store(0, std::memory_order_relaxed);
  wake_readers(r);
}

bool run_open() {
  return readers().runs.load() > 0;
}

std::optional<std::uint64_t> current_run() {
  Readers& r = readers();
  std::lock_guard lock(r.mutex);
  if (r.runs.load() == 0) return std::nullopt;
  return r.run_number.load();
}

namespace {

// A watcher's reader, woken through `wake_fd` when a run's events are to be read.
void listen(int wake_fd) {
  Readers& r = readers();
  std::lock_guard lock(r.mutex);
  r.wake_fds.push_back(wake_fd);
}

void unlisten(int wake_fd) {
  Readers& r = readers();
  std::lock_guard lock(r.mutex);
  std::erase(r.wake_fds, wake_fd);
}

}  // namespace

void forget(const std::string& path) {
  Expected& t = expected();
  std::lock_guard lock(t.mutex);
  if (t.paths.empty() && t.hidden.empty()) return;
  if (path.empty()) {
    for (const auto& item : t.paths) release(t, item.first);
    t.paths.clear();
    t.order.clear();
    t.hidden.clear();
    return;
  }
  std::erase_if(t.hidden, [&](const std::string& p) {
    return p == path || (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/');
  });
  std::erase_if(t.paths, [&](const auto& item) {
    const std::string& p = item.first;
    const bool below =
        p == path || (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '/');
    if (below) release(t, p);
    return below;
  });
  trim(t);
}

}  // namespace own_creations

namespace {

constexpr char kTarget[] = "yavorn_sync::host::watch";

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

}  // namespace

namespace watch_detail {

void run_handler(const std::shared_ptr<HandlerQueue>& queue) {
  for (;;) {
    std::optional<WatchNotice> notice;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopped || !queue->notices.empty(); });
      if (queue->stopped) return;
      notice.emplace(queue->pop());
    }
    try {
      queue->handler(*notice);
    } catch (const std::exception& e) {
      log::error(kTarget, "the watch handler failed", {log::text("error", e.what())});
    } catch (...) {
      log::error(kTarget, "the watch handler failed", {log::text("error", "unknown exception")});
    }
  }
}

// The entries of the folder at `path` (as short_path gives it), links not followed. False with
// `err` set when it cannot be listed. Read straight from the descriptor: a directory stream
// would first stat it and look at its flags, two or three calls more per folder.
bool list_folder_at(const std::string& path, std::vector<Entry>& out, int& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    // A failure part way ends the listing with what was read, as a directory stream's does.
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), is_dir});
    }
  }
  ::close(fd);
  return true;
}

// The same by the folder's full path: through the folder holding it, kept while the walk stays
// there, so the cost of a folder does not grow with its depth.
bool list_folder(const std::string& folder, std::vector<Entry>& out, int& err) {
  return list_folder_at(beneath::short_path(folder).path, out, err);
}

std::string errno_text(int err) {
  // strerrordesc_np, unlike strerror, is safe from any thread.
  const char* text = ::strerrordesc_np(err);
  return text != nullptr ? std::string(text) : fmt::format("Unknown error {}", err);
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path[folder.size()] == '/' || folder.back() == '/');
}

InotifyWatcher::InotifyWatcher(int inotify_fd, int wake_fd, WatchHandler handler,
                               WatchSettings settings)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      settings_(settings),
      queue_(std::make_shared<HandlerQueue>()) {
  queue_->handler = std::move(handler);
}

InotifyWatcher::~InotifyWatcher() {
  shutdown(true);
  own_creations::unlisten(wake_fd_);
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

void InotifyWatcher::start() {
  own_creations::listen(wake_fd_);
  reader_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "yavorn-watch");
    read_loop();
  });
  handler_ = std::thread([queue = queue_] {
    ::pthread_setname_np(::pthread_self(), "yavorn-watch-h");
    run_handler(queue);
  });
  handler_id_ = handler_.get_id();
}

tl::expected<void, IoError> InotifyWatcher::watch(const std::filesystem::path& folder) {
  auto command = std::make_unique<Command>();
  command->kind = Command::Kind::Watch;
  command->folder = folder.string();
  while (command->folder.size() > 1 && command->folder.back() == '/') {
    command->folder.pop_back();
  }
  auto result = command->done.get_future();
  if (!post(std::move(command))) return tl::unexpected(IoError::other("the watcher is stopped"));
  try {
    return result.get();
  } catch (const std::exception& e) {
    return tl::unexpected(IoError::other(e.what()));
  }
}

void InotifyWatcher::stop() {
  shutdown(false);
}

void InotifyWatcher::simulate_overflow(const std::function<void()>& meanwhile) {
  auto command = std::make_unique<Command>();
  command->kind = Command::Kind::Overflow;
  command->meanwhile = meanwhile;
  auto result = command->done.get_future();
  if (post(std::move(command))) result.get();
}

std::uint64_t InotifyWatcher::reads() const {
  return reads_.load(std::memory_order_relaxed);
}

bool InotifyWatcher::post(std::unique_ptr<Command> command) {
  {
    std::lock_guard lock(control_mutex_);
    if (reader_done_ || stopping_) return false;
    commands_.push_back(std::move(command));
  }
  wake_reader();
  return true;
}

void InotifyWatcher::wake_reader() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

void InotifyWatcher::shutdown(bool destroying) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopped = true;
  }
  queue_->wake.notify_all();
  {
    std::lock_guard lock(control_mutex_);
    stopping_ = true;
  }
  wake_reader();
  if (std::this_thread::get_id() == handler_id_) {
    // The handler stops its own watcher: it cannot join the thread it runs on. The thread
    // ends once the handler returns; the reader is joined by whoever destroys the watcher.
    if (!destroying) return;
    std::lock_guard lock(stop_mutex_);
    if (reader_.joinable()) reader_.join();
    if (handler_.joinable()) handler_.detach();
    return;
  }
  std::lock_guard lock(stop_mutex_);
  if (reader_.joinable()) reader_.join();
  if (handler_.joinable()) handler_.join();
}

tl::expected<int, int> InotifyWatcher::add_watch(const std::string& folder) {
  return add_watch(folder, beneath::short_path(folder).path);
}

tl::expected<int, int> InotifyWatcher::add_watch(const std::string& folder, const std::string& at) {
  if (settings_.watch_limit != 0 && wd_paths_.size() >= settings_.watch_limit &&
      path_wds_.find(folder) == path_wds_.end()) {
    return tl::unexpected(ENOSPC);
  }
  const int wd = ::inotify_add_watch(inotify_fd_, at.c_str(), kFolderMask);
  if (wd < 0) return tl::unexpected(errno);
  const auto it = wd_paths_.find(wd);
  if (it != wd_paths_.end() && it->second != folder) {
    // The same folder under a new path (found by a rescan after a rename went unseen).
    path_wds_.erase(it->second);
  }
  wd_paths_[wd] = folder;
  path_wds_[folder] = wd;
  return wd;
}

void InotifyWatcher::forget_watch(int wd) {
  const auto it = wd_paths_.find(wd);
  if (it == wd_paths_.end()) return;
  const auto at = path_wds_.find(it->second);
  if (at != path_wds_.end() && at->second == wd) path_wds_.erase(at);
  wd_paths_.erase(it);
  unlisted_.erase(wd);
}

void InotifyWatcher::drop_subtree(const std::string& folder) {
  auto drop = [&](std::map<std::string, int>::iterator it) {
    ::inotify_rm_watch(inotify_fd_, it->second);
    wd_paths_.erase(it->second);
    unlisted_.erase(it->second);
    return path_wds_.erase(it);
  };
  if (const auto it = path_wds_.find(folder); it != path_wds_.end()) drop(it);
  // The paths below a folder sort together after "folder/" (unlike "folder" itself: "a b"
  // sorts between "a" and "a/x").
  for (auto it = path_wds_.lower_bound(folder + "/");
       it != path_wds_.end() && is_under(it->first, folder);) {
    it = drop(it);
  }
  std::erase_if(polled_,
                [&](const Polled& p) { return p.folder == folder || is_under(p.folder, folder); });
}

void InotifyWatcher::move_subtree(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  if (const auto it = path_wds_.find(from); it != path_wds_.end()) {
    moved.emplace_back(to, it->second);
    path_wds_.erase(it);
  }
  for (auto it = path_wds_.lower_bound(from + "/");
       it != path_wds_.end() && is_under(it->first, from);) {
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = path_wds_.erase(it);
  }
  for (auto& [path, wd] : moved) {
    wd_paths_[wd] = path;
    path_wds_[std::move(path)] = wd;
  }
  for (auto& polled : polled_) {
    if (polled.folder == from || is_under(polled.folder, from)) {
      polled.folder = to + polled.folder.substr(from.size());
    }
  }
}

tl::expected<void, int> InotifyWatcher::add_tree(const std::string& folder,
                                                 std::vector<std::string>* found,
                                                 std::unordered_set<int>* seen, bool start,
                                                 bool only_unwatched) {
  // (folder, whether what it holds is reported)
  std::vector<std::pair<std::string, bool>> stack{{folder, !only_unwatched}};
  while (!stack.empty()) {
    auto [current, report] = std::move(stack.back());
    stack.pop_back();
    if (std::any_of(polled_.begin(), polled_.end(),
                    [&](const Polled& p) { return p.folder == current; })) {
      continue;  // polled already (a polled folder moved along with its parent)
    }
    const bool was_watched = path_wds_.count(current) != 0;
    // Found once for its watch and its listing, which follows at once: both reach the same
    // folder through the same one holding it.
    const beneath::ShortPath at = beneath::short_path(current);
    const auto wd = add_watch(current, at.path);
    if (!wd) {
      if (wd.error() == ENOSPC) {
        if (start) return tl::unexpected(ENOSPC);
        poll_instead(current, found);
      } else if (start && current == folder) {
        return tl::unexpected(wd.error());
      } else if (wd.error() != ENOENT && wd.error() != ENOTDIR) {
        emit_error(fmt::format("cannot watch the folder: {}", errno_text(wd.error())), current);
      }
      continue;
    }
    if (seen != nullptr) seen->insert(*wd);
    if ((!was_watched || unlisted_.count(*wd) != 0) && !report) {
      if (found != nullptr) found->push_back(current);
      report = true;
    }
    std::vector<Entry> entries;
    int err = 0;
    if (!list_folder_at(at.path, entries, err)) {
      // Moved between its watch and its listing: what it held before its watch is still
      // to be reported, once a rename says where it went.
      unlisted_.insert(*wd);
      if (err != ENOENT && err != ENOTDIR) {
        emit_error(fmt::format("cannot list the folder: {}", errno_text(err)), current);
      }
      continue;
    }
    unlisted_.erase(*wd);
    for (auto& entry : entries) {
      std::string path = join(current, entry.name);
      if (report && found != nullptr) found->push_back(path);
      if (entry.is_dir) stack.emplace_back(std::move(path), report);
    }
  }
  return {};
}

tl::expected<void, IoError> InotifyWatcher::add_root(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    const auto parent = std::filesystem::path(folder).parent_path();
    struct stat parent_st {};
    const bool parent_missing =
        err == ENOENT && !parent.empty() && ::stat(parent.c_str(), &parent_st) != 0;
    return tl::unexpected(IoError::from_errno(err, false, parent_missing));
  }
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(IoError::from_win32(ERROR_DIRECTORY));
  if (path_wds_.count(folder) != 0) {
    // Already watched, as a folder or inside one.
    if (!is_root(folder)) roots_.push_back(folder);
    return {};
  }
  std::unordered_set<int> seen;
  std::unordered_set<int> before;
  for (const auto& [wd, path] : wd_paths_) before.insert(wd);
  const auto added = add_tree(folder, nullptr, &seen, true);
  if (!added) {
    for (const int wd : seen) {
      if (before.count(wd) == 0) {
        ::inotify_rm_watch(inotify_fd_, wd);
        forget_watch(wd);
      }
    }
    if (added.error() == ENOSPC) {
      return tl::unexpected(
          IoError{win32_from_errno(ENOSPC), "the system's limit of watched folders is reached"});
    }
    return tl::unexpected(IoError::from_errno(added.error()));
  }
  roots_.push_back(folder);
  return {};
}

void InotifyWatcher::overflowed() {
  own_creations::forget("");
  log::warn(kTarget, "the queue of watch events overflowed; rescanning the watched folders",
            {log::display("folders", roots_.size())});
  std::vector<std::string> paths;
  std::unordered_set<int> seen;
  polled_.clear();
  const auto roots = roots_;
  for (const auto& root : roots) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      root_gone(root);
      continue;
    }
    add_tree(root, &paths, &seen);
  }
  // Folders that went away unseen, or whose descriptors now name other paths.
  std::vector<int> stale;
  for (const auto& [wd, path] : wd_paths_) {
    if (seen.count(wd) == 0) stale.push_back(wd);
  }
  for (const int wd : stale) {
    ::inotify_rm_watch(inotify_fd_, wd);
    forget_watch(wd);
  }
  emit(WatchKind::Rescan, std::move(paths));
}

void InotifyWatcher::poll_instead(const std::string& folder, std::vector<std::string>* found) {
  if (!limit_warned_) {
    limit_warned_ = true;
    log::warn(kTarget,
              "the system's limit of watched folders is reached; polling the folders beyond "
              "it",
              {log::display("path", folder)});
  }
  Polled polled;
  polled.folder = folder;
  snapshot(folder, polled.items);
  if (found != nullptr) {
    for (const auto& [relative, stamp] : polled.items) found->push_back(folder + relative);
  }
  if (polled_.empty()) next_poll_ = std::chrono::steady_clock::now() + settings_.poll_interval;
  polled_.push_back(std::move(polled));
}

void InotifyWatcher::snapshot(const std::string& folder, std::map<std::string, Stamp>& items) {
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string relative = std::move(stack.back());
    stack.pop_back();
    std::vector<Entry> entries;
    int err = 0;
    if (!list_folder(folder + relative, entries, err)) continue;
    for (const auto& entry : entries) {
      std::string item = relative + "/" + entry.name;
      struct stat st {};
      if (::lstat((folder + item).c_str(), &st) != 0) continue;
      items[item] = Stamp{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_size,
                          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec, st.st_ino};
      if (S_ISDIR(st.st_mode)) stack.push_back(std::move(item));
    }
  }
}

void InotifyWatcher::poll_subtrees() {
  auto all = std::move(polled_);
  polled_.clear();
  for (auto& polled : all) {
    // The limit may have room again (folders removed meanwhile): watch what fits, and poll
    // what still does not. The listing below comes after the watches, so nothing changed
    // in between is missed.
    const auto wd = add_watch(polled.folder);
    if (wd) add_tree(polled.folder, nullptr, nullptr);
    std::map<std::string, Stamp> now;
    snapshot(polled.folder, now);
    std::vector<std::string> created;
    std::vector<std::string> removed;
    std::vector<std::string> modified;
    for (const auto& [relative, stamp] : now) {
      const auto it = polled.items.find(relative);
      if (it == polled.items.end() || it->second.type != stamp.type ||
          it->second.ino != stamp.ino) {
        if (it != polled.items.end()) removed.push_back(polled.folder + relative);
        created.push_back(polled.folder + relative);
      } else if (!(it->second == stamp)) {
        modified.push_back(polled.folder + relative);
      }
    }
    for (const auto& [relative, stamp] : polled.items) {
      if (now.count(relative) == 0) removed.push_back(polled.folder + relative);
    }
    if (!wd && wd.error() == ENOSPC) {
      polled.items = std::move(now);
      polled_.push_back(std::move(polled));
    }
    if (!removed.empty()) emit(WatchKind::Remove, std::move(removed));
    if (!created.empty()) emit(WatchKind::Create, std::move(created));
    if (!modified.empty()) emit(WatchKind::Modify, std::move(modified));
  }
}

}  // namespace watch_detail

tl::expected<std::unique_ptr<RecursiveWatcher>, IoError> RecursiveWatcher::create(
    WatchHandler handler, WatchSettings settings) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return tl::unexpected(IoError::from_errno(errno));
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(inotify_fd);
    return tl::unexpected(IoError::from_errno(err));
  }
  auto watcher = std::make_unique<watch_detail::InotifyWatcher>(inotify_fd, wake_fd,
                                                                std::move(handler), settings);
  watcher->start();
  return watcher;
}

}  // namespace yavorn::host
