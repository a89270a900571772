#include "host/fanotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/cloud_filter.h"
#include "host/codes.h"
#include "host/hydrate_hook.h"
#include "host/placeholders.h"
#include "host/record.h"
#include "host/sync_roots.h"
#include "host/xattr.h"
#include "log/log.h"

namespace yavorn::host::fanotify {

namespace {

// The installed kernel headers predate pre-content events (Linux 6.14).
constexpr unsigned kClassPreContent = 0x08;       // FAN_CLASS_PRE_CONTENT
constexpr std::uint64_t kPreAccess = 0x00100000;  // FAN_PRE_ACCESS
constexpr std::uint8_t kInfoTypeRange = 6;        // FAN_EVENT_INFO_TYPE_RANGE
constexpr std::uint32_t kAllow = 0x01;            // FAN_ALLOW
constexpr std::uint32_t kDeny = 0x02;             // FAN_DENY
// FAN_DENY_ERRNO(EIO): the error rides in the top byte of a deny.
constexpr std::uint32_t kDenyEio = kDeny | (static_cast<std::uint32_t>(EIO) << 24);

constexpr std::string_view kTarget = "yavorn_sync::host::fanotify";

struct RangeInfo {
  std::uint8_t info_type;
  std::uint8_t pad;
  std::uint16_t len;
  std::uint32_t pad2;
  std::uint64_t offset;
  std::uint64_t count;
};

using InodeKey = std::pair<dev_t, ino_t>;

// One program's access, held in the kernel until it is answered.
struct Event {
  int fd = -1;
  std::uint64_t offset = 0;
  // 0: no range came with the event (the whole file counts).
  std::uint64_t count = 0;
};

// One file being fetched, with every access waiting for it.
struct Flight {
  InodeKey key;
  std::string path;
  Requester who;
  std::vector<Event> events;
  bool started = false;
};

// A file this process opened up for readers, found again at stop by its handle.
struct Opened {
  dev_t device = 0;
  int handle_type = 0;
  std::vector<unsigned char> handle;
};

struct Worker {
  std::thread thread;
  bool done = false;
};

struct Listener {
  Options options;
  int group = -1;
  int wake = -1;
  pid_t self = 0;
  std::thread thread;
  std::atomic<bool> exit{false};
  std::atomic<bool> deny_with_errno{true};
  // A refused mark, and an access that could not be read, are told once per run.
  std::atomic<bool> mark_warned{false};
  std::atomic<bool> read_warned{false};

  std::mutex mu;
  std::condition_variable changed;
  // Set once stop begins: no fetch is raised and no file opened up any more.
  bool stopping = false;
  std::map<InodeKey, std::shared_ptr<Flight>> flights;
  std::deque<std::shared_ptr<Flight>> queue;
  std::list<Worker> workers;
  std::size_t running = 0;
  // Waiters with a file taken.
  std::size_t busy = 0;
  std::map<InodeKey, Opened> opened;
  // The size at which `opened` is next rid of files gone or complete.
  std::size_t prune_at = 4096;
  std::map<dev_t, int> mount_fds;
  Stats counters;
};

std::mutex& current_lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Listener>& current() {
  static std::shared_ptr<Listener> listener;
  return listener;
}

std::shared_ptr<Listener> get_current() {
  std::lock_guard guard(current_lock());
  return current();
}

std::string fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

void respond(Listener& l, int fd, std::uint32_t response) {
  struct fanotify_response answer {};
  answer.fd = fd;
  answer.response = response;
  if (response == kDenyEio && !l.deny_with_errno.load()) answer.response = kDeny;
  if (::write(l.group, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer) &&
      errno == EINVAL && answer.response == kDenyEio) {
    // A kernel without errors in denials: the reader gets EPERM instead of EIO.
    l.deny_with_errno = false;
    answer.response = kDeny;
    if (::write(l.group, &answer, sizeof answer) < 0) {
      // Nothing more to do: the group is going away and the kernel answers for us.
    }
  }
  ::close(fd);
}

void allow(Listener& l, int fd) {
  {
    std::lock_guard guard(l.mu);
    ++l.counters.allowed_at_once;
  }
  respond(l, fd, kAllow);
}

void deny(Listener& l, int fd) {
  {
    std::lock_guard guard(l.mu);
    ++l.counters.denied;
  }
  respond(l, fd, kDenyEio);
}

enum class Verdict { Allow, Deny, Fetch };

// What an access to the file of `fd` needs: the bytes are there (or it is no incomplete
// placeholder), they never will be, or a fetch. `st` receives the file's status.
Verdict classify(Listener& l, const Event& e, struct stat& st) {
  const record::Node node{fd_path(e.fd), true};
  auto loaded = record::load(node);
  if (!loaded) return Verdict::Deny;
  // Its state cannot be read: the holes would be read as zeros.
  if (loaded->kind == RecordKind::Invalid) return Verdict::Deny;
  const auto complete = [](const record::Loaded& x) {
    return x.kind == RecordKind::Ordinary || x.record->directory || x.record->full;
  };
  if (complete(*loaded)) {
    // Every byte is here (or it is a placeholder no more): its accesses need no answer any
    // more. A dehydration may have marked it again just now, so look once more after the
    // removal and put the mark back when its bytes are going.
    ::fanotify_mark(l.group, FAN_MARK_REMOVE, kPreAccess, e.fd, nullptr);
    loaded = record::load(node);
    if (!loaded) return Verdict::Deny;
    if (loaded->kind == RecordKind::Invalid) return Verdict::Deny;
    if (complete(*loaded)) {
      st = loaded->st;
      std::lock_guard guard(l.mu);
      l.opened.erase(InodeKey{st.st_dev, st.st_ino});
      return Verdict::Allow;
    }
    if (::fanotify_mark(l.group, FAN_MARK_ADD, kPreAccess, e.fd, nullptr) != 0)
      return Verdict::Deny;
  }
  st = loaded->st;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto ranges = record::load_ranges(node);
  if (!ranges) return Verdict::Deny;
  // Nothing is missing: a program cut the file down to bytes it has (a truncating open
  // empties it), and what it writes next is its own content, never a hole to fetch. The file
  // is complete from here on; left incomplete, its new bytes would count as not on disk.
  if (record::first_missing(*ranges, 0, size) >= size && complete_if_nothing_missing(e.fd)) {
    ::fanotify_mark(l.group, FAN_MARK_REMOVE, kPreAccess, e.fd, nullptr);
    std::lock_guard guard(l.mu);
    l.opened.erase(InodeKey{st.st_dev, st.st_ino});
    return Verdict::Allow;
  }
  if (e.offset >= size && e.count > 0) return Verdict::Allow;
  const std::uint64_t from = e.count > 0 ? e.offset : 0;
  const std::uint64_t end = e.count > 0 && e.count <= size - e.offset ? e.offset + e.count : size;
  if (record::first_missing(*ranges, from, end) >= end) return Verdict::Allow;
  return Verdict::Fetch;
}

// Whether the bytes an access wants are there now.
bool present(Listener& l, const Event& e) {
  struct stat st {};
  return classify(l, e, st) == Verdict::Allow;
}

Requester requester_of(pid_t pid) {
  Requester who;
  who.process_id = static_cast<std::uint32_t>(pid);
  who.image_path = read_link("/proc/" + std::to_string(pid) + "/exe");
  who.token = new_requester_token();
  return who;
}

void work(const std::shared_ptr<Listener>& lp, std::list<Worker>::iterator self);

// The caller holds l.mu.
void spawn_locked(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  // Threads that ended are joined here rather than left to pile up.
  for (auto it = l.workers.begin(); it != l.workers.end();) {
    if (it->done) {
      it->thread.join();
      it = l.workers.erase(it);
    } else {
      ++it;
    }
  }
  // Waiters not busy with a file have just been spawned and will take one each.
  while (l.running < std::max<std::size_t>(1, l.options.max_waiters) &&
         l.queue.size() > l.running - l.busy) {
    auto slot = l.workers.emplace(l.workers.end());
    try {
      slot->thread = std::thread(work, lp, slot);
    } catch (const std::system_error&) {
      l.workers.erase(slot);
      break;
    }
    ++l.running;
  }
}

void work(const std::shared_ptr<Listener>& lp, std::list<Worker>::iterator self) {
  Listener& l = *lp;
  std::unique_lock lock(l.mu);
  for (;;) {
    if (l.queue.empty() || l.stopping) break;
    std::shared_ptr<Flight> flight = l.queue.front();
    l.queue.pop_front();
    flight->started = true;
    ++l.busy;
    ++l.counters.fetches_raised;
    const Event first = flight->events.front();
    lock.unlock();
    std::int32_t status = STATUS_CLOUD_FILE_REQUEST_CANCELED;
    {
      RequesterScope scope(flight->who);
      status =
          raise_fetch(flight->path, first.offset,
                      first.count > 0 ? first.count : std::numeric_limits<std::uint64_t>::max(), 0);
    }
    lock.lock();
    std::vector<Event> events = std::move(flight->events);
    l.flights.erase(flight->key);
    --l.busy;
    lock.unlock();
    for (const Event& e : events) {
      if (status == STATUS_SUCCESS && present(l, e)) {
        respond(l, e.fd, kAllow);
      } else {
        deny(l, e.fd);
      }
    }
    lock.lock();
  }
  self->done = true;
  --l.running;
  l.changed.notify_all();
}

void handle(const std::shared_ptr<Listener>& lp, const Event& e, pid_t pid) {
  Listener& l = *lp;
  // The agent's own accesses (its transfers among them) never wait for anything.
  if (pid == l.self) return allow(l, e.fd);
  struct stat st {};
  const Verdict verdict = classify(l, e, st);
  if (verdict == Verdict::Allow) return allow(l, e.fd);
  if (verdict == Verdict::Deny) return deny(l, e.fd);
  const std::string path = read_link(fd_path(e.fd));
  // A file unlinked meanwhile has no path a provider could serve.
  if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return deny(l, e.fd);
  auto flight = std::make_shared<Flight>();
  flight->key = InodeKey{st.st_dev, st.st_ino};
  flight->path = path;
  flight->who = requester_of(pid);
  flight->events.push_back(e);
  std::unique_lock lock(l.mu);
  if (l.stopping) {
    lock.unlock();
    return deny(l, e.fd);
  }
  if (auto it = l.flights.find(flight->key); it != l.flights.end()) {
    it->second->events.push_back(e);
    return;
  }
  l.flights.emplace(flight->key, flight);
  l.queue.push_back(flight);
  spawn_locked(lp);
}

// Reads what the kernel has queued and answers or queues each access. False when the
// group cannot be read any more.
bool drain(const std::shared_ptr<Listener>& lp, bool final) {
  Listener& l = *lp;
  alignas(struct fanotify_event_metadata) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(l.group, buffer, sizeof buffer);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      if (err == EBADF || err == EINVAL) return false;
      // The kernel could not give the event a descriptor (EMFILE, ENFILE, ...): it has
      // denied that access itself; the next ones may fare better.
      if (!l.read_warned.exchange(true)) {
        log::warn(kTarget, "could not read a program's access; it was refused",
                  {log::text("error", std::strerror(err))});
      }
      return true;
    }
    if (n == 0) return true;
    auto* meta = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
    ssize_t left = n;
    for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
      if (meta->vers != FANOTIFY_METADATA_VERSION || meta->fd < 0) continue;
      Event e;
      e.fd = meta->fd;
      const char* info = reinterpret_cast<const char*>(meta) + meta->metadata_len;
      const char* end = reinterpret_cast<const char*>(meta) + meta->event_len;
      while (info + sizeof(struct fanotify_event_info_header) <= end) {
        struct fanotify_event_info_header header {};
        std::memcpy(&header, info, sizeof header);
        if (header.len == 0 || info + header.len > end) break;
        if (header.info_type == kInfoTypeRange && header.len >= sizeof(RangeInfo)) {
          RangeInfo range{};
          std::memcpy(&range, info, sizeof range);
          e.offset = range.offset;
          e.count = range.count;
        }
        info += header.len;
      }
      if ((meta->mask & kPreAccess) == 0) {
        allow(l, e.fd);
      } else if (final && meta->pid != l.self) {
        deny(l, e.fd);
      } else {
        handle(lp, e, meta->pid);
      }
    }
  }
}

void listen(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  while (!l.exit.load()) {
    pollfd fds[2] = {{l.group, POLLIN, 0}, {l.wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[0].revents & POLLIN) != 0 && !drain(lp, false)) break;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t ignored = 0;
      if (::read(l.wake, &ignored, sizeof ignored) < 0) continue;
    }
  }
}

std::string errno_text(int err) {
  return std::string(std::strerror(err));
}

// Whether this kernel marks inodes for pre-content events at all: a mark on a fresh
// unnamed file of the host state folder (EINVAL: no such event here).
std::optional<std::string> probe_mark(int group) {
  auto folder = sync_roots::ensure_state_folder();
  const std::string where = folder ? *folder : std::string("/tmp");
  const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;  // Nothing to try it on: the marks themselves will tell.
  const int rc = ::fanotify_mark(group, FAN_MARK_ADD, kPreAccess, fd, nullptr);
  const int err = errno;
  if (rc == 0) ::fanotify_mark(group, FAN_MARK_REMOVE, kPreAccess, fd, nullptr);
  ::close(fd);
  if (rc == 0 || err == EOPNOTSUPP || err == EXDEV) return std::nullopt;
  if (err == EINVAL) return std::string("the kernel has no fanotify pre-content events");
  return "fanotify pre-content marks fail: " + errno_text(err);
}

// The file an entry stands for, as an O_PATH descriptor; -1 when it is gone.
int reopen(const Listener& l, const Opened& o) {
  const auto mount = l.mount_fds.find(o.device);
  if (mount == l.mount_fds.end()) return -1;
  std::vector<unsigned char> storage(sizeof(struct file_handle) + o.handle.size());
  auto* fh = reinterpret_cast<struct file_handle*>(storage.data());
  fh->handle_bytes = static_cast<unsigned>(o.handle.size());
  fh->handle_type = o.handle_type;
  std::copy(o.handle.begin(), o.handle.end(), fh->f_handle);
  return ::open_by_handle_at(mount->second, fh, O_PATH | O_CLOEXEC);
}

bool incomplete(const record::Node& node, struct stat* st = nullptr) {
  auto loaded = record::load(node);
  if (!loaded || loaded->kind != RecordKind::Placeholder || loaded->record->directory ||
      loaded->record->full) {
    return false;
  }
  if (st != nullptr) *st = loaded->st;
  return true;
}

// Forgets the files that are gone or complete; the caller holds l.mu.
void prune_locked(Listener& l) {
  for (auto it = l.opened.begin(); it != l.opened.end();) {
    const int fd = reopen(l, it->second);
    const bool keep = fd >= 0 && incomplete(record::Node{fd_path(fd), true});
    if (fd >= 0) ::close(fd);
    it = keep ? std::next(it) : l.opened.erase(it);
  }
  // Files are dropped as they complete (classify); a prune only finds those gone or filled
  // some other way, and looks at every file it keeps: rarely, as a drive is projected.
  l.prune_at = std::max<std::size_t>(4096, 4 * l.opened.size());
}

void track_locked(Listener& l, const std::string& path, bool follow, const struct stat& st) {
  if (l.opened.size() >= l.prune_at) prune_locked(l);
  Opened opened;
  opened.device = st.st_dev;
  std::vector<unsigned char> storage(sizeof(struct file_handle) + MAX_HANDLE_SZ);
  auto* fh = reinterpret_cast<struct file_handle*>(storage.data());
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), fh, &mount_id, follow ? AT_SYMLINK_FOLLOW : 0) !=
      0) {
    return;
  }
  opened.handle_type = fh->handle_type;
  opened.handle.assign(fh->f_handle, fh->f_handle + fh->handle_bytes);
  if (!l.mount_fds.contains(st.st_dev)) {
    // Any descriptor of the file system will do, but not an O_PATH one, and not one of the
    // file: an open descriptor would make it look in use to the lease probe. Its folder.
    std::string shown = path.starts_with("/proc/self/fd/") ? read_link(path) : path;
    const std::size_t slash = shown.rfind('/');
    if (slash == std::string::npos) return;
    shown.resize(slash == 0 ? 1 : slash);
    const int mount_fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount_fd < 0) return;
    l.mount_fds.emplace(st.st_dev, mount_fd);
  }
  l.opened[InodeKey{st.st_dev, st.st_ino}] = std::move(opened);
}

// Takes the read permission back from every file opened up that is still incomplete.
void close_up(Listener& l) {
  std::map<InodeKey, Opened> opened;
  {
    std::lock_guard guard(l.mu);
    opened.swap(l.opened);
  }
  for (const auto& [key, o] : opened) {
    const int fd = reopen(l, o);
    if (fd < 0) continue;
    const record::Node node{fd_path(fd), true};
    struct stat st {};
    if (incomplete(node, &st) && (st.st_mode & 07777) != 0) xattr::set_mode(node.path, 0);
    ::close(fd);
  }
  for (const auto& [device, fd] : l.mount_fds) ::close(fd);
  l.mount_fds.clear();
}

}  // namespace

std::size_t settle(const std::string& root) {
  std::size_t changed = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string path = it->path().string();
    const record::Node node{path, false};
    auto loaded = record::load(node);
    if (!loaded || loaded->kind != RecordKind::Placeholder) continue;
    const record::CfRecord& r = *loaded->record;
    if (r.directory || r.full) continue;
    const std::uint32_t held = r.held_mode.value_or(0666u & ~record::current_umask());
    const auto want = static_cast<mode_t>(incomplete_mode(path, false, held));
    if ((loaded->st.st_mode & 07777) != want && xattr::set_mode(path, want) == 0) ++changed;
  }
  return changed;
}

std::optional<std::string> start(Options options) {
  std::lock_guard guard(current_lock());
  if (current()) return std::nullopt;
  const int group = ::fanotify_init(
      kClassPreContent | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
      O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (group < 0) {
    const int err = errno;
    if (err == EPERM) return std::string("fanotify pre-content events need root");
    if (err == ENOSYS) return std::string("the kernel has no fanotify");
    if (err == EINVAL) return std::string("the kernel has no fanotify pre-content events");
    return "fanotify is not available: " + errno_text(err);
  }
  if (auto reason = probe_mark(group)) {
    ::close(group);
    return reason;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(group);
    return "fanotify is not available: " + errno_text(err);
  }
  auto l = std::make_shared<Listener>();
  l->options = options;
  l->group = group;
  l->wake = wake;
  l->self = ::getpid();
  try {
    l->thread = std::thread(listen, l);
  } catch (const std::system_error& e) {
    ::close(group);
    ::close(wake);
    return std::string("could not spawn the fanotify listener: ") + e.what();
  }
  current() = std::move(l);
  return std::nullopt;
}

namespace {

// Incomplete files of every registered root made to agree with the listener: marked and
// readable while it runs (files from earlier runs), unreadable while it does not (files a
// run that ended without stopping left open).
void settle_registered_roots() {
  auto roots = sync_roots::list();
  if (!roots) return;
  for (const sync_roots::SyncRootRecord& root : *roots) settle(root.path);
}

}  // namespace

std::optional<std::string> start_and_settle(Options options) {
  auto reason = start(options);
  settle_registered_roots();
  return reason;
}

void stop() {
  std::shared_ptr<Listener> lp;
  {
    std::lock_guard guard(current_lock());
    lp = current();
  }
  if (!lp) return;
  Listener& l = *lp;
  std::vector<Event> refused;
  {
    std::lock_guard guard(l.mu);
    l.stopping = true;
    for (const auto& flight : l.queue) {
      for (const Event& e : flight->events) refused.push_back(e);
      l.flights.erase(flight->key);
    }
    l.queue.clear();
  }
  for (const Event& e : refused) deny(l, e.fd);
  // Waiters blocked on a fetch give it up; a waiter about to raise one is caught by the
  // next round.
  std::unique_lock lock(l.mu);
  while (l.running > 0) {
    std::vector<std::uint64_t> tokens;
    for (const auto& [key, flight] : l.flights) {
      if (flight->started) tokens.push_back(flight->who.token);
    }
    lock.unlock();
    for (const std::uint64_t token : tokens) abort_requests(token);
    lock.lock();
    l.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return l.running == 0; });
  }
  std::list<Worker> workers = std::move(l.workers);
  lock.unlock();
  for (Worker& w : workers) w.thread.join();
  close_up(l);
  l.exit = true;
  const std::uint64_t one = 1;
  const ssize_t woke = ::write(l.wake, &one, sizeof one);
  static_cast<void>(woke);
  l.thread.join();
  // What came meanwhile: closing the group would allow it.
  drain(lp, true);
  {
    std::lock_guard guard(current_lock());
    current().reset();
  }
  ::close(l.group);
  ::close(l.wake);
}

bool running() {
  return get_current() != nullptr;
}

std::uint32_t incomplete_mode(const std::string& path, bool follow, std::uint32_t mode) {
  const std::shared_ptr<Listener> lp = get_current();
  if (!lp) return 0;
  Listener& l = *lp;
  std::lock_guard guard(l.mu);
  if (l.stopping) return 0;
  const unsigned flags = FAN_MARK_ADD | (follow ? 0u : static_cast<unsigned>(FAN_MARK_DONT_FOLLOW));
  if (::fanotify_mark(l.group, flags, kPreAccess, AT_FDCWD, path.c_str()) != 0) {
    const int err = errno;
    if (!l.mark_warned.exchange(true)) {
      const std::string shown = path.starts_with("/proc/self/fd/") ? read_link(path) : path;
      log::warn(kTarget, "could not mark an online-only file; it stays unreadable until hydrated",
                {log::text("path", shown), log::text("error", errno_text(err))});
    }
    return 0;
  }
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) track_locked(l, path, follow, st);
  return mode & 0444u;
}

Stats stats() {
  const std::shared_ptr<Listener> lp = get_current();
  if (!lp) return Stats{};
  std::lock_guard guard(lp->mu);
  Stats out = lp->counters;
  out.running_waiters = lp->running;
  out.queued_files = lp->queue.size();
  out.opened_files = lp->opened.size();
  for (const auto& [key, flight] : lp->flights) out.pending_events += flight->events.size();
  return out;
}

}  // namespace yavorn::host::fanotify
