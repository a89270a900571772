// The reads listener: its state, its requests to the service, start and stop.
#include "host/reads/fanotify.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "host/beneath/by_folder.h"
#include "host/cloud/cloud_filter.h"
#include "host/cloud/placeholders.h"
#include "host/files/read_marks.h"
#include "host/reads/fanotify_shared.h"
#include "host/reads/reads_wire.h"
#include "host/user/sync_roots.h"
#include "log/log.h"

namespace yavorn::host::fanotify {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::host::fanotify";

}  // namespace

namespace detail {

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
void tell(Listener& l, wire::Type type, std::uint64_t id, int status, int fd) {
  wire::Message m;
  m.type = type;
  m.id = id;
  m.status = status;
  const int sock = socket_of(l);
  if (sock >= 0) wire::send(sock, m, fd);
}

std::optional<std::uint64_t> send_request(Listener& l, wire::Message m,
                                          std::span<const int> fds) {
  std::lock_guard lock(l.mu);
  if (l.sock < 0 || l.stopping) return std::nullopt;
  m.id = l.next_request++;
  l.replies.emplace(m.id, std::nullopt);
  if (!wire::send_packet(l.sock, m, fds)) {
    l.replies.erase(m.id);
    return std::nullopt;
  }
  return m.id;
}

std::optional<Reply> await_reply(Listener& l, std::uint64_t id) {
  std::unique_lock lock(l.mu);
  // A reply that came meanwhile is in place already: it is looked for under the lock.
  l.replied.wait_for(lock, kReplyDeadline, [&] {
    if (l.exit.load()) return true;
    const auto it = l.replies.find(id);
    return it == l.replies.end() || it->second.has_value();
  });
  std::optional<Reply> got;
  if (const auto it = l.replies.find(id); it != l.replies.end()) {
    got = std::move(it->second);
    l.replies.erase(it);
  }
  return got;
}

void forget_reply(Listener& l, std::uint64_t id) {
  std::lock_guard lock(l.mu);
  l.replies.erase(id);
}

std::optional<Reply> ask(Listener& l, wire::Message m, std::span<const int> fds) {
  const std::optional<std::uint64_t> id = send_request(l, m, fds);
  if (!id) return std::nullopt;
  return await_reply(l, *id);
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

}  // namespace detail

using namespace detail;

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
  static const read_marks::BatchSending sending{&incomplete_modes_of, &send_marks, &await_marks};
  read_marks::install_sending(&sending);
  read_marks::install_unmark(&drop_mark_of);
  if (sock < 0) return why;
  return std::nullopt;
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
  read_marks::install_sending(nullptr);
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
