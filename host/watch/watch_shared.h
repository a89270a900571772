// The inotify watcher behind RecursiveWatcher, shared by its units (watch.cpp: the watcher's
// control, its table of watched folders, overflow and polled subtrees; watch_reader.cpp: the
// reader thread; watch_pairing.cpp: events turned into notices, moves paired by cookie). Not
// for use outside host/watch.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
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
#include <vector>

#include "host/beneath/beneath.h"
#include "host/common/codes.h"
#include "host/watch/watch.h"

namespace yavorn::host::watch_detail {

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

void run_handler(const std::shared_ptr<HandlerQueue>& queue);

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
bool list_folder_at(const std::string& path, std::vector<Entry>& out, int& err);

// The same by the folder's full path: through the folder holding it, kept while the walk stays
// there, so the cost of a folder does not grow with its depth.
bool list_folder(const std::string& folder, std::vector<Entry>& out, int& err);

std::string errno_text(int err);

std::string join(const std::string& folder, std::string_view name);

bool is_under(const std::string& path, const std::string& folder);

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
  InotifyWatcher(int inotify_fd, int wake_fd, WatchHandler handler, WatchSettings settings);
  ~InotifyWatcher() override;
  void start();
  tl::expected<void, IoError> watch(const std::filesystem::path& folder) override;
  void stop() override;
  void simulate_overflow(const std::function<void()>& meanwhile) override;
  std::uint64_t reads() const override;

 private:
  // --- control, any thread ---

  bool post(std::unique_ptr<Command> command);
  void wake_reader();
  void shutdown(bool destroying);

  // --- reader thread ---

  void emit(WatchKind kind, std::vector<std::string> paths);
  void emit_error(std::string message, const std::string& path);
  void push(HandlerQueue::Queued item);
  void read_loop();

  // One wait of the reader; false once it is to stop. While a run of the process's own
  // creations is open, the queue is read when the run says so, not at each event.
  bool read_once();
  void run_command(Command& command);

  // Appends the events of one read; false when there were none.
  bool read_events(std::vector<RawEvent>& out);

  // Reads more events for a moved-from whose moved-to has not come yet; false when none came
  // within the grace period. A stop waits for it, which is never long.
  bool read_more(std::vector<RawEvent>& events);
  std::optional<std::string> folder_of(int wd) const;
  bool is_root(const std::string& folder) const;
  void process(std::vector<RawEvent>& events);

  struct LookFolder {
    std::string path;
    std::shared_ptr<const beneath::Fd> fd;
  };

  // Which item stands as `name` in `folder`, as made_at tells it, looked at in the folder kept
  // in `kept` (opened as made_at would reach it, and kept for the next look when it is there).
  static std::optional<own_creations::Made> made_in(std::optional<LookFolder>& kept,
                                                    const std::string& folder,
                                                    const std::string& name);

  // Which item stands at `path`, told apart from one put there after it was removed.
  static std::optional<own_creations::Made> made_at(const std::string& path);
  void created(std::string path, bool is_dir);
  void removed(std::string path, bool is_dir);

  // `own`: this process gave a new item of its own its name; the rename is not handed on.
  void renamed(std::string from, std::string to, bool is_dir, bool own = false);
  void root_gone(const std::string& root);

  // --- the table of watched folders ---

  // Watches one folder; the descriptor, or the errno.
  tl::expected<int, int> add_watch(const std::string& folder);

  // The same with the folder's path as short_path gave it (kept alive by the caller).
  tl::expected<int, int> add_watch(const std::string& folder, const std::string& at);
  void forget_watch(int wd);

  // Stops watching `folder` and everything below it.
  void drop_subtree(const std::string& folder);
  void move_subtree(const std::string& from, const std::string& to);

  // Watches `folder` and every folder below it, each before it is listed, so nothing made in
  // it meanwhile is missed. The paths found below `folder` go to `found` when given: all of
  // them, or with `only_unwatched` only the folders that were not watched yet and what they
  // hold. The descriptors used go to `seen` when given. A folder beyond the watch limit is
  // polled from then on; at `start` it fails the whole call instead (the errno).
  tl::expected<void, int> add_tree(const std::string& folder, std::vector<std::string>* found,
                                   std::unordered_set<int>* seen, bool start = false,
                                   bool only_unwatched = false);
  tl::expected<void, IoError> add_root(const std::string& folder);

  // --- overflow ---

  void overflowed();

  // --- polled subtrees ---

  void poll_instead(const std::string& folder, std::vector<std::string>* found);
  static void snapshot(const std::string& folder, std::map<std::string, Stamp>& items);
  void poll_subtrees();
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

}  // namespace yavorn::host::watch_detail
