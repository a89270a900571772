// What the units of the reads listener share (fanotify.cpp: the listener's state, its requests
// to the service, start and stop; fanotify_session.cpp: connecting, registering, starting the
// service and reconnecting; fanotify_pool.cpp: the threads that answer accesses and fetch;
// fanotify_settle.cpp: the walks that close files up and open them again; fanotify_marks.cpp:
// the marks asked of the service). Not for use outside host/reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/cloud/cloud_filter.h"
#include "host/reads/fanotify.h"
#include "host/reads/reads_wire.h"

namespace yavorn::host::fanotify::detail {

namespace wire = reads_wire;
using namespace std::chrono_literals;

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

std::mutex& current_lock();
std::shared_ptr<Listener>& current();
std::shared_ptr<Listener> get_current();

std::string fd_path(int fd);
std::string read_link(const std::string& path);
// Whether `path`, the kernel's name of a descriptor, is a path of the file `st` describes. An
// unlinked file is named by its last path and " (deleted)", which a file's own name may also
// end with: such a name counts only while it leads to this very file.
bool names_the_file(const std::string& path, const struct stat& st);
std::string errno_text(int err);

int socket_of(Listener& l);
// Arms the socket for the threads waiting in `ep`: its next message (or one already there)
// wakes one of them. `added`: a socket new to `ep`.
void arm_socket(const Listener& l, int sock, bool added);
// Has the walker close every incomplete file up now. The caller holds l.mu.
void withhold_now_locked(Listener& l, const std::string& why);
// Drops the connection to the service: askers learn there is no reply, and the service
// denies what it had handed this agent. It is looked for again at once. The caller holds
// l.mu and reads the socket.
void drop_socket_locked(Listener& l);

// Sends a request that needs no reply (its reply is passed over).
void tell(Listener& l, wire::Type type, std::uint64_t id, int status, int fd = -1);
// Sends `m` (given its id here) with `fds` without waiting: the id its reply is awaited by
// (await_reply, or forget_reply when it never will be); none when it could not be sent.
std::optional<std::uint64_t> send_request(Listener& l, wire::Message m, std::span<const int> fds);
// The reply to the request `id`; none when the service is gone or silent.
std::optional<Reply> await_reply(Listener& l, std::uint64_t id);
// Gives up the reply to the request `id`: it is passed over when it comes.
void forget_reply(Listener& l, std::uint64_t id);
// Sends `m` (given its id here) with `fds` and waits for the service's reply; none when the
// service is gone or silent.
std::optional<Reply> ask(Listener& l, wire::Message m, std::span<const int> fds);
// Sends a request with `fd` and waits for the service's reply; none when the service is
// gone or silent.
std::optional<Reply> ask(Listener& l, wire::Type type, int fd);
void respond(Listener& l, const Event& e, bool allowed);
void deny(Listener& l, const Event& e);
// Has the service drop or put back the mark of the file `fd` is open on, without waiting.
void remark(Listener& l, int fd, bool add);

// Starts one more thread of the pool; false when none could be made. The caller holds l.mu.
bool spawn_one_locked(const std::shared_ptr<Listener>& lp);

// Whether a socket a root agent was pointed at lies in a folder only root may change: else
// another user could stand in for the service.
std::optional<std::string> check_socket_folder(const std::string& path);
// Registers the roots folder on a fresh connection, before anyone else reads from it.
std::optional<Reply> register_roots(int sock, const std::string& roots_folder, std::string& why);
// Starts the service, detached in a session of its own so that it outlives this agent, on
// the socket this agent uses. It ends once idle.
void spawn_service(const std::string& path);
// Whether no service listens at `path` (rather than one refusing this agent).
bool nobody_listens(const std::string& path);
// Connects and registers; the reply tells how many marks the service still holds.
int open_session(const Listener& l, std::optional<Reply>& registered, std::string& why);
// Connects to the service again after a loss; after the grace time the files are closed up.
// Called by the one thread that took the role (l.reading), without l.mu; gives the role back.
void look_for_service(const std::shared_ptr<Listener>& lp);

// Takes the read permission from every incomplete file below `root`: while no service
// confirms the marks, a reader must find them unreadable.
std::size_t settle_closed(const std::string& root, const std::atomic<bool>* halt = nullptr);
std::size_t settle_open(const std::string& root, const std::atomic<bool>* halt = nullptr);
// Does the walks owed after a loss of the service. They ask the service and wait for its
// replies, which the reader brings.
void walk_owed(const std::shared_ptr<Listener>& lp);

}  // namespace yavorn::host::fanotify::detail
