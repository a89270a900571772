// The cloud filter's dispatcher and its requests: the filter's state, the dispatcher threads that
// run the provider's callbacks, the deadline timer, transfer keys and the request table, the
// jobs that describe a request to its provider.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/cloud/cloud_filter.h"
#include "host/cloud/cloud_filter_shared.h"
#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/files/hydrate_hook.h"

namespace yavorn::host {

using namespace filter_detail;

namespace {

constexpr std::size_t kMaxDispatchers = 32;
constexpr auto kTimerPeriod = std::chrono::milliseconds(100);

}  // namespace

namespace filter_detail {

// Lives for the process: dispatcher and timer threads may still wait on it at exit.
State& state() {
  static State* s = new State();
  return *s;
}

std::atomic<std::uint64_t> g_tokens{1};
thread_local std::optional<Requester> t_requester;

// The connection whose callback the current thread is running.
thread_local CfConnectionKey t_in_callback = 0;

// Set while this thread runs a fetch callback for its own request.
thread_local bool t_on_requester_thread = false;
// That request, while its callback runs here.
thread_local const Request* t_own_request = nullptr;

SteadyClock::time_point now() {
  State& s = state();
  std::function<SteadyClock::time_point()> clock;
  {
    std::lock_guard guard(s.clock_mu);
    clock = s.clock;
  }
  return clock ? clock() : SteadyClock::now();
}

}  // namespace filter_detail

namespace {

std::string self_image() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

namespace filter_detail {

Requester current_requester() {
  if (t_requester) return *t_requester;
  static const std::string image = self_image();
  return Requester{static_cast<std::uint32_t>(::getpid()), image, 0};
}

}  // namespace filter_detail

namespace {

// ---- Dispatcher --------------------------------------------------------------------------

void run_job(Job& job) {
  job.info.file_identity = job.identity_null ? nullptr : job.identity.data();
  job.info.process_info = job.process ? &*job.process : nullptr;
  t_in_callback = job.connection;
  try {
    job.callback(&job.info, &job.parameters);
  } catch (...) {
    // A provider's fault stops at the filter, as a crashed callback would not take the
    // filter down with it.
  }
  t_in_callback = 0;
}

void dispatcher_loop() {
  State& s = state();
  std::unique_lock lock(s.mu);
  for (;;) {
    ++s.idle;
    s.changed.wait(lock, [&] { return !s.jobs.empty(); });
    --s.idle;
    Job job = std::move(s.jobs.front());
    s.jobs.pop_front();
    const auto conn = s.connections.find(job.connection);
    if (conn == s.connections.end()) continue;
    ++conn->second.running;
    lock.unlock();
    run_job(job);
    lock.lock();
    const auto after = s.connections.find(job.connection);
    if (after != s.connections.end()) --after->second.running;
    s.changed.notify_all();
  }
}

}  // namespace

namespace filter_detail {

// Queues a callback; the caller holds the lock.
void dispatch_locked(State& s, Job job) {
  s.jobs.push_back(std::move(job));
  // An idle dispatcher counts as idle until it wakes, so compare against the queue: two jobs
  // queued for one idle thread would otherwise leave the second waiting behind a callback
  // that may block.
  if (s.jobs.size() > s.idle && s.dispatchers.size() < kMaxDispatchers) {
    s.dispatchers.emplace_back(dispatcher_loop);
  }
  s.changed.notify_all();
}

void timer_loop() {
  for (;;) {
    std::this_thread::sleep_for(kTimerPeriod);
    expire_deadlines();
  }
}

// ---- Requests ----------------------------------------------------------------------------

CfTransferKey acquire_transfer_key(State& s, const std::optional<FileKey>& file) {
  if (!file) return s.next_transfer++;
  auto& entry = s.transfer_keys[*file];
  if (entry.second == 0) entry.first = s.next_transfer++;
  ++entry.second;
  return entry.first;
}

}  // namespace filter_detail

namespace {

void release_transfer_key(State& s, const Request& r) {
  if (!r.file || !r.holds_key) return;
  const auto it = s.transfer_keys.find(*r.file);
  if (it == s.transfer_keys.end()) return;
  if (--it->second.second <= 0) s.transfer_keys.erase(it);
}

}  // namespace

namespace filter_detail {

void finish_requester(State& s, Request& r, std::int32_t outcome) {
  if (!r.requester_waiting) return;
  r.requester_waiting = false;
  r.outcome = outcome;
  s.changed.notify_all();
}

// Drops the request once neither side needs it.
void settle(State& s, const std::shared_ptr<Request>& r) {
  if (r->requester_waiting || r->provider_open) return;
  if (s.requests.erase(r->key) > 0) release_transfer_key(s, *r);
}

void close_request(State& s, const std::shared_ptr<Request>& r, std::int32_t outcome) {
  finish_requester(s, *r, outcome);
  r->provider_open = false;
  settle(s, r);
}

Connection* connection_of_root(State& s, const std::string& root_id) {
  for (auto& [key, conn] : s.connections) {
    if (conn.root_id == root_id) return &conn;
  }
  return nullptr;
}

// Opens the placeholder at `path` for the transfers of a fetch; null when it cannot be.
std::shared_ptr<OpenFile> open_for_fetch(const std::string& path, std::optional<FileKey>* file,
                                         std::int64_t* inode) {
  int fd = -1;
  if (open_for_transfer(path, &fd) != S_OK) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  // The read that raised the fetch came with a descriptor of this very file: the bytes go
  // through it, and no write of the transfer waits for the reads service.
  if (const int offered = offered_transfer_descriptor(); offered >= 0) {
    struct stat event {};
    const int flags = ::fcntl(offered, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR && ::fstat(offered, &event) == 0 &&
        event.st_dev == st.st_dev && event.st_ino == st.st_ino) {
      if (const int dup = ::fcntl(offered, F_DUPFD_CLOEXEC, 0); dup >= 0) {
        ::close(fd);
        fd = dup;
      }
    }
  }
  auto open = std::make_shared<OpenFile>(fd);
  *file = std::make_pair(st.st_dev, st.st_ino);
  if (inode != nullptr) *inode = static_cast<std::int64_t>(st.st_ino);
  return open;
}

// Makes a deferred fetch the writer of its file, or a follower when another one writes.
void assign_writer(State& s, const std::shared_ptr<Request>& r) {
  if (!r->deferred || !r->file) return;
  auto& current = s.writers[*r->file];
  if (current == nullptr) {
    current = r;
    r->writer = true;
  }
}

// A job describing `request` to the provider of `conn`; the caller fills the parameters.
Job job_for(const Connection& conn, std::uint32_t type, const Request& r,
            const std::vector<std::uint8_t>& identity, std::int64_t file_id) {
  Job job;
  job.connection = conn.key;
  job.callback = conn.callbacks.at(type);
  job.info.connection_key = conn.key;
  job.info.callback_context = conn.context;
  job.info.sync_root_file_id = conn.root_file_id;
  job.info.file_id = file_id;
  job.info.file_size = r.file_size;
  job.identity = identity;
  job.identity_null = identity.empty();
  job.info.file_identity_length = static_cast<std::uint32_t>(identity.size());
  job.info.normalized_path = r.path;
  job.info.transfer_key = r.transfer_key;
  job.info.request_key = r.key;
  if ((conn.flags & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO) != 0) {
    const Requester who = current_requester();
    job.process = CfProcessInfo{who.process_id, who.image_path, std::string()};
  }
  return job;
}

// A CANCEL_FETCH_DATA for an open fetch, when the provider takes that callback.
void queue_cancel_locked(State& s, const Request& r, std::uint32_t flags) {
  const auto conn = s.connections.find(r.connection);
  if (conn == s.connections.end()) return;
  if (!conn->second.callbacks.contains(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA)) return;
  Job job;
  job.connection = conn->second.key;
  job.callback = conn->second.callbacks.at(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA);
  job.info.connection_key = conn->second.key;
  job.info.callback_context = conn->second.context;
  job.info.sync_root_file_id = conn->second.root_file_id;
  job.info.file_size = r.file_size;
  job.info.normalized_path = r.path;
  job.info.transfer_key = r.transfer_key;
  job.info.request_key = r.key;
  job.info.file_id = r.file ? static_cast<std::int64_t>(r.file->second) : 0;
  job.parameters.cancel.flags = flags;
  job.parameters.cancel.file_offset = r.required_offset;
  job.parameters.cancel.length = r.required_length;
  dispatch_locked(s, std::move(job));
}

std::int32_t wait_for(State& s, std::unique_lock<std::mutex>& lock,
                      const std::shared_ptr<Request>& r) {
  s.changed.wait(lock, [&] { return !r->requester_waiting; });
  const std::int32_t outcome = r->outcome;
  settle(s, r);
  return outcome;
}

}  // namespace filter_detail

}  // namespace yavorn::host
