// What the units of the cloud filter share (cloud_filter.cpp: connections, per-root lock files,
// the provider's calls and the fetches' transfers; cloud_filter_requests.cpp: the state, the
// dispatcher threads, the deadline timer and the request table; cloud_filter_requesters.cpp: the
// requesters' side; cloud_filter_hooks.cpp: what tests reach the filter through). Not for use
// outside host/cloud.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/cloud/cloud_filter.h"
#include "host/common/codes.h"
#include "host/files/record.h"
#include "host/user/sync_roots.h"

namespace yavorn::host::filter_detail {

using SteadyClock = std::chrono::steady_clock;

inline const std::int32_t kNoProvider = hresult_from_nt(STATUS_CLOUD_FILE_PROVIDER_NOT_RUNNING);
// What a follower's requester gets when the writer it waited for gave up for a reason of its
// own requester (an abort): it raises its fetch again. Never handed out.
inline constexpr std::int32_t kRaiseAgain = 0x7FFFCF00;

enum class Kind { Fetch, Delete, Rename };

using FileKey = std::pair<dev_t, ino_t>;

// The file a fetch stands for, held open from the moment the request is raised.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

struct Request {
  CfRequestKey key = 0;
  CfTransferKey transfer_key = 0;
  CfConnectionKey connection = 0;
  Kind kind = Kind::Fetch;
  std::string path;
  // The file the transfer key stands for; none for an injected request.
  std::optional<FileKey> file;
  // That file, open; transfers go through it. None when it could not be opened (an injected
  // request for a path that is not a placeholder): transfers then go by path.
  std::shared_ptr<OpenFile> open_file;
  // A fetch whose range runs to the end of the file exposes what it transferred only when it
  // completes: a provider that checks the whole content can still fail it, and then what it
  // wrote is punched out again.
  bool deferred = false;
  // Of the deferred fetches of a file, one writes at a time; the others follow it, their
  // transfers taken and dropped, and their requesters served by what the writer exposes.
  bool writer = false;
  // What a writer wrote and has not exposed yet.
  std::vector<ByteRange> written;
  int writes_in_flight = 0;
  // A writer that failed: the status its requester (and followers) get once the punch is done.
  std::optional<std::int32_t> failed_with;
  // The file's content generation when the request was raised.
  std::uint64_t generation = 0;
  // Whether the request holds a count of its file's transfer key.
  bool holds_key = false;
  std::int64_t file_size = 0;
  std::int64_t required_offset = 0;
  std::int64_t required_length = 0;
  // A requester blocks until this turns false; `outcome` is what it gets.
  bool requester_waiting = false;
  std::int32_t outcome = 0;
  // The provider's answers are accepted while this holds.
  bool provider_open = true;
  // The ranges the provider's own transfers have covered (merged, in order).
  std::vector<std::pair<std::int64_t, std::int64_t>> covered;
  std::uint64_t token = 0;
  SteadyClock::time_point deadline;
};

struct Connection {
  CfConnectionKey key = 0;
  std::string root_id;
  std::string root_path;
  std::int64_t root_file_id = 0;
  std::map<std::uint32_t, CfCallback> callbacks;
  const void* context = nullptr;
  std::uint32_t flags = 0;
  int lock_fd = -1;
  // Callbacks of this connection running now.
  int running = 0;
};

// One callback to run on a dispatcher thread. Owns what the pointers of the info refer to.
struct Job {
  CfConnectionKey connection = 0;
  CfCallback callback = nullptr;
  CfCallbackInfo info;
  CfCallbackParameters parameters;
  std::vector<std::uint8_t> identity;
  bool identity_null = true;
  std::optional<CfProcessInfo> process;
};

struct State {
  std::mutex mu;
  // Requesters, disconnects and dispatcher threads wait on it.
  std::condition_variable changed;
  std::map<CfConnectionKey, Connection> connections;
  std::map<CfRequestKey, std::shared_ptr<Request>> requests;
  // A file's transfer key and the number of requests holding it.
  std::map<FileKey, std::pair<CfTransferKey, int>> transfer_keys;
  // The deferred fetch writing into each file.
  std::map<FileKey, std::shared_ptr<Request>> writers;
  std::int64_t next_connection = 0x10;
  std::int64_t next_transfer = 0x1000;
  std::int64_t next_request = 0x100000;

  std::deque<Job> jobs;
  std::size_t idle = 0;
  std::vector<std::thread> dispatchers;

  std::mutex clock_mu;
  std::function<SteadyClock::time_point()> clock;

  std::mutex observer_mu;
  std::function<void(const ExecuteRecord&)> observer;
};

// Lives for the process: dispatcher and timer threads may still wait on it at exit.
State& state();

// Where new requester tokens come from.
extern std::atomic<std::uint64_t> g_tokens;
extern thread_local std::optional<Requester> t_requester;
// Set while this thread runs a fetch callback for its own request.
extern thread_local bool t_on_requester_thread;
// That request, while its callback runs here.
extern thread_local const Request* t_own_request;
// The connection whose callback the current thread is running.
extern thread_local CfConnectionKey t_in_callback;

SteadyClock::time_point now();
Requester current_requester();
// Queues a callback; the caller holds the lock.
void dispatch_locked(State& s, Job job);
// Expires the deadlines of open requests, once a timer period, for the life of the process.
void timer_loop();
CfTransferKey acquire_transfer_key(State& s, const std::optional<FileKey>& file);
// Lets the requester of `r`, while it waits, go on with `outcome`.
void finish_requester(State& s, Request& r, std::int32_t outcome);
// Drops the request once neither side needs it.
void settle(State& s, const std::shared_ptr<Request>& r);
void close_request(State& s, const std::shared_ptr<Request>& r, std::int32_t outcome);
Connection* connection_of_root(State& s, const std::string& root_id);
// Opens the placeholder at `path` for the transfers of a fetch; null when it cannot be.
std::shared_ptr<OpenFile> open_for_fetch(const std::string& path, std::optional<FileKey>* file,
                                         std::int64_t* inode);
// Makes a deferred fetch the writer of its file, or a follower when another one writes.
void assign_writer(State& s, const std::shared_ptr<Request>& r);
// A job describing `request` to the provider of `conn`; the caller fills the parameters.
Job job_for(const Connection& conn, std::uint32_t type, const Request& r,
            const std::vector<std::uint8_t>& identity, std::int64_t file_id);
// A CANCEL_FETCH_DATA for an open fetch, when the provider takes that callback.
void queue_cancel_locked(State& s, const Request& r, std::uint32_t flags);
std::int32_t wait_for(State& s, std::unique_lock<std::mutex>& lock,
                      const std::shared_ptr<Request>& r);
std::string lock_file_for(const std::string& root_id);
// The registered root whose folder `path` is.
std::optional<std::pair<sync_roots::SyncRootRecord, std::string>> root_itself(
    std::string_view path);
// Ends a fetch that failed (the provider's status, a deadline, an abort, a disconnect). A
// writer's bytes are punched out before its requester learns it.
void fail_fetch(State& s, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Request>& r,
                std::int32_t status);
std::int32_t raise_notify(Kind kind, const std::string& path, const std::string& target,
                          bool is_directory);

}  // namespace yavorn::host::filter_detail
