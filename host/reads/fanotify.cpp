#include "host/reads/fanotify.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "host/beneath/by_folder.h"
#include "host/cloud/cloud_filter.h"
#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/hydrate_hook.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/xattr.h"
#include "host/reads/reads_wire.h"
#include "host/user/sync_roots.h"
#include "log/log.h"

namespace yavorn::host::fanotify {

namespace {

namespace wire = reads_wire;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "yavorn_sync::host::fanotify";

// How long a lost service is waited for before the files are closed up again.
constexpr auto kReconnectGrace = 5s;
// A connection that lasted this long was a working one: its loss is news, and the next
// attempt goes at once.
constexpr auto kSteadySession = 30s;
// How long a request to the service may take before it counts as refused.
constexpr auto kReplyDeadline = 20s;
// A fetch still running tells the service so this often, well inside its deadline.
constexpr auto kProgressEvery = 15s;
// The name of the pool's threads.
constexpr const char* kPoolThreadName = "yavorn-reads-ag";
// Threads of the pool kept waiting however long it idles: the one an access wakes fetches its
// file while another waits on the socket, so no thread is started on the way to a fetch.
constexpr std::size_t kKeptWaiting = 2;

using InodeKey = std::pair<dev_t, ino_t>;

// One program's access, held in the kernel until the service passes on our answer.
struct Event {
  int fd = -1;
  std::uint64_t id = 0;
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

struct Worker {
  std::thread thread;
  bool done = false;
};

struct Reply {
  int status = 0;
  std::uint64_t count = 0;
  // A batch's: one per file, in the order the files were sent.
  std::vector<std::int32_t> statuses;
  std::uint32_t flags = 0;
};

// What woke a thread waiting in the pool's epoll.
constexpr std::uint64_t kSocketReady = 0;
constexpr std::uint64_t kWakeAll = 1;
constexpr std::uint64_t kFileQueued = 2;

struct Listener {
  Options options;
  std::string socket_path;
  // Written once, when the listener ends: wakes every thread (level-triggered).
  int wake = -1;
  // One count per queued file: wakes one waiting thread each (a semaphore, armed once).
  int queued = -1;
  // Every thread of the pool with nothing to fetch waits here: the service's socket, armed for
  // one message at a time (EPOLLONESHOT: the next message wakes one waiting thread, which
  // reads what came and arms it again), the wake-up and the queued files.
  int ep = -1;
  // Closes files up and opens them again after a loss of the service: a walk of every root
  // that asks the service once a file, kept apart from the events so that they are answered
  // meanwhile.
  std::thread walker;
  std::atomic<bool> exit{false};
  // Set when stop begins: a walk under way ends where it is, leaving the modes as they are.
  std::atomic<bool> halt_walks{false};
  // A mark was refused since the refused ones were last asked again.
  std::atomic<bool> refusals_seen{false};

  std::mutex mu;
  std::condition_variable changed;
  // Askers wait on this one alone: a reply wakes them, not the walker thread.
  std::condition_variable replied;
  // The connection to the service; -1 while there is none.
  int sock = -1;
  // The service drops a complete file's mark with the answer to its access.
  bool drops_marks = false;
  // The service takes a batch of marks in one request.
  bool takes_marks = false;
  // The service keeps its group across its own restart. One without that takes every mark
  // with it when it goes: the files are closed up at once then, and at a clean stop too.
  bool has_store = false;
  // Set once stop begins: no fetch is raised and no file opened up any more.
  bool stopping = false;
  // Requests waiting for their reply, by id.
  std::uint64_t next_request = 1;
  std::map<std::uint64_t, std::optional<Reply>> replies;
  // Walks the walker thread owes: close every incomplete file up, then open the marked ones.
  bool withhold_owed = false;
  bool settle_owed = false;
  // Files found complete by a thread that could not wait to record it (copies of their
  // descriptors): the walker completes them.
  std::vector<int> completions_owed;
  // The service held no mark of this folder when the agent started: close up before opening.
  bool lost_marks = false;
  std::map<InodeKey, std::shared_ptr<Flight>> flights;
  std::deque<std::shared_ptr<Flight>> queue;
  // The threads of the pool: each fetches a file or waits in `ep` for the service's next
  // message, a queued file, or the end.
  std::list<Worker> workers;
  std::size_t running = 0;
  // Threads with a file taken.
  std::size_t busy = 0;
  // A thread reads the socket now (its message woke it, and it has not armed it again), or
  // connects to the service again.
  bool reading = false;
  std::chrono::steady_clock::time_point lost_at = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  // When a lost service is looked for next.
  std::chrono::steady_clock::time_point next_attempt = std::chrono::steady_clock::now();
  bool withheld = false;
  // When the connection in use was made: one lost before kSteadySession counts as a failed
  // attempt, and the next one waits longer.
  std::chrono::steady_clock::time_point connected_at = std::chrono::steady_clock::now();
  // Attempts in a row that brought no steady connection.
  std::uint32_t failures = 0;
  // The loss, and the connection made again after it, are told once until a connection
  // proves steady: a service that takes the agent and drops it at once is no news each time.
  bool loss_told = false;
  bool return_told = false;
  bool withhold_told = false;
  // Named files whose mark was refused, told once each until one is taken.
  std::set<InodeKey> refused_told;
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

// Whether `path`, the kernel's name of a descriptor, is a path of the file `st` describes. An
// unlinked file is named by its last path and " (deleted)", which a file's own name may also
// end with: such a name counts only while it leads to this very file.
bool names_the_file(const std::string& path, const struct stat& st) {
  if (!path.ends_with(" (deleted)")) return true;
  struct stat there {};
  return ::lstat(path.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
         there.st_ino == st.st_ino;
}

std::string errno_text(int err) {
  return std::string(std::strerror(err));
}

int socket_of(Listener& l) {
  std::lock_guard guard(l.mu);
  return l.sock;
}

// Arms the socket for the threads waiting in `ep`: its next message (or one already there)
// wakes one of them. `added`: a socket new to `ep`.
void arm_socket(const Listener& l, int sock, bool added) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kSocketReady;
  static_cast<void>(::epoll_ctl(l.ep, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, sock, &ev));
}

// Has the walker close every incomplete file up now. The caller holds l.mu.
void withhold_now_locked(Listener& l, const std::string& why) {
  l.withheld = true;
  l.withhold_owed = true;
  l.changed.notify_all();
  if (std::exchange(l.withhold_told, true)) return;
  log::warn(kTarget, "lost the reads service; online-only files are unreadable until it is back",
            {log::text("reason", why)});
}

// Drops the connection to the service: askers learn there is no reply, and the service
// denies what it had handed this agent. It is looked for again at once. The caller holds
// l.mu and reads the socket.
void drop_socket_locked(Listener& l) {
  ::close(l.sock);
  l.sock = -1;
  l.counters.connected = false;
  l.replies.clear();
  l.changed.notify_all();
  l.replied.notify_all();
  l.lost_at = std::chrono::steady_clock::now();
  if (l.lost_at - l.connected_at >= kSteadySession) {
    l.failures = 0;
    l.loss_told = false;
    l.return_told = false;
    l.withhold_told = false;
  } else {
    ++l.failures;
  }
  l.next_attempt = l.lost_at + reconnect_delay(l.failures);
  if (!l.loss_told) {
    l.loss_told = true;
    log::warn(kTarget, "lost the connection to the reads service; connecting again",
              {log::text("socket", l.socket_path)});
  }
  // Its marks went with it: a reader of an incomplete file would get zeros from now on.
  if (!l.has_store && !l.withheld) withhold_now_locked(l, "the reads service keeps no marks");
}

// Sends a request that needs no reply (its reply is passed over).
void tell(Listener& l, wire::Type type, std::uint64_t id, int status, int fd = -1) {
  wire::Message m;
  m.type = type;
  m.id = id;
  m.status = status;
  const int sock = socket_of(l);
  if (sock >= 0) wire::send(sock, m, fd);
}

// Sends `m` (given its id here) with `fds` and waits for the service's reply; none when the
// service is gone or silent.
std::optional<Reply> ask(Listener& l, wire::Message m, std::span<const int> fds) {
  std::unique_lock lock(l.mu);
  if (l.sock < 0 || l.stopping) return std::nullopt;
  m.id = l.next_request++;
  l.replies.emplace(m.id, std::nullopt);
  if (!wire::send_packet(l.sock, m, fds)) {
    l.replies.erase(m.id);
    return std::nullopt;
  }
  l.replied.wait_for(lock, kReplyDeadline, [&] {
    if (l.exit.load()) return true;
    const auto it = l.replies.find(m.id);
    return it == l.replies.end() || it->second.has_value();
  });
  std::optional<Reply> got;
  if (const auto it = l.replies.find(m.id); it != l.replies.end()) {
    got = std::move(it->second);
    l.replies.erase(it);
  }
  return got;
}

// Sends a request with `fd` and waits for the service's reply; none when the service is
// gone or silent.
std::optional<Reply> ask(Listener& l, wire::Type type, int fd) {
  wire::Message m;
  m.type = type;
  return ask(l, m, fd >= 0 ? std::span<const int>(&fd, 1) : std::span<const int>());
}

void respond(Listener& l, const Event& e, bool allowed) {
  tell(l, wire::Type::Answer, e.id, allowed ? 0 : EIO);
  ::close(e.fd);
}

void deny(Listener& l, const Event& e) {
  {
    std::lock_guard guard(l.mu);
    ++l.counters.denied;
  }
  respond(l, e, false);
}

// Has the service drop or put back the mark of the file `fd` is open on, without waiting.
void remark(Listener& l, int fd, bool add) {
  tell(l, add ? wire::Type::Mark : wire::Type::Unmark, 0, 0, fd);
}

// Allow: the bytes the access wants are there. Complete: every byte is there (or it is no
// placeholder any more), so its accesses need no answer from here on. Deny: they never will
// be. Fetch: they are to be fetched.
enum class Verdict { Allow, Complete, Deny, Fetch };

bool complete_record(const record::Loaded& x) {
  return x.kind == RecordKind::Ordinary || x.record->directory || x.record->full;
}

// Has the walker complete the file of `fd` (a copy of it is kept): every byte is there, and
// the thread that saw it could not wait for the record.
void owe_completion(Listener& l, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  std::lock_guard guard(l.mu);
  l.completions_owed.push_back(copy);
  l.changed.notify_all();
}

// What an access to the file of `e.fd` needs. `st` receives the file's status. `may_wait`:
// the caller reads no message of the service, so it may wait for the record lock.
Verdict classify(Listener& l, const Event& e, struct stat& st, bool may_wait) {
  const record::Node node{fd_path(e.fd), true};
  auto loaded = record::load(node);
  if (!loaded) return Verdict::Deny;
  // Its state cannot be read: the holes would be read as zeros.
  if (loaded->kind == RecordKind::Invalid) return Verdict::Deny;
  st = loaded->st;
  if (complete_record(*loaded)) return Verdict::Complete;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto ranges = loaded->ranges ? std::move(*loaded->ranges) : record::load_ranges(node);
  if (!ranges) return Verdict::Deny;
  // Nothing is missing: a program cut the file down to bytes it has (a truncating open
  // empties it), and what it writes next is its own content, never a hole to fetch. The file
  // is complete from here on; left incomplete, its new bytes would count as not on disk.
  if (record::first_missing(*ranges, 0, size) >= size) {
    if (complete_if_nothing_missing(e.fd, may_wait)) return Verdict::Complete;
    // The record lock was busy: the file is completed shortly, never left marked partial.
    if (!may_wait) owe_completion(l, e.fd);
  }
  if (e.offset >= size && e.count > 0) return Verdict::Allow;
  const std::uint64_t from = e.count > 0 ? e.offset : 0;
  const std::uint64_t end = e.count > 0 && e.count <= size - e.offset ? e.offset + e.count : size;
  if (record::first_missing(*ranges, from, end) >= end) return Verdict::Allow;
  return Verdict::Fetch;
}

// Allows an access of a complete file and has the service drop the file's mark. A service
// that takes both in one message drops the mark first, so that the reader's next access
// raises no event; with an older one the reader goes on first and the removal follows (what
// the kernel queued before it is answered as usual). A dehydration may have marked the file
// again just before the removal, so the record is looked at once more and the mark put back
// when its bytes are going.
void allow_complete(Listener& l, const Event& e) {
  bool joint = false;
  {
    std::lock_guard guard(l.mu);
    if (l.sock >= 0 && l.drops_marks) {
      wire::Message m;
      m.type = wire::Type::Answer;
      m.id = e.id;
      m.flags = wire::kDropMark;
      joint = wire::send(l.sock, m, e.fd);
    }
  }
  if (!joint) {
    tell(l, wire::Type::Answer, e.id, 0);
    remark(l, e.fd, false);
  }
  const auto loaded = record::load(record::Node{fd_path(e.fd), true});
  if (loaded && loaded->kind != RecordKind::Invalid && !complete_record(*loaded)) {
    remark(l, e.fd, true);
  }
  ::close(e.fd);
}

// Answers an access whose bytes are there: `Allow` or `Complete`.
void allow_present(Listener& l, const Event& e, Verdict verdict) {
  if (verdict == Verdict::Complete) return allow_complete(l, e);
  respond(l, e, true);
}

// The service tells no reader's pid: the fetch is raised for an unknown program.
Requester unknown_requester() {
  Requester who;
  who.token = new_requester_token();
  return who;
}

void serve_pool(const std::shared_ptr<Listener>& lp, std::list<Worker>::iterator self);
std::shared_ptr<Flight> read_service(const std::shared_ptr<Listener>& lp);
void look_for_service(const std::shared_ptr<Listener>& lp);
int wait_in_pool(Listener& l, epoll_event (&events)[3], int timeout_ms);
void tell_progress_locked(Listener& l, std::unique_lock<std::mutex>& lock);

// Forgets the file's flight, unless a later one of the same file took its place. The caller
// holds l.mu.
void drop_flight_locked(Listener& l, const std::shared_ptr<Flight>& flight) {
  if (const auto it = l.flights.find(flight->key); it != l.flights.end() && it->second == flight) {
    l.flights.erase(it);
  }
}

// Files fetched at once at most.
std::size_t fetch_cap(const Listener& l) {
  return std::max<std::size_t>(1, l.options.max_waiters);
}

// Threads of the pool neither fetching nor reading: waiting in `ep`, or on their way there.
// The caller holds l.mu.
std::size_t idle_locked(const Listener& l) {
  return l.running - l.busy - (l.reading ? 1 : 0);
}

// Starts one more thread of the pool; false when none could be made. The caller holds l.mu.
bool spawn_one_locked(const std::shared_ptr<Listener>& lp) {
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
  auto slot = l.workers.emplace(l.workers.end());
  try {
    slot->thread = std::thread(serve_pool, lp, slot);
  } catch (const std::system_error&) {
    l.workers.erase(slot);
    return false;
  }
  ++l.running;
  return true;
}

// Enough threads for the queued files, within the cap: each idle one takes a file. The caller
// holds l.mu.
void spawn_locked(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  while (l.running < fetch_cap(l) + 1 && l.queue.size() > idle_locked(l)) {
    if (!spawn_one_locked(lp)) break;
  }
}

// Marks `flight` taken by the calling thread. The caller holds l.mu.
void take_locked(Listener& l, Flight& flight) {
  flight.started = true;
  ++l.busy;
  ++l.counters.fetches_raised;
}

// Fetches a taken file and answers every access waiting for it. Called and returning with
// `lock` (of l.mu) held.
void fetch_locked(Listener& l, std::unique_lock<std::mutex>& lock,
                  const std::shared_ptr<Flight>& flight) {
  const Event first = flight->events.front();
  lock.unlock();
  // Accesses whose bytes were not there when the transfer ended early.
  std::vector<Event> unserved;
  // Once the transfer has made the bytes durable, every access waiting for the file is
  // answered from here, while the provider still records what it fetched. Accesses joining
  // later find the file's flight gone and are answered by what the file holds.
  const auto answer_waiting = [&] {
    std::vector<Event> events;
    {
      std::lock_guard guard(l.mu);
      events = std::exchange(flight->events, {});
      drop_flight_locked(l, flight);
    }
    for (const Event& e : events) {
      struct stat st {};
      const Verdict verdict = classify(l, e, st, true);
      if (verdict == Verdict::Allow || verdict == Verdict::Complete) {
        allow_present(l, e, verdict);
      } else {
        unserved.push_back(e);
      }
    }
  };
  std::int32_t status = STATUS_CLOUD_FILE_REQUEST_CANCELED;
  {
    RequesterScope scope(flight->who);
    TransferDescriptorScope through(first.fd);
    EarlyAnswerScope early(answer_waiting);
    status =
        raise_fetch(flight->path, first.offset,
                    first.count > 0 ? first.count : std::numeric_limits<std::uint64_t>::max(), 0);
  }
  lock.lock();
  std::vector<Event> events = std::move(flight->events);
  events.insert(events.end(), unserved.begin(), unserved.end());
  drop_flight_locked(l, flight);
  --l.busy;
  l.changed.notify_all();
  lock.unlock();
  for (const Event& e : events) {
    struct stat st {};
    const Verdict verdict = status == STATUS_SUCCESS ? classify(l, e, st, true) : Verdict::Deny;
    if (verdict == Verdict::Allow || verdict == Verdict::Complete) {
      allow_present(l, e, verdict);
    } else {
      deny(l, e);
    }
  }
  lock.lock();
}

// A thread of the pool. It fetches a queued file, or waits in `ep`: the service's next message
// wakes one waiting thread, which reads what came (and fetches a file itself when an event
// asks for one and another thread is left waiting), a queued file wakes one, the end wakes
// all. A thread idle for the linger time ends, unless two others would not be left waiting.
void serve_pool(const std::shared_ptr<Listener>& lp, std::list<Worker>::iterator self) {
  Listener& l = *lp;
  // Whichever thread reads the socket wakes for each access a reader waits on. Named only
  // once it has its slice.
  wire::ask_short_slice();
  ::pthread_setname_np(::pthread_self(), kPoolThreadName);
  std::unique_lock lock(l.mu);
  auto idle_since = std::chrono::steady_clock::now();
  while (!l.exit.load()) {
    if (!l.stopping && !l.queue.empty() && l.busy < fetch_cap(l)) {
      std::shared_ptr<Flight> flight = l.queue.front();
      l.queue.pop_front();
      take_locked(l, *flight);
      fetch_locked(l, lock, flight);
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    if (l.sock < 0 && !l.reading && std::chrono::steady_clock::now() >= l.next_attempt) {
      l.reading = true;
      lock.unlock();
      look_for_service(lp);
      lock.lock();
      continue;
    }
    const int timeout_ms = l.sock >= 0 ? 1000 : (l.withheld ? 1000 : 100);
    lock.unlock();
    epoll_event events[3];
    const int ready = wait_in_pool(l, events, timeout_ms);
    const int failed = ready < 0 ? errno : 0;
    lock.lock();
    if (l.exit.load()) break;
    bool socket_ready = false;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kSocketReady) socket_ready = true;
      if (events[i].data.u64 == kFileQueued) {
        std::uint64_t one = 0;
        if (::read(l.queued, &one, sizeof one) < 0) {
          // Another thread took the count: nothing to do.
        }
        epoll_event again{};
        again.events = EPOLLIN | EPOLLONESHOT;
        again.data.u64 = kFileQueued;
        static_cast<void>(::epoll_ctl(l.ep, EPOLL_CTL_MOD, l.queued, &again));
        idle_since = std::chrono::steady_clock::now();
      }
    }
    // A socket that cannot be waited for is dropped and connected again, as for a lost
    // service: some thread reads it on.
    if (failed != 0 && failed != EINTR && l.sock >= 0 && !l.reading) drop_socket_locked(l);
    // A message of a socket dropped meanwhile, while another thread reads its successor, is
    // passed over: one thread reads at a time.
    if (socket_ready && l.sock >= 0 && !l.reading) {
      l.reading = true;
      lock.unlock();
      const std::shared_ptr<Flight> own = read_service(lp);
      lock.lock();
      if (own) fetch_locked(l, lock, own);
      tell_progress_locked(l, lock);
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    tell_progress_locked(l, lock);
    // Two other threads stay waiting: one reads the next message, which may be an access
    // for it to fetch, while the second waits on the socket.
    if (ready == 0 && std::chrono::steady_clock::now() - idle_since >= l.options.linger &&
        idle_locked(l) >= kKeptWaiting + 1) {
      break;
    }
  }
  self->done = true;
  --l.running;
  l.changed.notify_all();
}

// Lets go of the socket so that the thread that read the event fetches the file itself: a
// program's first read then waits for no hand-over between threads. The caller arms the
// socket again before it fetches, so the next message wakes a thread already waiting in `ep`
// (none is woken now) and a stalled transfer never leaves the socket unread; when none waits,
// one is started. Not while files are queued (they go first) or the cap is reached. The
// caller, the thread reading the socket, holds l.mu.
bool hand_socket_on_locked(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  if (!l.queue.empty() || l.busy >= fetch_cap(l)) return false;
  if (idle_locked(l) == 0) {
    if (!spawn_one_locked(lp)) return false;
    ++l.counters.threads_woken_for_a_fetch;
  }
  l.reading = false;
  return true;
}

// Answers an event, or makes (or joins) the flight of its file. Returns the flight when the
// caller, the reader, is to fetch it itself, having let go of the socket.
std::shared_ptr<Flight> handle(const std::shared_ptr<Listener>& lp, const Event& e) {
  Listener& l = *lp;
  struct stat st {};
  const Verdict verdict = classify(l, e, st, false);
  if (verdict == Verdict::Allow || verdict == Verdict::Complete) {
    {
      std::lock_guard guard(l.mu);
      ++l.counters.allowed_at_once;
    }
    allow_present(l, e, verdict);
    return nullptr;
  }
  if (verdict == Verdict::Deny) {
    deny(l, e);
    return nullptr;
  }
  const std::string path = read_link(fd_path(e.fd));
  // A file unlinked meanwhile has no path a provider could serve.
  if (path.empty() || path.front() != '/' || !names_the_file(path, st)) {
    deny(l, e);
    return nullptr;
  }
  auto flight = std::make_shared<Flight>();
  flight->key = InodeKey{st.st_dev, st.st_ino};
  flight->path = path;
  flight->who = unknown_requester();
  flight->events.push_back(e);
  std::unique_lock lock(l.mu);
  if (l.stopping) {
    lock.unlock();
    deny(l, e);
    return nullptr;
  }
  if (auto it = l.flights.find(flight->key); it != l.flights.end()) {
    it->second->events.push_back(e);
    return nullptr;
  }
  l.flights.emplace(flight->key, flight);
  if (hand_socket_on_locked(lp)) {
    take_locked(l, *flight);
    return flight;
  }
  l.queue.push_back(flight);
  spawn_locked(lp);
  lock.unlock();
  // A thread waiting for work takes it; told once the lock is free, so that it does not wake
  // only to wait for it.
  const std::uint64_t one = 1;
  static_cast<void>(::write(l.queued, &one, sizeof one));
  return nullptr;
}

// Whether a socket a root agent was pointed at lies in a folder only root may change: else
// another user could stand in for the service.
std::optional<std::string> check_socket_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return "the reads service socket " + path + " is not in a folder only root may change";
  }
  return std::nullopt;
}

// Registers the roots folder on a fresh connection, before anyone else reads from it.
// Never through a link planted on its way: the service would take whatever folder it leads to
// for this agent's.
std::optional<Reply> register_roots(int sock, const std::string& roots_folder, std::string& why) {
  const auto folder = beneath::open_unrooted(roots_folder, O_PATH | O_DIRECTORY);
  if (!folder) {
    why = "cannot open the roots folder " + roots_folder + ": " + errno_text(folder.error());
    return std::nullopt;
  }
  wire::Message m;
  m.type = wire::Type::Register;
  m.id = 0;
  const bool sent = wire::send(sock, m, folder->get());
  const auto limit = std::chrono::steady_clock::now() + kReplyDeadline;
  while (sent && std::chrono::steady_clock::now() < limit) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    wire::Message r;
    int got_fd = -1;
    const wire::Received got = wire::receive(sock, r, got_fd);
    if (got == wire::Received::Again) continue;
    if (got_fd >= 0) ::close(got_fd);
    if (got != wire::Received::Ok || r.type != wire::Type::Reply || r.id != 0) break;
    if (r.status != 0) {
      why = "the reads service refused the roots folder " + roots_folder + ": " +
            errno_text(r.status);
      return std::nullopt;
    }
    return Reply{r.status, r.count, {}, r.flags};
  }
  why = "the reads service did not answer";
  return std::nullopt;
}

// Starts the service, detached in a session of its own so that it outlives this agent, on
// the socket this agent uses. It ends once idle.
void spawn_service(const std::string& path) {
  const std::string self = read_link("/proc/self/exe");
  const std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) return;
  const std::string program = self.substr(0, slash) + "/yavorn-reads";
  if (::access(program.c_str(), X_OK) != 0) return;
  // Started for a socket other than the machine's, it keeps its marks beside that socket (in a
  // folder only root may change): in the machine's service's directory it would load that
  // service's marks and hold its drives' files in a group none of their agents serves.
  std::string state;
  const char* named_state = std::getenv(wire::kStateVariable);
  if (path != wire::kDefaultSocket && (named_state == nullptr || *named_state == '\0')) {
    state = path.substr(0, path.rfind('/')) + "/reads-state";
  }
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Nothing of the agent's: a reader of the agent's output would wait for the service.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (state.empty()) {
      ::execl(program.c_str(), program.c_str(), "--socket", path.c_str(), "--idle-exit-ms",
              "600000", static_cast<char*>(nullptr));
    } else {
      ::execl(program.c_str(), program.c_str(), "--socket", path.c_str(), "--idle-exit-ms",
              "600000", "--state-dir", state.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Whether no service listens at `path` (rather than one refusing this agent).
bool nobody_listens(const std::string& path) {
  struct sockaddr_un address {};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const bool refused =
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      (errno == ECONNREFUSED || errno == ENOENT);
  ::close(s);
  return refused;
}

// Connects and registers; the reply tells how many marks the service still holds.
int open_session(const Listener& l, std::optional<Reply>& registered, std::string& why) {
  const int sock = wire::connect_service(l.socket_path, why);
  if (sock < 0) return -1;
  registered = register_roots(sock, l.options.roots_folder, why);
  if (!registered) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// After a (re)connection: when the service lost this folder's marks, every incomplete file
// is closed up first, and each opens again once the service confirms its mark.
void owe_settle_locked(Listener& l, const Reply& registered) {
  if (registered.count == 0) l.withhold_owed = true;
  l.settle_owed = true;
  l.changed.notify_all();
}

// Waits in the pool's epoll; the host's "poll of the reads socket" fault stands for a failure
// of the call (its code taken as the errno).
int wait_in_pool(Listener& l, epoll_event (&events)[3], int timeout_ms) {
  if (const auto fault = faults::take("poll of the reads socket")) {
    errno = *fault;
    return -1;
  }
  return ::epoll_wait(l.ep, events, 3, timeout_ms);
}

// Connects to the service again after a loss; after the grace time the files are closed up.
// Called by the one thread that took the role (l.reading), without l.mu; gives the role back.
void look_for_service(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  std::string why;
  std::optional<Reply> registered;
  const int fresh = open_session(l, registered, why);
  std::lock_guard guard(l.mu);
  if (fresh >= 0) {
    l.sock = fresh;
    l.drops_marks = (registered->flags & wire::kTakesDropMark) != 0;
    l.takes_marks = (registered->flags & wire::kTakesMarks) != 0;
    l.has_store = (registered->flags & wire::kHasDescriptorStore) != 0;
    l.counters.connected = true;
    ++l.counters.sessions;
    owe_settle_locked(l, *registered);
    l.withheld = false;
    l.connected_at = std::chrono::steady_clock::now();
    arm_socket(l, fresh, true);
    l.reading = false;
    if (!l.return_told) {
      l.return_told = true;
      log::info(kTarget, "connected to the reads service", {log::text("socket", l.socket_path)});
    }
    return;
  }
  ++l.failures;
  if (!l.withheld && std::chrono::steady_clock::now() - l.lost_at >= kReconnectGrace) {
    withhold_now_locked(l, why);
  }
  l.next_attempt = std::chrono::steady_clock::now() + reconnect_delay(l.failures);
  l.reading = false;
}

// Tells the service that the fetches still running go on, every kProgressEvery. Called and
// returning with `lock` (of l.mu) held.
void tell_progress_locked(Listener& l, std::unique_lock<std::mutex>& lock) {
  const auto now = std::chrono::steady_clock::now();
  if (now - l.last_progress < kProgressEvery) return;
  l.last_progress = now;
  std::vector<std::uint64_t> ids;
  for (const auto& [key, flight] : l.flights) {
    if (!flight->started) continue;
    for (const Event& e : flight->events) ids.push_back(e.id);
  }
  lock.unlock();
  for (const std::uint64_t id : ids) tell(l, wire::Type::Progress, id, 0);
  lock.lock();
}

// Reads what the service sent, by the thread its message woke: replies wake their askers, and
// events are answered here (a verdict reads the file's record through the event's descriptor
// and never waits for the service) or their files fetched. Returns a flight this thread is to
// fetch, having let go of the socket; either way the socket is armed again for the waiting
// threads first (or dropped, when the service is gone).
std::shared_ptr<Flight> read_service(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  const int sock = socket_of(l);
  wire::Packet packet;
  bool closed = false;
  for (int n = 0; n < 256; ++n) {
    const wire::Received got = wire::receive_packet(sock, packet);
    if (got == wire::Received::Again) break;
    if (got != wire::Received::Ok) {
      closed = true;
      break;
    }
    const wire::Message& m = packet.message;
    // Only an event brings a descriptor this side keeps; a batch's are never ours.
    const int fd = packet.fds.size() == 1 ? packet.fds.front() : -1;
    if (packet.fds.size() > 1) {
      for (const int extra : packet.fds) ::close(extra);
    }
    if (m.type == wire::Type::Event && fd >= 0) {
      {
        std::lock_guard guard(l.mu);
        ++l.counters.events;
      }
      if (auto own = handle(lp, Event{fd, m.id, m.offset, m.count})) {
        // handle() let go of the socket: what follows wakes a waiting thread.
        arm_socket(l, sock, false);
        return own;
      }
      continue;
    }
    if (fd >= 0) ::close(fd);
    std::lock_guard guard(l.mu);
    const bool reply = m.type == wire::Type::Reply || m.type == wire::Type::Marked;
    if (auto it = l.replies.find(m.id); reply && it != l.replies.end()) {
      it->second = Reply{m.status, m.type == wire::Type::Marked ? m.offset : m.count,
                         std::move(packet.statuses)};
      l.replied.notify_all();
    }
  }
  std::lock_guard guard(l.mu);
  if (closed) {
    drop_socket_locked(l);
  } else {
    arm_socket(l, sock, false);
  }
  l.reading = false;
  return nullptr;
}

// Sets every incomplete placeholder file below `root` to the mode `modes_for` gives it (from
// its descriptor and the mode it holds for when it is readable; many files at a time, as
// BatchMarker takes them). Returns how many changed. Ends early once `halt` is set.
template <typename ModesFor>
std::size_t walk_incomplete(const std::string& root, ModesFor modes_for,
                            const std::atomic<bool>* halt = nullptr) {
  // The files of one request stay open until their modes are set.
  constexpr std::size_t kBatch = 128;
  struct Found {
    beneath::Fd fd;
    mode_t mode = 0;
  };
  std::vector<Found> found;
  std::vector<int> fds;
  std::vector<std::uint32_t> modes;
  std::size_t changed = 0;
  bool halted = false;
  const auto settle_found = [&] {
    fds.clear();
    for (const Found& f : found) fds.push_back(f.fd.get());
    modes_for(std::span<const int>(fds), std::span<std::uint32_t>(modes));
    // A stop while the service was asked: its refusal says nothing about the files.
    halted = halt != nullptr && halt->load();
    for (std::size_t i = 0; i < found.size() && !halted; ++i) {
      const auto want = static_cast<mode_t>(read_marks::mode_of(modes[i]));
      if ((found[i].mode & 07777) != want &&
          xattr::set_mode(beneath::fd_path(found[i].fd.get()), want) == 0) {
        ++changed;
      }
    }
    found.clear();
    modes.clear();
  };
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (halt != nullptr && halt->load()) return changed;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // The listing gives names only: the file is read, marked and changed through one
    // descriptor opened beneath its root, so a name swapped meanwhile changes nothing else.
    auto item = beneath::open_path(it->path().string(), O_PATH);
    if (!item || item->folder()) continue;
    const record::Node node{beneath::fd_path(item->fd.get()), true};
    auto loaded = record::load(node);
    if (!loaded || loaded->kind != RecordKind::Placeholder) continue;
    const record::CfRecord& r = *loaded->record;
    if (r.directory || r.full) continue;
    // Every byte is here though the record says otherwise (a read completed it and its
    // record was not written): it is completed, never closed up with its bytes on disk.
    const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
    auto ranges = loaded->ranges ? std::move(*loaded->ranges) : record::load_ranges(node);
    if (size > 0 && ranges && record::first_missing(*ranges, 0, size) >= size &&
        complete_if_nothing_missing(item->fd.get(), true)) {
      ++changed;
      continue;
    }
    modes.push_back(r.held_mode.value_or(0666u & ~record::current_umask()));
    found.push_back(Found{std::move(item->fd), loaded->st.st_mode});
    if (found.size() == kBatch) {
      settle_found();
      if (halted) return changed;
    }
  }
  if (!found.empty()) settle_found();
  return changed;
}

// Takes the read permission from every incomplete file below `root`: while no service
// confirms the marks, a reader must find them unreadable.
std::size_t settle_closed(const std::string& root, const std::atomic<bool>* halt = nullptr) {
  return walk_incomplete(
      root,
      [](std::span<const int>, std::span<std::uint32_t> modes) {
        std::fill(modes.begin(), modes.end(), 0u);
      },
      halt);
}

std::size_t settle_open(const std::string& root, const std::atomic<bool>* halt = nullptr) {
  return walk_incomplete(
      root,
      [](std::span<const int> fds, std::span<std::uint32_t> modes) {
        incomplete_modes_of(fds, modes);
      },
      halt);
}

// Does the walks owed after a loss of the service. They ask the service and wait for its
// replies, which the reader brings.
void walk_owed(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  std::unique_lock lock(l.mu);
  for (;;) {
    l.changed.wait(lock, [&] {
      return l.exit.load() || l.withhold_owed || (l.settle_owed && l.sock >= 0) ||
             !l.completions_owed.empty();
    });
    if (l.exit.load()) break;
    const bool withhold = std::exchange(l.withhold_owed, false);
    const bool open_up = l.sock >= 0 && std::exchange(l.settle_owed, false);
    const std::vector<int> completions = std::exchange(l.completions_owed, {});
    lock.unlock();
    for (const int fd : completions) {
      complete_if_nothing_missing(fd, true);
      ::close(fd);
    }
    auto roots = sync_roots::list();
    if (roots) {
      for (const sync_roots::SyncRootRecord& root : *roots) {
        if (withhold) settle_closed(root.path, &l.halt_walks);
        if (open_up) settle_open(root.path, &l.halt_walks);
      }
    }
    lock.lock();
  }
}

}  // namespace

std::chrono::milliseconds reconnect_delay(std::uint32_t failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  constexpr std::chrono::milliseconds kFirst{100};
  constexpr std::chrono::milliseconds kLongest{2000};
  // Doubled per failure, the shift bounded so that it never overflows.
  const auto grown = kFirst * (std::int64_t{1} << std::min<std::uint32_t>(failures - 1, 16));
  return std::min(grown, kLongest);
}

std::size_t settle(const std::string& root) {
  return settle_open(root);
}

std::optional<std::string> start(Options options) {
  std::lock_guard guard(current_lock());
  if (current()) return std::nullopt;
  auto l = std::make_shared<Listener>();
  l->options = options;
  l->socket_path = wire::socket_path();
  if (l->options.roots_folder.empty()) return std::string("no roots folder to register");
  // Made now rather than at the first attach: the service registers a folder that exists. Never
  // through a link planted on the way.
  static_cast<void>(beneath::make_folders(l->options.roots_folder, 0777));
  if (::geteuid() == 0 && std::getenv(wire::kSocketVariable) != nullptr) {
    if (auto refused = check_socket_folder(l->socket_path)) return refused;
  }
  std::string why;
  std::optional<Reply> registered;
  int sock = open_session(*l, registered, why);
  if (sock < 0 && ::geteuid() == 0 && nobody_listens(l->socket_path)) {
    spawn_service(l->socket_path);
    // It takes its group and listens within moments; a start that fails shows as silence.
    const auto limit = std::chrono::steady_clock::now() + kReconnectGrace;
    while (sock < 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
      sock = open_session(*l, registered, why);
    }
  }
  l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  l->queued = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  l->ep = ::epoll_create1(EPOLL_CLOEXEC);
  const auto close_waits = [&l] {
    for (int* fd : {&l->wake, &l->queued, &l->ep}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  };
  if (l->wake < 0 || l->queued < 0 || l->ep < 0) {
    const int err = errno;
    close_waits();
    if (sock >= 0) ::close(sock);
    return "cannot make the listener's wake-ups: " + errno_text(err);
  }
  epoll_event all{};
  all.events = EPOLLIN;
  all.data.u64 = kWakeAll;
  epoll_event one_at_a_time{};
  one_at_a_time.events = EPOLLIN | EPOLLONESHOT;
  one_at_a_time.data.u64 = kFileQueued;
  if (::epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &all) != 0 ||
      ::epoll_ctl(l->ep, EPOLL_CTL_ADD, l->queued, &one_at_a_time) != 0) {
    const int err = errno;
    close_waits();
    if (sock >= 0) ::close(sock);
    return "cannot make the listener's wake-ups: " + errno_text(err);
  }
  if (sock >= 0) arm_socket(*l, sock, true);
  l->sock = sock;
  l->drops_marks = sock >= 0 && (registered->flags & wire::kTakesDropMark) != 0;
  l->takes_marks = sock >= 0 && (registered->flags & wire::kTakesMarks) != 0;
  l->has_store = sock >= 0 && (registered->flags & wire::kHasDescriptorStore) != 0;
  l->counters.connected = sock >= 0;
  l->counters.sessions = sock >= 0 ? 1 : 0;
  l->lost_marks = sock >= 0 && registered->count == 0;
  std::string failed;
  {
    // The threads kept waiting: the first access finds one to read it and one to read on.
    std::lock_guard guard(l->mu);
    for (std::size_t i = 0; i < kKeptWaiting && failed.empty(); ++i) {
      if (!spawn_one_locked(l)) failed = "no thread";
    }
  }
  if (failed.empty()) {
    try {
      l->walker = std::thread(walk_owed, l);
    } catch (const std::system_error& e) {
      failed = e.what();
    }
  }
  if (!failed.empty()) {
    std::list<Worker> workers;
    {
      std::lock_guard guard(l->mu);
      l->exit = true;
      l->changed.notify_all();
      l->replied.notify_all();
      workers = std::move(l->workers);
    }
    const std::uint64_t one = 1;
    const ssize_t woke = ::write(l->wake, &one, sizeof one);
    static_cast<void>(woke);
    for (Worker& w : workers) w.thread.join();
    if (sock >= 0) ::close(sock);
    close_waits();
    return "could not spawn the reads listener: " + failed;
  }
  current() = std::move(l);
  // New placeholders are marked through the descriptor they are built on.
  read_marks::install(&incomplete_mode_of);
  read_marks::install_batch(&incomplete_modes_of);
  read_marks::install_unmark(&drop_mark_of);
  if (sock < 0) return why;
  return std::nullopt;
}

namespace {

void settle_registered_roots() {
  auto roots = sync_roots::list();
  if (!roots) return;
  const std::shared_ptr<Listener> lp = get_current();
  bool withhold = false;
  if (lp) {
    std::lock_guard guard(lp->mu);
    withhold = std::exchange(lp->lost_marks, false);
  }
  for (const sync_roots::SyncRootRecord& root : *roots) {
    if (withhold) settle_closed(root.path);
    settle(root.path);
  }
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
  l.halt_walks = true;
  std::vector<Event> refused;
  {
    std::lock_guard guard(l.mu);
    l.stopping = true;
    l.changed.notify_all();
    for (const auto& flight : l.queue) {
      for (const Event& e : flight->events) refused.push_back(e);
      l.flights.erase(flight->key);
    }
    l.queue.clear();
  }
  for (const Event& e : refused) deny(l, e);
  // Threads blocked on a fetch give it up; one about to raise one is caught by the next round.
  std::unique_lock lock(l.mu);
  while (l.busy > 0) {
    std::vector<std::uint64_t> tokens;
    for (const auto& [key, flight] : l.flights) {
      if (flight->started) tokens.push_back(flight->who.token);
    }
    lock.unlock();
    for (const std::uint64_t token : tokens) abort_requests(token);
    lock.lock();
    l.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return l.busy == 0; });
  }
  std::list<Worker> workers = std::move(l.workers);
  l.exit = true;
  l.changed.notify_all();
  l.replied.notify_all();
  lock.unlock();
  // Every waiting thread wakes.
  const std::uint64_t one = 1;
  const ssize_t woke = ::write(l.wake, &one, sizeof one);
  static_cast<void>(woke);
  for (Worker& w : workers) w.thread.join();
  l.walker.join();
  for (const int fd : l.completions_owed) {
    complete_if_nothing_missing(fd, true);
    ::close(fd);
  }
  l.completions_owed.clear();
  // A service without a store of its group loses every mark when it goes, while it is down
  // nothing denies a read: the incomplete files wait closed for the next agent.
  if (l.sock >= 0 && !l.has_store) {
    if (auto roots = sync_roots::list()) {
      for (const sync_roots::SyncRootRecord& root : *roots) settle_closed(root.path);
    }
  }
  {
    std::lock_guard guard(current_lock());
    current().reset();
  }
  // Nothing marks through a listener that is gone: a later one, or none, decides alone.
  read_marks::install(nullptr);
  read_marks::install_batch(nullptr);
  read_marks::install_unmark(nullptr);
  // Closing the connection makes the service deny what is still pending; the marks stay.
  if (l.sock >= 0) ::close(l.sock);
  l.sock = -1;
  ::close(l.wake);
  ::close(l.queued);
  ::close(l.ep);
}

bool running() {
  return get_current() != nullptr;
}

namespace {

// A refused mark (`status`) of the file open as `fd`: asked again at the next pass. A named
// file is told once, until its mark is taken; an unnamed one (being built) is told by its
// builder, which leaves it out.
void note_refused(Listener& l, int fd, int status, std::uint64_t held) {
  l.refusals_seen = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return;
  {
    std::lock_guard guard(l.mu);
    if (!l.refused_told.insert(InodeKey{st.st_dev, st.st_ino}).second) return;
  }
  const std::string shown = read_link(fd_path(fd));
  if (status == EDQUOT) {
    log::warn(kTarget,
              "the reads service holds as many marks as it allows; an online-only file stays "
              "unreadable, and root can read zeros from it, until its mark is taken",
              {log::text("path", shown), log::display("marks", held)});
  } else {
    log::warn(kTarget,
              "could not mark an online-only file; it stays unreadable, and root can read zeros "
              "from it, until its mark is taken",
              {log::text("path", shown), log::text("error", errno_text(status))});
  }
}

// A mark taken: a file told as refused before is told again should it be refused again.
void note_marked(Listener& l, int fd) {
  std::lock_guard guard(l.mu);
  if (l.refused_told.empty()) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) l.refused_told.erase(InodeKey{st.st_dev, st.st_ino});
}

// What a refusal answers: no mode, and the reason.
std::uint32_t refusal(int status) {
  return read_marks::kRefused | (static_cast<std::uint32_t>(status > 0 ? status : EPERM) & 0xffffu);
}

}  // namespace

std::uint32_t incomplete_mode_of(int fd, std::uint32_t mode) {
  const std::shared_ptr<Listener> lp = get_current();
  if (!lp) return 0;
  Listener& l = *lp;
  const std::optional<Reply> reply = ask(l, wire::Type::Mark, fd);
  if (!reply) return 0;
  if (reply->status != 0) {
    note_refused(l, fd, reply->status, reply->count);
    return refusal(reply->status);
  }
  note_marked(l, fd);
  // The bits a complete file of the document has: a write, like a read, waits for the bytes.
  return mode;
}

void incomplete_modes_of(std::span<const int> fds, std::span<std::uint32_t> modes) {
  const std::size_t count = std::min(fds.size(), modes.size());
  std::fill(modes.begin() + static_cast<std::ptrdiff_t>(count), modes.end(), 0u);
  const std::shared_ptr<Listener> lp = get_current();
  bool batches = false;
  if (lp) {
    std::lock_guard guard(lp->mu);
    batches = lp->takes_marks;
  }
  // A service that takes no batch (one from before them cuts off a client that sends one) is
  // asked file by file.
  if (lp && !batches) {
    for (std::size_t i = 0; i < count; ++i) modes[i] = incomplete_mode_of(fds[i], modes[i]);
    return;
  }
  for (std::size_t first = 0; first < count; first += wire::kMostMarks) {
    const std::size_t n = std::min(wire::kMostMarks, count - first);
    const std::span<std::uint32_t> these = modes.subspan(first, n);
    std::optional<Reply> reply;
    if (lp) {
      wire::Message m;
      m.type = wire::Type::Marks;
      m.count = n;
      reply = ask(*lp, m, fds.subspan(first, n));
    }
    // A reply that does not answer each file answers none.
    if (!reply || reply->statuses.size() != n) {
      std::fill(these.begin(), these.end(), 0u);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (reply->statuses[i] == 0) {
        note_marked(*lp, fds[first + i]);
        continue;
      }
      note_refused(*lp, fds[first + i], reply->statuses[i], reply->count);
      these[i] = refusal(reply->statuses[i]);
    }
  }
}

std::optional<std::string> unregister(const std::string& roots_folder) {
  const auto folder = beneath::open_unrooted(roots_folder, O_PATH | O_DIRECTORY);
  // No folder, nothing the service could hold of it under this name.
  if (!folder) return std::nullopt;
  const std::string path = wire::socket_path();
  std::string why;
  const int sock = wire::connect_service(path, why);
  if (sock < 0) {
    // No socket at all: no service was ever run here.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    return why;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sock};
  const std::optional<Reply> registered = register_roots(sock, roots_folder, why);
  if (!registered) return why;
  if ((registered->flags & wire::kTakesUnregister) == 0) {
    return "the reads service cannot forget a roots folder (an older service)";
  }
  wire::Message m;
  m.type = wire::Type::Unregister;
  m.id = 1;
  if (!wire::send(sock, m, folder->get())) return "the reads service did not take the request";
  const auto limit = std::chrono::steady_clock::now() + kReplyDeadline;
  while (std::chrono::steady_clock::now() < limit) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    wire::Message r;
    int got_fd = -1;
    const wire::Received got = wire::receive(sock, r, got_fd);
    if (got_fd >= 0) ::close(got_fd);
    if (got == wire::Received::Again) continue;
    if (got != wire::Received::Ok) break;
    if (r.type != wire::Type::Reply || r.id != m.id) continue;
    if (r.status != 0) return "the reads service refused to forget it: " + errno_text(r.status);
    return std::nullopt;
  }
  return std::string("the reads service did not answer");
}

void mark_refused_again() {
  const std::shared_ptr<Listener> lp = get_current();
  if (!lp || !lp->refusals_seen.exchange(false)) return;
  if (socket_of(*lp) < 0) {
    // Asked again once connected: the settle after a reconnection asks every file anyway.
    return;
  }
  auto roots = sync_roots::list();
  if (!roots) {
    lp->refusals_seen = true;
    return;
  }
  for (const sync_roots::SyncRootRecord& root : *roots) settle_open(root.path, &lp->halt_walks);
}

void drop_mark_of(int fd) {
  if (const std::shared_ptr<Listener> lp = get_current()) remark(*lp, fd, false);
}

Stats stats() {
  const std::shared_ptr<Listener> lp = get_current();
  if (!lp) return Stats{};
  std::lock_guard guard(lp->mu);
  Stats out = lp->counters;
  out.running_waiters = lp->busy;
  out.threads = lp->running;
  out.queued_files = lp->queue.size();
  for (const auto& [key, flight] : lp->flights) out.pending_events += flight->events.size();
  return out;
}

}  // namespace yavorn::host::fanotify
