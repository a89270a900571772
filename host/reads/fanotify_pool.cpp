// The pool that answers accesses: the threads waiting on the service's socket, the flights of
// the files being fetched, the fetch itself and the verdicts on the accesses.
#include "host/reads/fanotify.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/cloud/cloud_filter.h"
#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/hydrate_hook.h"
#include "host/files/record.h"
#include "host/reads/fanotify_shared.h"
#include "host/reads/reads_wire.h"

namespace yavorn::host::fanotify {

namespace detail {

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

// Waits in the pool's epoll; the host's "poll of the reads socket" fault stands for a failure
// of the call (its code taken as the errno).
int wait_in_pool(Listener& l, epoll_event (&events)[3], int timeout_ms) {
  if (const auto fault = faults::take("poll of the reads socket")) {
    errno = *fault;
    return -1;
  }
  return ::epoll_wait(l.ep, events, 3, timeout_ms);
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

}  // namespace detail

}  // namespace yavorn::host::fanotify
