/*
 * Connects a provider to a sync root, queues delete and rename requests for it and takes its
 * answers. Requests and connections sit in one shared state under one mutex, which is released
 * around content writes, punches and presence checks, so a request may change or end meanwhile.
 * cf_connect_sync_root comes first; cf_execute then matches each answer by request key, connection
 * and transfer key. Fetched bytes are written unexposed and exposed together (a writer), only
 * counted (a follower), or exposed transfer by transfer. cf_disconnect_sync_root ends what is open
 * and gives up the root.
 */
#include "host/cloud/cloud_filter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/cloud/cloud_filter_shared.h"
#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs.h"
#include "host/files/hydrate_hook.h"
#include "host/files/record.h"
#include "host/user/sync_roots.h"

namespace yavorn::host {

using namespace filter_detail;

namespace {

const std::int32_t kInvalidRequest = hresult_from_nt(STATUS_CLOUD_FILE_INVALID_REQUEST);

// Calls a copy of the observer after observer_mu is released, so an observer that needs that mutex
// again does not deadlock. Both callers have let go of the state lock by then too.
void observe(const ExecuteRecord& record) {
  State& s = state();
  std::function<void(const ExecuteRecord&)> observer;
  {
    std::lock_guard guard(s.observer_mu);
    observer = s.observer;
  }
  if (observer) observer(record);
}

// Counts the covered bytes inside the required range, clipping each piece, since a provider may
// send more than was asked. With required offset 4096 and length 8192, covered [0, 8192) counts as
// 4096. The pieces must not overlap, or bytes would count twice; add_covered sees to that.
std::int64_t covered_length(const Request& r) {
  std::int64_t total = 0;
  const std::int64_t lo = r.required_offset;
  const std::int64_t hi = r.required_offset + r.required_length;
  for (const auto& [b, e] : r.covered) {
    const std::int64_t from = std::max(b, lo);
    const std::int64_t to = std::min(e, hi);
    if (to > from) total += to - from;
  }
  return total;
}

// Keeps the ranges sorted and disjoint, ends exclusive, and joins those that touch: [0, 4096) and
// then [4096, 8192) become [0, 8192). A range sent twice adds nothing.
void add_covered(Request& r, std::int64_t begin, std::int64_t end) {
  r.covered.emplace_back(begin, end);
  std::sort(r.covered.begin(), r.covered.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  for (const auto& range : r.covered) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  r.covered = std::move(merged);
}

// Gives 0 for an item that cannot be reached; a link at the last name is followed.
std::int64_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_ino) : 0;
}

// Zero-padded to 16 digits: 255 becomes 00000000000000ff.
std::string hex64(std::uint64_t v) {
  return fmt::format("{:016x}", v);
}

// The 64-bit FNV-1a hash, with multiplication wrapping modulo 2^64. Lock file names come from it,
// so processes that computed it differently would lock different files for the same root.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

namespace filter_detail {

// The id is hashed so that one of any length or with any characters, slashes included, gives a
// plain file name of fixed length.
std::string lock_file_for(const std::string& root_id) {
  return sync_roots::state_folder() + "/connections/" + hex64(fnv1a(root_id)) + ".lock";
}

// The registered root whose folder `path` is.
std::optional<std::pair<sync_roots::SyncRootRecord, std::string>> root_itself(
    std::string_view path) {
  const auto folder = sync_roots::folder_from_path(path);
  if (!folder) return std::nullopt;
  const auto root = sync_roots::root_of(*folder);
  if (!root) return std::nullopt;
  const auto root_folder = sync_roots::folder_from_path(root->path);
  // A folder somewhere inside a root is not the root itself, so only equal folders pass, both
  // brought to the same form by folder_from_path.
  if (!root_folder || *root_folder != *folder) return std::nullopt;
  return std::make_pair(*root, *folder);
}

}  // namespace filter_detail

namespace {

// The timer thread is detached, so nothing joins it; the once flag keeps later connections from
// starting another.
void install_raiser_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_fetch_raiser(raise_fetch_data);
    std::thread(timer_loop).detach();
  });
}

// Renews the deadline of a fetch and reports whether its requester's bytes are on disk now.
struct WaitingFetch {
  // Taken under the lock so that the disk can be checked without it; the shared pointers keep the
  // request and its open file alive meanwhile.
  std::shared_ptr<Request> request;
  std::shared_ptr<OpenFile> open_file;
  std::string path;
  std::int64_t offset;
  std::int64_t length;
};

// Finishes the waiting fetches of one transfer key whose required range is on disk, whichever
// request brought the bytes. It is entered and left with the lock held but may release it in
// between, so a caller must check again whatever it relies on afterwards.
void complete_present_fetches(State& s, std::unique_lock<std::mutex>& lock,
                              CfTransferKey transfer_key, const Request* finished = nullptr) {
  std::vector<WaitingFetch> waiting;
  for (const auto& [key, r] : s.requests) {
    if (r->kind == Kind::Fetch && r->transfer_key == transfer_key && r->requester_waiting &&
        r.get() != finished) {
      waiting.push_back({r, r->open_file, r->path, r->required_offset, r->required_length});
    }
  }
  if (waiting.empty()) return;
  lock.unlock();
  std::vector<bool> present;
  for (const auto& w : waiting) {
    const auto offset = static_cast<std::uint64_t>(w.offset);
    const auto length = static_cast<std::uint64_t>(w.length);
    const auto on_disk = w.open_file ? fd_range_present(w.open_file->fd, offset, length)
                                     : range_present(w.path, offset, length);
    // A check that fails counts as not present: the requester keeps waiting rather than being told
    // of bytes nobody has seen.
    present.push_back(on_disk.value_or(false));
  }
  lock.lock();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (!present[i]) continue;
    finish_requester(s, *waiting[i].request, STATUS_SUCCESS);
    settle(s, waiting[i].request);
  }
}

// Punches out what a failed writer wrote, then fails its requester and the followers of its
// file with the writer's status. Called with the lock held, once no transfer of it is writing.
void finish_failed_writer(State& s, std::unique_lock<std::mutex>& lock,
                          const std::shared_ptr<Request>& r) {
  // Taking the list leaves it empty, so the same ranges are not punched a second time.
  const std::vector<ByteRange> written = std::exchange(r->written, {});
  if (r->open_file && !written.empty()) {
    // This copy keeps the descriptor open while the lock is released.
    const auto open_file = r->open_file;
    lock.unlock();
    punch_unexposed(open_file->fd, written);
    lock.lock();
  }
  const std::int32_t status = r->failed_with.value_or(STATUS_CLOUD_FILE_UNSUCCESSFUL);
  finish_requester(s, *r, status);
  if (r->file) {
    // What the followers waited for will not come. The writer's requester giving up says
    // nothing of the content: they ask again, and the first of them writes.
    const bool again = status == STATUS_CLOUD_FILE_REQUEST_ABORTED;
    // Gathered before any follower is touched, so the loop over the table does not depend on what
    // finishing or closing a request does to it.
    std::vector<std::shared_ptr<Request>> followers;
    for (const auto& [key, other] : s.requests) {
      if (other != r && other->kind == Kind::Fetch && other->file == r->file && !other->writer &&
          other->deferred && other->requester_waiting) {
        followers.push_back(other);
      }
    }
    for (const auto& other : followers) {
      if (!again) {
        finish_requester(s, *other, status);
        continue;
      }
      // The follower's own request to the provider may still be open; it is called off before the
      // follower is closed to ask afresh.
      if (other->provider_open) queue_cancel_locked(s, *other, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
      close_request(s, other, kRaiseAgain);
    }
    // Only this writer's own entry is removed: the lock was released for the punch, and the file
    // may have another writer by now.
    const auto it = s.writers.find(*r->file);
    if (it != s.writers.end() && it->second == r) s.writers.erase(it);
  }
  settle(s, r);
}

}  // namespace

namespace filter_detail {

// Ends a fetch that failed (the provider's status, a deadline, an abort, a disconnect). A
// writer's bytes are punched out before its requester learns it.
void fail_fetch(State& s, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Request>& r,
                std::int32_t status) {
  // A writer that failed already finishes once its punch is done.
  if (r->failed_with) return;
  // Not a writer, or one whose bytes are all written and being exposed: nothing to punch.
  if (!r->writer || !r->provider_open) {
    close_request(s, r, status);
    return;
  }
  // Setting this first makes a second failure return early, and tells a transfer still writing,
  // once it has the lock back, that the fetch is lost.
  r->failed_with = status;
  r->provider_open = false;
  // A transfer still writing finishes it when it is done.
  if (r->writes_in_flight == 0) finish_failed_writer(s, lock, r);
}

}  // namespace filter_detail

namespace {

// A writer that has transferred its whole range: its bytes are synced once and exposed, and
// every reader whose range is on disk now goes on.
void complete_writer(State& s, std::unique_lock<std::mutex>& lock,
                     const std::shared_ptr<Request>& r) {
  // Closed before the lock is released: cf_execute then refuses further transfers, and fail_fetch
  // no longer takes this for a writer whose bytes it must punch while they are being exposed.
  r->provider_open = false;
  const std::vector<ByteRange> written = std::exchange(r->written, {});
  const auto open_file = r->open_file;
  lock.unlock();
  std::int32_t exposed = expose_written(open_file->fd, written, r->generation);
  // The bytes are punched here because the request's own list is already empty;
  // finish_failed_writer below then only passes on the failure.
  if (exposed != S_OK) punch_unexposed(open_file->fd, written);
  lock.lock();
  if (exposed != S_OK) {
    r->failed_with = STATUS_CLOUD_FILE_UNSUCCESSFUL;
    finish_failed_writer(s, lock, r);
    return;
  }
  // Removed before complete_present_fetches can release the lock: a follower whose range is fully
  // sent meanwhile finds no writer and finishes at once, instead of waiting for one that is done.
  const auto it = s.writers.find(*r->file);
  if (it != s.writers.end() && it->second == r) s.writers.erase(it);
  // The writer's own requester is finished below without a look at the disk.
  complete_present_fetches(s, lock, r->transfer_key, r.get());
  // Its bytes are all written; a requester whose range is still missing learns it from its
  // own check.
  finish_requester(s, *r, STATUS_SUCCESS);
  settle(s, r);
}

// Takes one transfer of a fetch, entered with the lock held. A failure status ends the fetch;
// otherwise the range is checked first, and then the bytes are counted, written unexposed or
// written and exposed, depending on whether the request is a follower, a writer or neither.
std::int32_t execute_transfer(State& s, std::unique_lock<std::mutex>& lock,
                              const std::shared_ptr<Request>& r, const CfOperationParameters& p) {
  if (r->kind != Kind::Fetch) return E_INVALIDARG;
  if (p.completion_status != STATUS_SUCCESS) {
    // Reporting a failure is itself a valid call, so the provider gets S_OK and the status goes to
    // the requester.
    fail_fetch(s, lock, r, p.completion_status);
    return S_OK;
  }
  if (p.offset < 0 || p.length < 0) return E_INVALIDARG;
  if (p.offset % CF_TRANSFER_BLOCK != 0) return E_INVALIDARG;
  // An empty transfer at an aligned offset is accepted, even without a buffer, but changes
  // nothing, not even the deadline.
  if (p.length == 0) return S_OK;
  if (p.buffer == nullptr) return E_INVALIDARG;
  const std::int64_t end = p.offset + p.length;
  if (end > r->file_size) return E_INVALIDARG;
  // Only the tail of the file may fall short of a whole block. In a file of two blocks and one
  // byte, a single byte at the start of the third block passes, while a single byte at offset 0 is
  // refused.
  if (p.length % CF_TRANSFER_BLOCK != 0 && end != r->file_size) return E_INVALIDARG;
  const std::span bytes(static_cast<const std::uint8_t*>(p.buffer),
                        static_cast<std::size_t>(p.length));
  const auto offset = static_cast<std::uint64_t>(p.offset);

  if (r->deferred && !r->writer) {
    // A follower: the writer's bytes serve its requester.
    r->deadline = now() + CF_REQUEST_TIMEOUT;
    add_covered(*r, p.offset, end);
    // The provider has sent everything, so the request closes on its side, but while the file has
    // a writer the requester goes on waiting for that writer's bytes. With no writer left it is
    // finished here.
    if (covered_length(*r) >= r->required_length) {
      r->provider_open = false;
      const auto writer = r->file ? s.writers.find(*r->file) : s.writers.end();
      if (writer == s.writers.end()) finish_requester(s, *r, STATUS_SUCCESS);
      settle(s, r);
    }
    return S_OK;
  }

  if (r->deferred) {
    // Counted while the lock is released, so that a failure arriving meanwhile leaves the punch to
    // the last transfer out instead of punching beneath a running write.
    ++r->writes_in_flight;
    const auto open_file = r->open_file;
    std::vector<ByteRange> written;
    lock.unlock();
    const std::int32_t result = write_unexposed(open_file->fd, offset, bytes, &written);
    lock.lock();
    --r->writes_in_flight;
    // Whatever ranges the write reported are kept even if it failed, so that a later punch takes
    // them out too.
    r->written.insert(r->written.end(), written.begin(), written.end());
    r->written = record::merge(std::move(r->written));
    if (r->failed_with) {
      // Failed while this transfer was writing: the last one out punches.
      if (r->writes_in_flight == 0) finish_failed_writer(s, lock, r);
      return result == S_OK ? S_OK : result;
    }
    // A failed write goes back to the provider without ending the fetch or renewing its deadline;
    // the request stays open, so the range can be sent again.
    if (result != S_OK) return result;
    const auto deadline = now() + CF_REQUEST_TIMEOUT;
    r->deadline = deadline;
    // Its followers wait for these very bytes: their time runs with the writer's.
    for (const auto& [key, other] : s.requests) {
      if (other != r && other->file == r->file && other->deferred && other->requester_waiting)
        other->deadline = deadline;
    }
    add_covered(*r, p.offset, end);
    // Exposing must wait for the other transfers. If two threads send half each, the first back
    // still sees one write in flight and leaves; the second sees none and full coverage, and
    // completes the writer.
    if (r->provider_open && r->writes_in_flight == 0 && covered_length(*r) >= r->required_length) {
      complete_writer(s, lock, r);
    }
    return S_OK;
  }

  // A range short of the end of the file is exposed transfer by transfer.
  const std::string path = r->path;
  // Copied before the lock is released, as the request may end during the write; the descriptor
  // stays open through this pointer.
  const auto open_file = r->open_file;
  lock.unlock();
  std::int32_t written = S_OK;
  if (open_file) {
    std::vector<ByteRange> ranges;
    written = write_unexposed(open_file->fd, offset, bytes, &ranges);
    if (written == S_OK) written = expose_written(open_file->fd, ranges);
  } else {
    written = write_transfer(path, offset, bytes);
  }
  lock.lock();
  if (written != S_OK) return written;
  // The request may have ended (disconnect, deadline) while the bytes were written.
  if (!s.requests.contains(r->key)) return S_OK;
  r->deadline = now() + CF_REQUEST_TIMEOUT;
  add_covered(*r, p.offset, end);
  const CfTransferKey transfer_key = r->transfer_key;
  complete_present_fetches(s, lock, transfer_key);
  // Looked up again because the call above may have finished and settled this very request, or
  // released the lock while it ended some other way.
  if (s.requests.contains(r->key) && covered_length(*r) >= r->required_length) {
    // The provider has sent all it was asked for.
    r->provider_open = false;
    if (r->requester_waiting) {
      // Its bytes were written but are not all on disk (another writer took them back):
      // the requester learns it from its own check.
      finish_requester(s, *r, STATUS_SUCCESS);
    }
    settle(s, r);
  }
  return S_OK;
}

}  // namespace

namespace filter_detail {

// Asks the provider about a delete or rename and waits for its answer. STATUS_SUCCESS lets the
// operation go on, and is also the answer, without asking, for an item that is no placeholder or
// lies beneath no root.
std::int32_t raise_notify(Kind kind, const std::string& path, const std::string& target,
                          bool is_directory) {
  const std::string posix = fs::to_posix_path(path);
  const auto record = read_record(posix);
  if (!record || record->kind == RecordKind::Ordinary) return STATUS_SUCCESS;
  const auto root = sync_roots::root_of(posix);
  if (!root) return STATUS_SUCCESS;
  // Identity and inode are read before the lock is taken, so that this disk work does not hold up
  // other requests.
  auto identity = read_identity(posix).value_or(std::vector<std::uint8_t>{});
  const std::int64_t inode = inode_of(posix);
  const bool directory = is_directory || record->directory;
  std::uint32_t flags = 0;
  std::string target_posix;
  if (kind == Kind::Delete) {
    if (directory) flags |= CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY;
  } else {
    target_posix = fs::to_posix_path(target);
    flags |= CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE;
    if (directory) flags |= CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY;
    // The source is known to lie in a root by now. The target is in scope only beneath that same
    // root: a move into another registered root counts as leaving.
    const auto target_root = sync_roots::root_of(target_posix);
    if (target_root && target_root->id == root->id)
      flags |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  }

  State& s = state();
  std::unique_lock lock(s.mu);
  Connection* conn = connection_of_root(s, root->id);
  const std::uint32_t type =
      kind == Kind::Delete ? CF_CALLBACK_TYPE_NOTIFY_DELETE : CF_CALLBACK_TYPE_NOTIFY_RENAME;
  // A provider that is not connected, or takes no notice, lets the operation happen.
  if (conn == nullptr || !conn->callbacks.contains(type)) return STATUS_SUCCESS;
  auto r = std::make_shared<Request>();
  r->key = s.next_request++;
  r->kind = kind;
  r->connection = conn->key;
  r->path = posix;
  r->file_size = static_cast<std::int64_t>(record->logical_size);
  r->transfer_key = acquire_transfer_key(s, std::nullopt);
  r->requester_waiting = true;
  r->token = current_requester().token;
  r->deadline = now() + CF_REQUEST_TIMEOUT;
  // The request enters the table under the same lock that queues its job, so an answer can be
  // matched by key however soon it comes.
  s.requests.emplace(r->key, r);
  Job job = job_for(*conn, type, *r, identity, inode);
  if (kind == Kind::Delete) {
    job.parameters.delete_.flags = flags;
  } else {
    job.parameters.rename.flags = flags;
    job.parameters.rename.target_path = target_posix;
  }
  dispatch_locked(s, std::move(job));
  return wait_for(s, lock, r);
}

}  // namespace filter_detail

// ---- Connections -----------------------------------------------------------------------------

std::int32_t cf_connect_sync_root(std::string_view sync_root_path,
                                  std::span<const CfCallbackRegistration> callback_table,
                                  const void* callback_context, std::uint32_t connect_flags,
                                  CfConnectionKey* connection_key) {
  if (const auto fault = faults::take("CfConnectSyncRoot")) return *fault;
  if (connection_key == nullptr) return E_POINTER;
  std::map<std::uint32_t, CfCallback> callbacks;
  bool ended = false;
  // The table must end with a CF_CALLBACK_TYPE_NONE entry although the span has a length; entries
  // after it are ignored. A type listed twice keeps its last callback.
  for (const auto& entry : callback_table) {
    if (entry.type == CF_CALLBACK_TYPE_NONE) {
      ended = true;
      break;
    }
    if (entry.callback == nullptr || entry.type > CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION) {
      return E_INVALIDARG;
    }
    callbacks[entry.type] = entry.callback;
  }
  if (!ended) return E_INVALIDARG;

  const auto given = sync_roots::folder_from_path(sync_root_path);
  if (!given) return given.error();
  const auto root = root_itself(*given);
  // Also the answer for a folder inside a root: only the root's own folder can be connected.
  if (!root) return hresult_from_nt(STATUS_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  const auto folder = sync_roots::ensure_state_folder();
  if (!folder) return folder.error();
  const std::string lock_dir = *folder + "/connections";
  // An earlier connection may have made the folder already, which is no failure.
  if (::mkdir(lock_dir.c_str(), 0700) != 0 && errno != EEXIST) return hresult_from_errno(errno);
  const std::string lock_path = lock_file_for(root->first.id);
  // O_CLOEXEC keeps a program started from this process from inheriting the descriptor, and the
  // lock with it.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return hresult_from_errno(errno);
  // An flock belongs to the open file description, and each connect opens the file anew, so a
  // second connect is refused from this process as well as from another. LOCK_NB makes it fail
  // instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return hresult_from_nt(STATUS_CLOUD_FILE_ALREADY_CONNECTED);
    return hresult_from_errno(err);
  }

  install_raiser_once();
  State& s = state();
  std::lock_guard guard(s.mu);
  Connection conn;
  conn.key = s.next_connection++;
  conn.root_id = root->first.id;
  conn.root_path = root->second;
  conn.root_file_id = inode_of(root->second);
  conn.callbacks = std::move(callbacks);
  conn.context = callback_context;
  conn.flags = connect_flags;
  // The connection owns the descriptor from here on; cf_disconnect_sync_root closes it.
  conn.lock_fd = fd;
  *connection_key = conn.key;
  s.connections.emplace(conn.key, std::move(conn));
  return S_OK;
}

// Ends the connection's requests, drops its queued jobs, waits for its running callbacks and only
// then closes the lock file. Closing it earlier would let a new provider connect while callbacks
// of the old one still run.
std::int32_t cf_disconnect_sync_root(CfConnectionKey connection_key) {
  if (const auto fault = faults::take("CfDisconnectSyncRoot")) return *fault;
  State& s = state();
  std::unique_lock lock(s.mu);
  const auto it = s.connections.find(connection_key);
  if (it == s.connections.end()) return E_INVALIDARG;
  // Gathered first, since fail_fetch may release the lock and the table may change before the loop
  // is through.
  std::vector<std::shared_ptr<Request>> ending;
  for (const auto& [key, r] : s.requests) {
    if (r->connection == connection_key) ending.push_back(r);
  }
  for (const auto& r : ending) {
    if (r->kind == Kind::Fetch)
      fail_fetch(s, lock, r, STATUS_CLOUD_FILE_PROVIDER_TERMINATED);
    else
      close_request(s, r, STATUS_CLOUD_FILE_PROVIDER_TERMINATED);
  }
  std::erase_if(s.jobs, [&](const Job& job) { return job.connection == connection_key; });
  // A callback of this very connection may be the caller; it cannot wait for itself.
  const int self = t_in_callback == connection_key ? 1 : 0;
  s.changed.wait(lock, [&] {
    const auto conn = s.connections.find(connection_key);
    return conn == s.connections.end() || conn->second.running <= self;
  });
  // The wait released the lock, so the iterator found at the start may no longer be valid.
  const auto conn = s.connections.find(connection_key);
  // Another thread disconnected it during the wait and has closed the lock file already.
  if (conn == s.connections.end()) return S_OK;
  ::close(conn->second.lock_fd);
  s.connections.erase(conn);
  // Wakes another disconnect of this connection, whose wait also ends once the entry is gone.
  s.changed.notify_all();
  return S_OK;
}

// ---- Provider calls --------------------------------------------------------------------------

std::int32_t cf_execute(const CfOperationInfo& operation, const CfOperationParameters& parameters) {
  // Filled before any check, so that the observer sees refused calls too.
  ExecuteRecord record;
  record.operation = operation;
  record.flags = parameters.flags;
  record.completion_status = parameters.completion_status;
  record.has_buffer = parameters.buffer != nullptr;
  record.offset = parameters.offset;
  record.length = parameters.length;

  bool own_fetch_done = false;
  // The lock lives inside this lambda, so the observer and answer_early run without it.
  auto result = [&]() -> std::int32_t {
    if (const auto fault = faults::take("CfExecute")) return *fault;
    if (parameters.flags != 0) return E_INVALIDARG;
    State& s = state();
    std::unique_lock lock(s.mu);
    const auto it = s.requests.find(operation.request_key);
    if (it == s.requests.end()) return kInvalidRequest;
    // This copy keeps the request alive even if handling the operation removes it from the table.
    const std::shared_ptr<Request> r = it->second;
    // A matching request key is not enough: the connection and transfer key must agree too, and
    // the provider's side must still be open, which it no longer is once the whole range has been
    // sent.
    if (!r->provider_open || r->connection != operation.connection_key ||
        r->transfer_key != operation.transfer_key) {
      return kInvalidRequest;
    }
    switch (operation.type) {
      case CF_OPERATION_TYPE_TRANSFER_DATA: {
        const std::int32_t done = execute_transfer(s, lock, r, parameters);
        // The last transfer of this thread's own fetch put every byte on disk: its reader
        // need not wait for the rest of the callback.
        own_fetch_done =
            r.get() == t_own_request && !r->requester_waiting && r->outcome == STATUS_SUCCESS;
        return done;
      }
      case CF_OPERATION_TYPE_ACK_DELETE:
      case CF_OPERATION_TYPE_ACK_RENAME: {
        const Kind wanted =
            operation.type == CF_OPERATION_TYPE_ACK_DELETE ? Kind::Delete : Kind::Rename;
        if (r->kind != wanted) return E_INVALIDARG;
        // The provider's verdict, success or refusal, is the status the request is closed with.
        close_request(s, r, parameters.completion_status);
        return S_OK;
      }
      default:
        return E_NOTIMPL;
    }
  }();
  record.result = result;
  // Only a transfer that was taken has a length the buffer is known to hold.
  if (result == S_OK && operation.type == CF_OPERATION_TYPE_TRANSFER_DATA &&
      parameters.completion_status == STATUS_SUCCESS && parameters.buffer != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(parameters.buffer);
    record.bytes.assign(bytes, bytes + parameters.length);
  }
  observe(record);
  if (own_fetch_done) answer_early();
  return result;
}

// Gives every open fetch with this connection and transfer key a fresh CF_REQUEST_TIMEOUT, so a
// slow provider that keeps reporting does not run out of time. The amounts only have to be
// non-negative and are not compared with each other. With no such fetch the answer is
// kInvalidRequest.
std::int32_t cf_report_provider_progress(CfConnectionKey connection_key, CfTransferKey transfer_key,
                                         std::int64_t provider_progress_total,
                                         std::int64_t provider_progress_completed) {
  auto result = [&]() -> std::int32_t {
    if (const auto fault = faults::take("CfReportProviderProgress")) return *fault;
    if (provider_progress_total < 0 || provider_progress_completed < 0) return E_INVALIDARG;
    State& s = state();
    std::lock_guard guard(s.mu);
    bool found = false;
    const auto deadline = now() + CF_REQUEST_TIMEOUT;
    for (auto& [key, r] : s.requests) {
      if (r->kind == Kind::Fetch && r->connection == connection_key &&
          r->transfer_key == transfer_key && r->provider_open) {
        r->deadline = deadline;
        found = true;
      }
    }
    return found ? S_OK : kInvalidRequest;
  }();
  ExecuteRecord record;
  record.operation.type = 0xFFFFFFFF;
  record.operation.connection_key = connection_key;
  record.operation.transfer_key = transfer_key;
  record.progress = true;
  // In a progress record these two hold the total and the completed amount, not a byte range.
  record.offset = provider_progress_total;
  record.length = provider_progress_completed;
  record.result = result;
  observe(record);
  return result;
}

}  // namespace yavorn::host
