// The requesters' side of the cloud filter: a program reading a missing range, a shell deleting or
// renaming a placeholder, and the raising of their requests.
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

// ---- Requesters ------------------------------------------------------------------------------

RequesterScope::RequesterScope(Requester requester) : previous_(t_requester) {
  t_requester = std::move(requester);
}

RequesterScope::~RequesterScope() {
  t_requester = previous_;
}

std::uint64_t new_requester_token() {
  return g_tokens.fetch_add(1);
}

namespace {

// What a fetch needs of its file, and the file open for its transfers.
struct FetchTarget {
  std::int64_t size = 0;
  std::uint64_t first_missing = 0;
  std::vector<std::uint8_t> identity;
  std::int64_t inode = 0;
  std::optional<FileKey> file;
  std::shared_ptr<OpenFile> open_file;
};

// A fetch raised by a read of an incomplete placeholder: everything it needs is read once,
// through the read's own descriptor, rather than by path once for each fact. None when that
// descriptor cannot take the transfers or holds anything else: the look by path decides.
std::optional<FetchTarget> look_through_offered() {
  const int offered = offered_transfer_descriptor();
  if (offered < 0) return std::nullopt;
  const int flags = ::fcntl(offered, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return std::nullopt;
  const record::Node node{"/proc/self/fd/" + std::to_string(offered), true};
  auto loaded = record::load(node);
  if (!loaded || loaded->kind != RecordKind::Placeholder || !S_ISREG(loaded->st.st_mode) ||
      loaded->record->directory || loaded->record->full) {
    return std::nullopt;
  }
  auto ranges = loaded->ranges ? std::move(*loaded->ranges) : record::load_ranges(node);
  if (!ranges) return std::nullopt;
  auto identity = xattr::get(node.path, record::kIdentityAttribute, true);
  if (!identity) return std::nullopt;
  const int fd = ::fcntl(offered, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  FetchTarget target;
  target.size = static_cast<std::int64_t>(loaded->st.st_size);
  target.first_missing =
      record::first_missing(*ranges, 0, static_cast<std::uint64_t>(loaded->st.st_size));
  if (*identity) target.identity.assign((*identity)->begin(), (*identity)->end());
  target.inode = static_cast<std::int64_t>(loaded->st.st_ino);
  target.file = std::make_pair(loaded->st.st_dev, loaded->st.st_ino);
  target.open_file = std::make_shared<OpenFile>(fd);
  return target;
}

// The same by the file's path; the status to return instead when no fetch is to be raised.
std::optional<std::int32_t> look_by_path(const std::string& posix, FetchTarget& target) {
  const auto record = read_record(posix);
  if (!record) return record.error();
  if (record->kind == RecordKind::Invalid) return STATUS_CLOUD_FILE_METADATA_CORRUPT;
  if (record->kind == RecordKind::Ordinary || record->directory || record->full) {
    return STATUS_SUCCESS;
  }
  const auto first_missing = first_missing_byte(posix);
  if (!first_missing) return first_missing.error();
  target.size = static_cast<std::int64_t>(record->logical_size);
  target.first_missing = *first_missing;
  target.identity = read_identity(posix).value_or(std::vector<std::uint8_t>{});
  // The transfers go to this very file, wherever it is moved meanwhile.
  target.open_file = open_for_fetch(posix, &target.file, &target.inode);
  if (!target.open_file) return STATUS_CLOUD_FILE_UNSUCCESSFUL;
  return std::nullopt;
}

// Runs a fetch's callback on its requester's thread, outside the lock. It is not counted
// among the connection's running callbacks: the requester is waiting for it anyway, and a
// disconnect must not wait for a download that only its own requester needs.
void run_on_requester_thread(Job& job) {
  job.info.file_identity = job.identity_null ? nullptr : job.identity.data();
  job.info.process_info = job.process ? &*job.process : nullptr;
  const bool before = std::exchange(t_on_requester_thread, true);
  try {
    job.callback(&job.info, &job.parameters);
  } catch (...) {
    // As on a dispatcher: a provider's fault stops at the filter.
  }
  t_on_requester_thread = before;
}

// One FETCH_DATA for the file at `path`, waited for.
std::int32_t raise_fetch_once(const std::string& path, std::uint32_t flags) {
  const std::string posix = fs::to_posix_path(path);
  std::optional<FetchTarget> looked = look_through_offered();
  // A read handed over by the reads service waits on this thread for its answer: its fetch
  // starts here rather than on a dispatcher.
  const bool here = looked.has_value();
  if (!looked) {
    looked.emplace();
    if (const auto status = look_by_path(posix, *looked)) return *status;
  }
  // A read's path is the kernel's name of its descriptor: resolved already.
  const auto root = here ? sync_roots::root_of_resolved(posix) : sync_roots::root_of(posix);
  if (!root) return STATUS_CLOUD_FILE_PROVIDER_NOT_RUNNING;
  const std::int64_t size = looked->size;
  // Full hydration: everything from the first missing block on.
  const auto start =
      static_cast<std::int64_t>(looked->first_missing) / CF_TRANSFER_BLOCK * CF_TRANSFER_BLOCK;
  if (start >= size) return STATUS_SUCCESS;
  const std::vector<std::uint8_t>& identity = looked->identity;
  const std::int64_t inode = looked->inode;
  const std::optional<FileKey> file = looked->file;
  auto open_file = std::move(looked->open_file);

  State& s = state();
  std::unique_lock lock(s.mu);
  Connection* conn = connection_of_root(s, root->id);
  if (conn == nullptr || !conn->callbacks.contains(CF_CALLBACK_TYPE_FETCH_DATA)) {
    return STATUS_CLOUD_FILE_PROVIDER_NOT_RUNNING;
  }
  auto r = std::make_shared<Request>();
  r->key = s.next_request++;
  r->kind = Kind::Fetch;
  r->connection = conn->key;
  r->path = posix;
  r->file = file;
  // The file of the open descriptor, as the look found it.
  r->generation =
      file ? content_generation(file->first, file->second) : content_generation(open_file->fd);
  r->open_file = std::move(open_file);
  r->file_size = size;
  r->required_offset = start;
  r->required_length = size - start;
  r->deferred = true;
  r->transfer_key = acquire_transfer_key(s, file);
  r->holds_key = true;
  r->requester_waiting = true;
  r->token = current_requester().token;
  r->deadline = now() + CF_REQUEST_TIMEOUT;
  s.requests.emplace(r->key, r);
  assign_writer(s, r);
  Job job = job_for(*conn, CF_CALLBACK_TYPE_FETCH_DATA, *r, identity, inode);
  job.parameters.fetch_data.flags = flags;
  job.parameters.fetch_data.required_file_offset = r->required_offset;
  job.parameters.fetch_data.required_length = r->required_length;
  job.parameters.fetch_data.optional_file_offset = r->required_offset;
  job.parameters.fetch_data.optional_length = r->required_length;
  if (here) {
    lock.unlock();
    const Request* const outer = std::exchange(t_own_request, r.get());
    run_on_requester_thread(job);
    t_own_request = outer;
    lock.lock();
  } else {
    dispatch_locked(s, std::move(job));
  }
  return wait_for(s, lock, r);
}

}  // namespace

bool callback_on_requester_thread() {
  return t_on_requester_thread;
}

std::int32_t raise_fetch_data(const std::string& path, std::uint64_t /*offset*/,
                              std::uint64_t /*length*/, std::uint32_t flags) {
  for (;;) {
    const std::int32_t result = raise_fetch_once(path, flags);
    if (result != kRaiseAgain) return result;
  }
}

std::int32_t raise_notify_delete(const std::string& path, bool is_directory) {
  return raise_notify(Kind::Delete, path, std::string(), is_directory);
}

std::int32_t raise_notify_rename(const std::string& path, const std::string& target,
                                 bool is_directory) {
  return raise_notify(Kind::Rename, path, target, is_directory);
}

std::size_t abort_requests(std::uint64_t token) {
  State& s = state();
  std::unique_lock lock(s.mu);
  std::vector<std::shared_ptr<Request>> aborted;
  for (const auto& [key, r] : s.requests) {
    if (r->token == token && r->requester_waiting) aborted.push_back(r);
  }
  for (const auto& r : aborted) {
    if (r->kind == Kind::Fetch && r->provider_open) {
      queue_cancel_locked(s, *r, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
    }
    if (r->kind == Kind::Fetch)
      fail_fetch(s, lock, r, STATUS_CLOUD_FILE_REQUEST_ABORTED);
    else
      close_request(s, r, STATUS_CLOUD_FILE_REQUEST_ABORTED);
  }
  return aborted.size();
}

}  // namespace yavorn::host
