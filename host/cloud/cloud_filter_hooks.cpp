// What tests reach the cloud filter through: injected callbacks, the journal of CfExecute calls,
// the deadline clock, the open requests of a root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "host/cloud/cloud_filter.h"
#include "host/cloud/cloud_filter_shared.h"
#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs.h"
#include "host/files/hydrate_hook.h"
#include "host/files/record.h"
#include "host/files/xattr.h"
#include "host/user/sync_roots.h"

namespace yavorn::host {

using namespace filter_detail;

// ---- Test support ----------------------------------------------------------------------------

InjectResult inject_callback(std::string_view root, std::uint32_t type, CfCallbackInfo info,
                             CfCallbackParameters parameters) {
  const auto folder = sync_roots::folder_from_path(root);
  if (!folder) return {folder.error(), {}};
  const auto record = sync_roots::root_of(*folder);
  if (!record) return {hresult_from_nt(STATUS_CLOUD_FILE_NOT_UNDER_SYNC_ROOT), {}};
  std::optional<FileKey> file;
  std::shared_ptr<OpenFile> open_file;
  // The file is opened before the filter's lock is taken. If the open yields nothing, the request
  // is still entered below, but without a file and never as deferred.
  if (type == CF_CALLBACK_TYPE_FETCH_DATA) {
    open_file = open_for_fetch(fs::to_posix_path(info.normalized_path), &file, nullptr);
  }

  State& s = state();
  std::lock_guard guard(s.mu);
  Connection* conn = connection_of_root(s, record->id);
  if (conn == nullptr) return {kNoProvider, {}};
  if (!conn->callbacks.contains(type)) return {E_INVALIDARG, {}};
  Job job;
  job.connection = conn->key;
  job.callback = conn->callbacks.at(type);
  // The job keeps its own copy of the identity and process info, because the callback is
  // dispatched and may run after the caller's buffers are gone. identity_null tells a null
  // identity from an empty one.
  if (info.file_identity != nullptr) {
    job.identity.assign(info.file_identity, info.file_identity + info.file_identity_length);
    job.identity_null = false;
  }
  if (info.process_info != nullptr) job.process = *info.process_info;
  // Keys given by the caller are kept; only zero is replaced, from counters read under the lock.
  if (info.transfer_key == 0) info.transfer_key = s.next_transfer++;
  if (info.request_key == 0) info.request_key = s.next_request++;
  info.connection_key = conn->key;
  info.callback_context = conn->context;
  job.info = std::move(info);
  job.parameters = std::move(parameters);

  // Only these three types wait for an answer, so the others are dispatched with no entry in the
  // table.
  if (type == CF_CALLBACK_TYPE_FETCH_DATA || type == CF_CALLBACK_TYPE_NOTIFY_DELETE ||
      type == CF_CALLBACK_TYPE_NOTIFY_RENAME) {
    auto r = std::make_shared<Request>();
    r->key = job.info.request_key;
    r->transfer_key = job.info.transfer_key;
    r->connection = conn->key;
    r->kind = type == CF_CALLBACK_TYPE_FETCH_DATA      ? Kind::Fetch
              : type == CF_CALLBACK_TYPE_NOTIFY_DELETE ? Kind::Delete
                                                       : Kind::Rename;
    r->path = fs::to_posix_path(job.info.normalized_path);
    r->file_size = std::max<std::int64_t>(job.info.file_size, 0);
    r->required_offset = std::max<std::int64_t>(job.parameters.fetch_data.required_file_offset, 0);
    r->required_length = std::max<std::int64_t>(job.parameters.fetch_data.required_length, 0);
    // abort_requests passes over this request, since it takes only those with a waiting requester.
    // The deadline still applies.
    r->requester_waiting = false;
    r->deadline = now() + CF_REQUEST_TIMEOUT;
    if (r->kind == Kind::Fetch && open_file) {
      r->file = file;
      r->generation = content_generation(open_file->fd);
      r->open_file = std::move(open_file);
      // Deferred only if the required range ends exactly at the file size: with a size of 10000,
      // offset 4096 and length 5904 qualify, while offset 4096 and length 4096 end at 8192 and do
      // not.
      r->deferred =
          r->required_length > 0 && r->required_offset + r->required_length == r->file_size;
    }
    s.requests[r->key] = r;
    assign_writer(s, r);
  }
  // The keys are copied out first, because the job is moved away by the dispatch. The request is
  // already in the table by then, so an immediate answer can find it.
  InjectedRequest keys{conn->key, job.info.transfer_key, job.info.request_key};
  dispatch_locked(s, std::move(job));
  return {S_OK, keys};
}

void set_execute_observer(std::function<void(const ExecuteRecord&)> observer) {
  State& s = state();
  std::lock_guard guard(s.observer_mu);
  s.observer = std::move(observer);
}

void set_deadline_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  State& s = state();
  std::lock_guard guard(s.clock_mu);
  s.clock = std::move(clock);
}

void expire_deadlines() {
  // One reading of the clock judges all requests alike. A deadline equal to it has expired.
  const auto at = now();
  State& s = state();
  std::unique_lock lock(s.mu);
  // Requests are gathered before any is failed, as fail_fetch is handed the lock and the table may
  // change meanwhile. The shared pointers keep them alive.
  std::vector<std::shared_ptr<Request>> expired;
  for (const auto& [key, r] : s.requests) {
    if (r->deadline <= at) expired.push_back(r);
  }
  for (const auto& r : expired) {
    // The cancel is queued before the request is failed, and only while the provider still has the
    // fetch open.
    if (r->kind == Kind::Fetch && r->provider_open) {
      queue_cancel_locked(s, *r, CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
    }
    if (r->kind == Kind::Fetch)
      fail_fetch(s, lock, r, STATUS_CLOUD_FILE_REQUEST_TIMEOUT);
    else
      close_request(s, r, STATUS_CLOUD_FILE_REQUEST_TIMEOUT);
  }
}

std::size_t open_requests(std::string_view root) {
  const auto folder = sync_roots::folder_from_path(root);
  if (!folder) return 0;
  State& s = state();
  std::lock_guard guard(s.mu);
  std::size_t count = 0;
  for (const auto& [key, r] : s.requests) {
    // A request holds just its connection's key, so one whose connection has left the table is not
    // counted.
    const auto conn = s.connections.find(r->connection);
    if (conn != s.connections.end() && conn->second.root_path == *folder) ++count;
  }
  return count;
}

std::string connection_lock_path(std::string_view root) {
  const auto found = root_itself(root);
  if (!found) return std::string();
  return lock_file_for(found->first.id);
}

}  // namespace yavorn::host
