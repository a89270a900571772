#include "host/watch.h"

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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "host/beneath.h"
#include "host/by_folder.h"
#include "log/log.h"

namespace yavorn::host {

namespace own_creations {
namespace {

// Kept small: every creation of a first projection passes through here.
constexpr std::size_t kKept = 4096;

struct Expected {
  std::mutex mutex;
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
  std::uint64_t since_read = 0;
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
  std::lock_guard lock(r.mutex);
  if (++r.since_read < kReadEvery) return;
  r.since_read = 0;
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
  r.since_read = 0;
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

// The queue between the reader and the handler thread. The handler thread holds it by shared
// pointer, so a watcher destroyed from inside its own handler leaves the thread something
// valid to finish on.
//
// A tree being filled (a first projection makes every item of a drive) brings several events
// per item faster than a handler that looks at each can take them, so what waits is kept
// small: paths as plain strings, turned into notices one at a time as the handler takes them,
// and a hint for a path that already waits is not queued again (below).
struct HandlerQueue {
  struct Queued {
    WatchKind kind = WatchKind::Modify;
    // Most events have one path: kept as its folder, shared by the events of one folder, and
    // its name, which mostly fits in the string itself, so such an event allocates nothing of
    // its own. Other events keep their paths in `paths`.
    bool single = true;
    // A WatchError: its message in `name`, its folder in `paths`.
    bool error = false;
    std::shared_ptr<const std::string> folder;
    std::string name;
    std::vector<std::string> paths;

    std::string path() const { return folder ? *folder + "/" + name : name; }
    bool same_path(const Queued& other) const {
      if (name != other.name) return false;
      if (folder == other.folder) return true;
      return folder && other.folder && *folder == *other.folder;
    }
  };

  // The sequence numbers of the single-path hints that wait, by kind. Keyed by a hash of the
  // path: a match is only trusted once the queued path is compared.
  struct Waiting {
    std::uint64_t create = 0;
    std::uint64_t modify = 0;
    std::uint64_t access = 0;
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Queued> notices;
  // The sequence number of `notices.front()`; numbers start at 1.
  std::uint64_t front_seq = 1;
  std::unordered_map<std::size_t, Waiting> waiting;
  bool stopped = false;
  WatchHandler handler;

  static std::size_t key(const Queued& item) {
    const std::size_t name = std::hash<std::string_view>{}(item.name);
    if (!item.folder) return name;
    return std::hash<std::string_view>{}(*item.folder) * 31 + name;
  }

  bool waits(std::uint64_t seq, const Queued& item) const {
    if (seq < front_seq || seq - front_seq >= notices.size()) return false;
    const Queued& queued = notices[seq - front_seq];
    return !queued.error && queued.single && queued.same_path(item);
  }

  // Queues `item`, unless it is a hint the handler is bound to look at anyway: a change to a
  // path that waits as a Create or as a hint of the same kind. The look that queued hint
  // brings comes after this change, so nothing is missed; a removal or a rename in between
  // breaks the chain, as later hints then concern another item. Called with the mutex held.
  void push(Queued item) {
    const bool hint = !item.error && item.single &&
                      (item.kind == WatchKind::Create || item.kind == WatchKind::Modify ||
                       item.kind == WatchKind::Access);
    if (!hint) {
      if (!item.error && (item.kind == WatchKind::Remove || item.kind == WatchKind::Rename ||
                          item.kind == WatchKind::Rescan)) {
        waiting.clear();
      }
      notices.push_back(std::move(item));
      return;
    }
    Waiting& slot = waiting[key(item)];
    std::uint64_t* same = &slot.create;
    if (item.kind == WatchKind::Modify) same = &slot.modify;
    if (item.kind == WatchKind::Access) same = &slot.access;
    if (waits(slot.create, item) || waits(*same, item)) return;
    *same = front_seq + notices.size();
    notices.push_back(std::move(item));
  }

  // Takes the front item as the handler gets it. Called with the mutex held.
  WatchNotice pop() {
    Queued item = std::move(notices.front());
    notices.pop_front();
    const std::uint64_t seq = front_seq++;
    if (item.error) return WatchError{std::move(item.name), std::filesystem::path(item.paths[0])};
    if (item.single) {
      if (const auto it = waiting.find(key(item)); it != waiting.end()) {
        Waiting& slot = it->second;
        for (std::uint64_t* field : {&slot.create, &slot.modify, &slot.access}) {
          if (*field == seq) *field = 0;
        }
        if (slot.create == 0 && slot.modify == 0 && slot.access == 0) waiting.erase(it);
      }
    }
    WatchEvent event;
    event.kind = item.kind;
    if (item.single) {
      event.paths.emplace_back(item.path());
    } else {
      event.paths.reserve(item.paths.size());
      for (auto& path : item.paths) event.paths.emplace_back(std::move(path));
    }
    return event;
  }
};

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

struct RawEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;
  bool consumed = false;
};

struct Entry {
  std::string name;
  bool is_dir = false;
};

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

// What a polled item looked like when last listed.
struct Stamp {
  mode_t type = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  ino_t ino = 0;
  bool operator==(const Stamp&) const = default;
};

// A subtree the system's watch limit left unwatched: compared with its last listing instead.
struct Polled {
  std::string folder;
  // Keyed by the path relative to the folder, so a rename of the folder keeps it valid.
  std::map<std::string, Stamp> items;
};

struct Command {
  enum class Kind { Watch, Overflow } kind = Kind::Watch;
  std::string folder;
  std::function<void()> meanwhile;
  std::promise<tl::expected<void, IoError>> done;
};

class InotifyWatcher final : public RecursiveWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, WatchHandler handler, WatchSettings settings)
      : inotify_fd_(inotify_fd),
        wake_fd_(wake_fd),
        settings_(settings),
        queue_(std::make_shared<HandlerQueue>()) {
    queue_->handler = std::move(handler);
  }

  ~InotifyWatcher() override {
    shutdown(true);
    own_creations::unlisten(wake_fd_);
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  void start() {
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

  tl::expected<void, IoError> watch(const std::filesystem::path& folder) override {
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

  void stop() override { shutdown(false); }

  void simulate_overflow(const std::function<void()>& meanwhile) override {
    auto command = std::make_unique<Command>();
    command->kind = Command::Kind::Overflow;
    command->meanwhile = meanwhile;
    auto result = command->done.get_future();
    if (post(std::move(command))) result.get();
  }

  std::uint64_t reads() const override { return reads_.load(std::memory_order_relaxed); }

 private:
  // --- control, any thread ---

  bool post(std::unique_ptr<Command> command) {
    {
      std::lock_guard lock(control_mutex_);
      if (reader_done_ || stopping_) return false;
      commands_.push_back(std::move(command));
    }
    wake_reader();
    return true;
  }

  void wake_reader() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  }

  void shutdown(bool destroying) {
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

  // --- reader thread ---

  void emit(WatchKind kind, std::vector<std::string> paths) {
    HandlerQueue::Queued item;
    item.kind = kind;
    item.single = paths.size() == 1;
    if (!item.single) {
      item.paths = std::move(paths);
      push(std::move(item));
      return;
    }
    const std::string& path = paths.front();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      item.name = path;
    } else {
      const std::string_view folder(path.data(), slash);
      // The events of a tree being filled come folder by folder.
      if (!last_folder_ || *last_folder_ != folder) {
        last_folder_ = std::make_shared<const std::string>(folder);
      }
      item.folder = last_folder_;
      item.name = path.substr(slash + 1);
    }
    push(std::move(item));
  }

  void emit_error(std::string message, const std::string& path) {
    HandlerQueue::Queued item;
    item.error = true;
    item.name = std::move(message);
    item.paths.push_back(path);
    push(std::move(item));
  }

  void push(HandlerQueue::Queued item) {
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->stopped) return;
      queue_->push(std::move(item));
    }
    queue_->wake.notify_one();
  }

  void read_loop() {
    for (;;) {
      try {
        if (!read_once()) break;
      } catch (const std::exception& e) {
        log::error(kTarget, "the watch reader failed", {log::text("error", e.what())});
      } catch (...) {
        log::error(kTarget, "the watch reader failed", {log::text("error", "unknown exception")});
      }
    }
    std::deque<std::unique_ptr<Command>> left;
    {
      std::lock_guard lock(control_mutex_);
      reader_done_ = true;
      left.swap(commands_);
    }
    for (auto& command : left) {
      command->done.set_value(tl::unexpected(IoError::other("the watcher is stopped")));
    }
  }

  // One wait of the reader; false once it is to stop. While a run of the process's own
  // creations is open, the queue is read when the run says so, not at each event.
  bool read_once() {
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    if (!polled_.empty()) {
      timeout = next_poll_ <= now
                    ? 0
                    : static_cast<int>(
                          std::chrono::ceil<std::chrono::milliseconds>(next_poll_ - now).count());
    }
    const bool held = own_creations::run_open();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, held ? 1 : 2, timeout);
    if (ready < 0 && errno != EINTR) {
      log::error(kTarget, "the watch reader cannot wait", {log::text("error", errno_text(errno))});
      return false;
    }
    const bool woken = ready > 0 && (fds[0].revents & POLLIN) != 0;
    if (woken) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
      std::deque<std::unique_ptr<Command>> commands;
      {
        std::lock_guard lock(control_mutex_);
        if (stopping_) return false;
        commands.swap(commands_);
      }
      for (auto& command : commands) {
        try {
          run_command(*command);
        } catch (...) {
          // The caller waits for an answer: give it the failure.
          command->done.set_exception(std::current_exception());
        }
      }
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      std::vector<RawEvent> events;
      read_events(events);
      process(events);
    } else if (held && woken) {
      // Everything queued: the queue is not waited on again until the next time it is told.
      std::vector<RawEvent> events;
      while (read_events(events)) {
        process(events);
        events.clear();
      }
    }
    if (!polled_.empty() && std::chrono::steady_clock::now() >= next_poll_) {
      poll_subtrees();
      next_poll_ = std::chrono::steady_clock::now() + settings_.poll_interval;
    }
    return true;
  }

  void run_command(Command& command) {
    if (command.kind == Command::Kind::Overflow) {
      if (command.meanwhile) command.meanwhile();
      // As the kernel does on overflow: what was queued is gone.
      std::vector<RawEvent> dropped;
      while (read_events(dropped)) dropped.clear();
      overflowed();
      command.done.set_value({});
      return;
    }
    command.done.set_value(add_root(command.folder));
  }

  // Appends the events of one read; false when there were none.
  bool read_events(std::vector<RawEvent>& out) {
    alignas(inotify_event) char buffer[64 * 1024];
    const auto got = ::read(inotify_fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    reads_.fetch_add(1, std::memory_order_relaxed);
    for (ssize_t at = 0; at < got;) {
      const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
      RawEvent event;
      event.wd = raw->wd;
      event.mask = raw->mask;
      event.cookie = raw->cookie;
      if (raw->len > 0) event.name = raw->name;  // NUL-padded
      out.push_back(std::move(event));
      at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
    }
    return true;
  }

  // Reads more events for a moved-from whose moved-to has not come yet; false when none came
  // within the grace period. A stop waits for it, which is never long.
  bool read_more(std::vector<RawEvent>& events) {
    pollfd fd = {inotify_fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(settings_.move_grace.count())) <= 0) return false;
    return read_events(events);
  }

  std::optional<std::string> folder_of(int wd) const {
    const auto it = wd_paths_.find(wd);
    if (it == wd_paths_.end()) return std::nullopt;
    return it->second;
  }

  bool is_root(const std::string& folder) const {
    for (const auto& root : roots_) {
      if (root == folder) return true;
    }
    return false;
  }

  void process(std::vector<RawEvent>& events) {
    // A write comes as many modifications; one report per run is enough.
    std::optional<std::pair<WatchKind, std::string>> last;
    auto report = [&](WatchKind kind, std::string path) {
      if ((kind == WatchKind::Modify || kind == WatchKind::Access) && last && last->first == kind &&
          last->second == path) {
        return;
      }
      last.emplace(kind, path);
      emit(kind, {std::move(path)});
    };

    // The moved-to halves by cookie, indexed up to `indexed`.
    std::unordered_map<std::uint32_t, std::size_t> moved_to;
    std::size_t indexed = 0;
    auto partner = [&](std::size_t from) -> std::optional<std::size_t> {
      for (; indexed < events.size(); ++indexed) {
        if ((events[indexed].mask & IN_MOVED_TO) != 0) {
          moved_to.emplace(events[indexed].cookie, indexed);
        }
      }
      const auto it = moved_to.find(events[from].cookie);
      if (it == moved_to.end() || it->second <= from || events[it->second].consumed) {
        return std::nullopt;
      }
      return it->second;
    };

    // The folder of the last own creation looked at: the creations of a page come in runs in
    // one folder, each then looked at in it by one call.
    std::optional<LookFolder> look_folder;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].consumed) continue;
      const std::uint32_t mask = events[i].mask;
      if ((mask & IN_Q_OVERFLOW) != 0) {
        overflowed();
        return;
      }
      // Anything that moves or removes a folder lets go of the one kept for looks.
      if ((mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                   IN_UNMOUNT | IN_IGNORED)) != 0) {
        look_folder.reset();
      }
      const auto found = folder_of(events[i].wd);
      // A descriptor no longer in the table belongs to a folder removed or moved away; its
      // late events would name paths that are no longer true.
      if (!found) continue;
      const std::string& folder = *found;
      if ((mask & IN_IGNORED) != 0) {
        forget_watch(events[i].wd);
        continue;
      }
      if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        if (is_root(folder)) {
          root_gone(folder);
        } else if ((mask & (IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
          // The parent's delete event reports it.
          const auto at = path_wds_.find(folder);
          if (at != path_wds_.end() && at->second == events[i].wd) {
            drop_subtree(folder);
          } else {
            forget_watch(events[i].wd);
          }
        }
        last.reset();
        continue;
      }
      if (events[i].name.empty()) {
        // Below a root, the parent's watch reports the folder's own attribute changes.
        if ((mask & IN_ATTRIB) != 0 && is_root(folder)) report(WatchKind::Modify, folder);
        continue;
      }
      std::string path = join(folder, events[i].name);
      const bool is_dir = (mask & IN_ISDIR) != 0;
      if ((mask & IN_CREATE) != 0) {
        // An item this process made whole and in sync: nothing to look at. Its own folder is
        // made under a hidden name and renamed at once: it is watched, and what another program
        // put in it is reported, when its rename is read.
        const bool own = own_creations::take_created(
            path, [&] { return made_in(look_folder, folder, events[i].name); });
        if (own) continue;
        created(std::move(path), is_dir);
        last.reset();
      } else if ((mask & IN_MOVED_FROM) != 0) {
        auto j = partner(i);
        // The kernel queues both halves of a rename one after the other; a read can still
        // end between them, so a moved-from that ends what was read waits briefly for the
        // rest, never for long.
        if (!j && i + 1 == events.size() && read_more(events)) j = partner(i);
        std::optional<std::string> to_folder;
        if (j) {
          events[*j].consumed = true;
          to_folder = folder_of(events[*j].wd);
        }
        if (to_folder) {
          std::string to = join(*to_folder, events[*j].name);
          const bool own = own_creations::take_created(to, [&] { return made_at(to); });
          renamed(std::move(path), std::move(to), is_dir, own);
        } else {
          removed(std::move(path), is_dir);
        }
        last.reset();
      } else if ((mask & IN_MOVED_TO) != 0) {
        own_creations::forget(path);
        created(std::move(path), is_dir);
        last.reset();
      } else if ((mask & IN_DELETE) != 0) {
        removed(std::move(path), is_dir);
        last.reset();
      } else if ((mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) != 0 &&
                 own_creations::nameless_in(folder, events[i].name)) {
        // A file this process builds before it names it: nothing another program can open.
      } else if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
        report(WatchKind::Modify, std::move(path));
      } else if ((mask & IN_CLOSE_WRITE) != 0) {
        report(WatchKind::Access, std::move(path));
      }
    }
  }

  struct LookFolder {
    std::string path;
    std::shared_ptr<const beneath::Fd> fd;
  };

  // Which item stands as `name` in `folder`, as made_at tells it, looked at in the folder kept
  // in `kept` (opened as made_at would reach it, and kept for the next look when it is there).
  static std::optional<own_creations::Made> made_in(std::optional<LookFolder>& kept,
                                                    const std::string& folder,
                                                    const std::string& name) {
    if (!kept || kept->path != folder) {
      kept.reset();
      auto opened = beneath::open_folder(folder);
      if (!opened) return std::nullopt;
      kept = LookFolder{folder, std::move(opened->fd)};
    }
    struct stat st {};
    std::int64_t birth = 0;
    if (beneath::stat_with_birth(kept->fd->get(), name.c_str(), AT_SYMLINK_NOFOLLOW, st, birth) !=
        0)
      return std::nullopt;
    return own_creations::Made{st.st_dev, st.st_ino, birth};
  }

  // Which item stands at `path`, told apart from one put there after it was removed.
  static std::optional<own_creations::Made> made_at(const std::string& path) {
    struct stat st {};
    std::int64_t birth = 0;
    if (beneath::stat_with_birth_at(path, false, st, birth) != 0) return std::nullopt;
    return own_creations::Made{st.st_dev, st.st_ino, birth};
  }

  void created(std::string path, bool is_dir) {
    std::vector<std::string> paths{path};
    if (is_dir) add_tree(path, &paths, nullptr);
    emit(WatchKind::Create, std::move(paths));
  }

  void removed(std::string path, bool is_dir) {
    own_creations::forget(path);
    if (is_dir) drop_subtree(path);
    emit(WatchKind::Remove, {std::move(path)});
  }

  // `own`: this process gave a new item of its own its name; the rename is not handed on.
  void renamed(std::string from, std::string to, bool is_dir, bool own = false) {
    own_creations::forget(from);
    // Nothing stood at the name of an own new item (it was given without replacing): what is
    // expected below it is what this process made in it since.
    if (!own) own_creations::forget(to);
    std::vector<std::string> found;
    if (is_dir) {
      // A folder renamed over an empty one replaces it.
      drop_subtree(to);
      move_subtree(from, to);
      // Folders made in it shortly before the move may have been gone from their old paths
      // when their creation was handled, and the folder itself when it was made just before:
      // watch them now, and report what they hold.
      add_tree(to, &found, nullptr, false, true);
      // Our own folder, gone from its hidden name before its creation was read: only what
      // another program put in it is news, not what this process made in it before it was
      // watched (their events never came, so their expectations are used up here).
      if (own) {
        std::erase_if(found, [&](const std::string& path) {
          return path == to || own_creations::take_found(path, made_at(path));
        });
      }
    }
    if (!own) emit(WatchKind::Rename, {std::move(from), std::move(to)});
    if (!found.empty()) emit(WatchKind::Create, std::move(found));
  }

  void root_gone(const std::string& root) {
    own_creations::forget(root);
    drop_subtree(root);
    std::erase(roots_, root);
    emit(WatchKind::Remove, {root});
    emit_error("the watched folder was removed or moved away", root);
  }

  // --- the table of watched folders ---

  // Watches one folder; the descriptor, or the errno.
  tl::expected<int, int> add_watch(const std::string& folder) {
    return add_watch(folder, beneath::short_path(folder).path);
  }

  // The same with the folder's path as short_path gave it (kept alive by the caller).
  tl::expected<int, int> add_watch(const std::string& folder, const std::string& at) {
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

  void forget_watch(int wd) {
    const auto it = wd_paths_.find(wd);
    if (it == wd_paths_.end()) return;
    const auto at = path_wds_.find(it->second);
    if (at != path_wds_.end() && at->second == wd) path_wds_.erase(at);
    wd_paths_.erase(it);
    unlisted_.erase(wd);
  }

  // Stops watching `folder` and everything below it.
  void drop_subtree(const std::string& folder) {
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
    std::erase_if(
        polled_, [&](const Polled& p) { return p.folder == folder || is_under(p.folder, folder); });
  }

  void move_subtree(const std::string& from, const std::string& to) {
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

  // Watches `folder` and every folder below it, each before it is listed, so nothing made in
  // it meanwhile is missed. The paths found below `folder` go to `found` when given: all of
  // them, or with `only_unwatched` only the folders that were not watched yet and what they
  // hold. The descriptors used go to `seen` when given. A folder beyond the watch limit is
  // polled from then on; at `start` it fails the whole call instead (the errno).
  tl::expected<void, int> add_tree(const std::string& folder, std::vector<std::string>* found,
                                   std::unordered_set<int>* seen, bool start = false,
                                   bool only_unwatched = false) {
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

  tl::expected<void, IoError> add_root(const std::string& folder) {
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

  // --- overflow ---

  void overflowed() {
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

  // --- polled subtrees ---

  void poll_instead(const std::string& folder, std::vector<std::string>* found) {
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

  static void snapshot(const std::string& folder, std::map<std::string, Stamp>& items) {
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

  void poll_subtrees() {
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

  const int inotify_fd_;
  const int wake_fd_;
  const WatchSettings settings_;
  std::shared_ptr<HandlerQueue> queue_;
  std::thread reader_;
  std::thread handler_;
  std::thread::id handler_id_;

  std::mutex stop_mutex_;
  std::mutex control_mutex_;
  std::deque<std::unique_ptr<Command>> commands_;
  bool stopping_ = false;
  bool reader_done_ = false;
  std::atomic<std::uint64_t> reads_{0};

  // Owned by the reader thread alone.
  std::unordered_map<int, std::string> wd_paths_;
  std::map<std::string, int> path_wds_;
  // Watched folders whose listing failed after their watch was added.
  std::unordered_set<int> unlisted_;
  std::vector<std::string> roots_;
  std::vector<Polled> polled_;
  std::chrono::steady_clock::time_point next_poll_;
  bool limit_warned_ = false;
  // The folder of the last single-path event, shared with the events queued for it.
  std::shared_ptr<const std::string> last_folder_;
};

}  // namespace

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
  auto watcher =
      std::make_unique<InotifyWatcher>(inotify_fd, wake_fd, std::move(handler), settings);
  watcher->start();
  return watcher;
}

}  // namespace yavorn::host
