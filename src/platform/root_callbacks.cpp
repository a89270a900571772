/*
 * Answers a sync root's callbacks: it fills files on demand and lets deletes and renames through
 * or refuses them. A fetch is registered with the hydrator and in `pending_`, then runs on the
 * requester's thread or on a pool worker, its bytes going out through a `FetchSink`. A worker and
 * a cancel compete for the atomic step out of `Queued`, so just one of them deals with the
 * request. `pending_mutex_` guards the map alone and is not held during a download. The adapter's
 * state is held weakly and locked at each use, so these callbacks do not keep it alive.
 */
#include "platform/root_callbacks.h"

#include <sys/stat.h>

#include <cerrno>
#include <stop_token>
#include <string>
#include <utility>

#include "cfapi/identity.h"
#include "cfapi/placeholder.h"
#include "log/log.h"

namespace yavorn::platform {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::callbacks";

// The result is a view and not a copy, so use it only while `info` lives.
std::string_view process_of(const cfapi::CallbackInfo& info) {
  return info.process_image ? std::string_view(*info.process_image) : std::string_view("?");
}

}  // namespace

// Two pairs of kinds share a status: NoCredential with SignedOut, and Transfer with Other. The
// casts keep the bit pattern of values above the signed range, so 0xC000CF0F comes out as
// -1073688817.
std::int32_t fetch_failure_status(hydration::HydrationError::Kind kind) {
  using Kind = hydration::HydrationError::Kind;
  switch (kind) {
    case Kind::NoCredential:
    case Kind::SignedOut:
      return static_cast<std::int32_t>(0xC000CF0Fu);
    case Kind::Forbidden:
      return static_cast<std::int32_t>(0xC000CF18u);
    case Kind::NotFound:
      return static_cast<std::int32_t>(0xC000CF0Bu);
    case Kind::SizeChanged:
      return static_cast<std::int32_t>(0xC000CF08u);
    case Kind::ChecksumMismatch:
      return static_cast<std::int32_t>(0xC000CF0Eu);
    case Kind::Cancelled:
      return kStatusCancelled;
    case Kind::Network:
      return static_cast<std::int32_t>(0xC000CF11u);
    case Kind::Transfer:
    case Kind::Other:
      return kStatusNotStarted;
  }
  // Reached when the value matches none of the cases above.
  return kStatusNotStarted;
}

// The path serves the looks at the file on disk, the keys serve the calls that send bytes and
// progress to the system.
FetchSink::FetchSink(std::string path, cfapi::TransferKeys keys)
    : path_(std::move(path)), keys_(keys) {}

Result<void> FetchSink::transfer(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto sent = cfapi::connection::transfer_data(keys_, static_cast<std::int64_t>(offset), bytes);
      !sent) {
    return tl::unexpected(EngineError::platform(sent.error()));
  }
  return {};
}

Result<void> FetchSink::report_progress(std::uint64_t completed, std::uint64_t total) {
  if (auto reported = cfapi::connection::report_progress(
          keys_, static_cast<std::int64_t>(completed), static_cast<std::int64_t>(total));
      !reported) {
    return tl::unexpected(EngineError::platform(reported.error()));
  }
  return {};
}

// A state that cannot be read counts as not complete.
bool FetchSink::is_complete() {
  const auto st = cfapi::placeholder::state(path_);
  return st && st->full;
}

// One read may give fewer bytes than asked, so the loop goes on from where the last one stopped:
// for 10 bytes at offset 100, a read of 4 is followed by one for 6 at offset 104. An empty buffer
// succeeds without a read.
Result<void> FetchSink::read_present(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto read = cfapi::placeholder::read_present(path_, offset + done, into.subspan(done));
    if (!read) return tl::unexpected(EngineError::platform(read.error()));
    // Short of the bytes asked for: the file ends before them.
    if (*read == 0) {
      return tl::unexpected(EngineError::other("the file ends before the bytes asked for"));
    }
    done += *read;
  }
  return {};
}

// `lstat` looks at the path itself and does not follow a link. Nanoseconds are cut down to whole
// milliseconds: 5 s and 1,999,999 ns give 5001.
Result<std::int64_t> FetchSink::modified_ms() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    return tl::unexpected(EngineError::io(host::IoError::from_errno(errno)));
  }
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Owns or shares all that a fetch needs, because a pooled job runs after the callback's own
// arguments are gone. `cancel` is the flag the hydrator handed out in `begin_transfer`.
struct RootCallbacks::FetchJob {
  std::shared_ptr<Pending> pending;
  cfapi::FileIdentity identity;
  std::string path;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::int64_t file_size = 0;
};

RootCallbacks::RootCallbacks(std::weak_ptr<CloudFilterState> state, DriveRoot root, Workers runtime,
                             std::shared_ptr<hydration::Hydrator> hydrator, state::Store store)
    : state_(std::move(state)),
      root_(std::move(root)),
      runtime_(std::move(runtime)),
      hydrator_(std::move(hydrator)),
      store_(std::move(store)) {}

void RootCallbacks::fetch_data(const cfapi::FetchDataRequest& request,
                               const cfapi::TransferKeys& keys) {
  // Without an identity there is no entity to ask for. The request is failed before anything is
  // registered, so there is nothing to undo.
  const auto identity = cfapi::FileIdentity::parse(request.info.identity);
  if (!identity) {
    log::warn(kTarget, "FETCH_DATA for a file without a Yavorn identity",
              {log::display("path", request.info.path)});
    (void)cfapi::connection::fail_transfer(keys, request.required_offset, request.required_length,
                                           kStatusNoIdentity);
    return;
  }
  log::info(kTarget, "FETCH_DATA",
            {log::display("path", request.info.path), log::text("entity", identity->entity),
             log::display("offset", request.required_offset),
             log::display("length", request.required_length),
             log::display("process", process_of(request.info))});

  // Both registrations are made before the job can start, so a cancel that arrives while it waits
  // finds it.
  auto pending = std::make_shared<Pending>();
  pending->keys = keys;
  pending->offset = request.required_offset;
  pending->length = request.required_length;
  FetchJob job{pending, *identity, request.info.path,
               hydrator_->begin_transfer(request.transfer_key, identity->entity), keys.file_size};
  {
    std::lock_guard lock(pending_mutex_);
    pending_.emplace(keys.transfer_key, pending);
  }

  // A reader waiting on this very thread for one chunk: downloaded here, with no worker to
  // wake and none to wake the reader again. A longer range still goes to the pool, so a
  // reader's thread carries at most one chunk's download and the pool's bound holds for the
  // rest; a stalled one holds up only the reader that asked for it.
  const auto& pool = runtime_.fetch;
  // The limit is inclusive: with a chunk size of 100, a range of 100 bytes runs here and one of
  // 101 goes to the pool. A missing or stopping pool also skips this branch and ends in the
  // failure path below.
  if (request.on_requester_thread && pool && !pool->stop_token().stop_requested() &&
      static_cast<std::uint64_t>(request.required_length) <= hydrator_->chunk_size()) {
    run_fetch(job);
    return;
  }

  // Queued work holds this object weakly and so does not prolong its life. `weak_from_this` needs
  // the object to be owned by a `shared_ptr`, as `make_root_callbacks` sets it up.
  const std::weak_ptr<RootCallbacks> weak = weak_from_this();
  PoolJob pool_job;
  pool_job.run = [weak, job] {
    if (const auto self = weak.lock()) self->run_fetch(job);
  };
  pool_job.fail = [weak, pending] {
    if (const auto self = weak.lock()) (void)self->drop_queued(pending, kStatusCancelled);
  };
  // While it waits for a worker the request's deadline is renewed, so the wait never ends it.
  pool_job.waiting = [pending] {
    // Once the fetch runs, the sink reports its progress, and a 0 from here would contradict it.
    if (pending->phase.load() == Phase::Queued) {
      (void)cfapi::connection::report_progress(pending->keys, 0, pending->keys.file_size);
    }
  };
  if (pool && pool->submit(std::move(pool_job))) return;

  log::error(kTarget, "could not spawn the fetch thread",
             {log::display("error", "the fetch workers are stopped")});
  // No worker took the job, so the map entry and the hydrator's registration are taken back here
  // before the transfer is failed.
  forget_pending(pending);
  pending->phase.store(Phase::Ended);
  hydrator_->end_transfer(keys.transfer_key);
  (void)cfapi::connection::fail_transfer(keys, request.required_offset, request.required_length,
                                         kStatusNotStarted);
}

// Matches by pointer and not by key alone, so another fetch under the same transfer key keeps its
// entry. Finding nothing is no error.
void RootCallbacks::forget_pending(const std::shared_ptr<Pending>& pending) {
  std::lock_guard lock(pending_mutex_);
  auto [first, last] = pending_.equal_range(pending->keys.transfer_key);
  for (auto it = first; it != last; ++it) {
    if (it->second == pending) {
      pending_.erase(it);
      return;
    }
  }
}

// Ends a request that has not started. The exchange fails if it is already running or ended; then
// nothing is touched, false is returned, and a running fetch reports its own outcome.
bool RootCallbacks::drop_queued(const std::shared_ptr<Pending>& pending, std::int32_t status) {
  Phase expected = Phase::Queued;
  if (!pending->phase.compare_exchange_strong(expected, Phase::Ended)) return false;
  forget_pending(pending);
  hydrator_->end_transfer(pending->keys.transfer_key);
  (void)cfapi::connection::fail_transfer(pending->keys, pending->offset, pending->length, status);
  return true;
}

void RootCallbacks::run_fetch(const FetchJob& job) {
  Phase expected = Phase::Queued;
  // Cancelled while it waited: dropped already, nothing is downloaded.
  if (!job.pending->phase.compare_exchange_strong(expected, Phase::Running)) return;
  // A cancel can no longer drop the request once it is `Running`, so its entry has no further use.
  forget_pending(job.pending);
  // A shutdown stops the hydration before its next chunk.
  const auto stop = runtime_.fetch ? runtime_.fetch->stop_token() : std::stop_token();
  // If the stop was requested already, the callback runs right here and the flag is set before the
  // hydration begins. Without a pool the token is empty and never fires.
  const std::stop_callback on_stop(stop, [cancel = job.cancel] { cancel->store(true); });

  const auto& pending = *job.pending;
  const hydration::HydrationRequest request{.organisation = job.identity.organisation,
                                            .entity = job.identity.entity,
                                            .project = job.identity.project,
                                            .file_size = static_cast<std::uint64_t>(job.file_size),
                                            .offset = static_cast<std::uint64_t>(pending.offset),
                                            .length = static_cast<std::uint64_t>(pending.length)};
  FetchSink sink(job.path, pending.keys);
  const auto hydrated = hydration::hydrate(*hydrator_, request, job.cancel, sink);
  // The check gets a null pointer when the adapter's state is gone.
  if (hydrated) after_hydration_pin_check(state_.lock(), job.path);
  // The registration ends before the transfer is failed, so a late cancel finds nothing.
  hydrator_->end_transfer(pending.keys.transfer_key);
  job.pending->phase.store(Phase::Ended);
  if (hydrated) return;

  const auto& failure = hydrated.error();
  log::warn(kTarget, "hydration failed",
            {log::text("entity", job.identity.entity), log::display("failure", failure.display())});
  if (auto failed = cfapi::connection::fail_transfer(pending.keys, pending.offset, pending.length,
                                                     fetch_failure_status(failure.kind()));
      !failed) {
    log::warn(kTarget, "could not report the failed transfer",
              {log::display("error", failed.error().display())});
  }
  // The file loses its in-sync mark and the entry goes back to `Placeholder` with its baseline
  // values cleared, so neither goes on claiming a match. Both steps are best effort, as the
  // transfer has already been failed.
  if (failure.kind() == hydration::HydrationError::Kind::SizeChanged) {
    (void)cfapi::placeholder::set_in_sync(job.path, false);
    (void)store_.set_local_baseline(job.identity.organisation, job.identity.entity,
                                    state::LocalState::Placeholder, std::nullopt, std::nullopt,
                                    std::nullopt);
  }
}

void RootCallbacks::cancel_fetch_data(const cfapi::CancelFetchRequest& request) {
  log::info(kTarget, "CANCEL_FETCH_DATA",
            {log::display("path", request.info.path), log::display("timed_out", request.timed_out),
             log::display("aborted", request.aborted)});
  (void)hydrator_->cancel_transfer(request.transfer_key);
  std::vector<std::shared_ptr<Pending>> queued;
  {
    // The matches are copied out first: `drop_queued` takes this same mutex through
    // `forget_pending` and erases from the map, which would invalidate the iterators of this loop.
    std::lock_guard lock(pending_mutex_);
    auto [first, last] = pending_.equal_range(request.transfer_key);
    for (auto it = first; it != last; ++it) queued.push_back(it->second);
  }
  for (const auto& pending : queued) (void)drop_queued(pending, kStatusCancelled);
}

// An identity that does not parse, a failed lookup and a missing entry all answer false, and the
// callers then let the operation through.
bool RootCallbacks::is_read_only_area(std::span<const std::uint8_t> identity_bytes) const {
  const auto identity = cfapi::FileIdentity::parse(identity_bytes);
  if (!identity) return false;
  auto entry = store_.entry(identity->organisation, identity->entity);
  if (!entry || !*entry) return false;
  const auto type = (*entry)->entity_type;
  // These three types are read-only whatever their flag says; for other types the entry's own
  // `read_only` decides.
  return type == state::EntityType::ProjectRoot || type == state::EntityType::ProjectInbox ||
         type == state::EntityType::ProjectDocument || (*entry)->read_only;
}

// `nullopt` lets the delete go ahead, a status refuses it. An undelete passes without a check and
// without a recorded path.
std::optional<std::int32_t> RootCallbacks::notify_delete(const cfapi::DeleteRequest& request) {
  if (request.is_undelete) return std::nullopt;
  if (is_read_only_area(request.info.identity)) {
    log::info(kTarget,
              "refused a delete: the project register and view-only organisation files are "
              "read-only",
              {log::display("path", request.info.path),
               log::display("process", process_of(request.info))});
    return kStatusReadOnlyArea;
  }
  if (const auto state = state_.lock()) record_handed_path(*state, root_, request.info.path);
  return std::nullopt;
}

std::optional<std::int32_t> RootCallbacks::notify_rename(const cfapi::RenameRequest& request) {
  if (is_read_only_area(request.info.identity)) {
    log::info(kTarget,
              "refused a rename: the project register and view-only organisation files are "
              "read-only",
              {log::display("path", request.info.path), log::display("target", request.target)});
    return kStatusReadOnlyArea;
  }
  if (const auto state = state_.lock()) {
    record_handed_path(*state, root_, request.info.path);
    // The old path is recorded in either case, the target only when it lies in scope, so a move
    // out of the root leaves just the old path.
    if (request.target_in_scope) record_handed_path(*state, root_, request.target);
  }
  return std::nullopt;
}

std::shared_ptr<cfapi::SyncCallbacks> make_root_callbacks(std::weak_ptr<CloudFilterState> state,
                                                          DriveRoot root) {
  // The locked pointer keeps the state alive while its workers, hydrator and store are passed on,
  // even though `state` itself is moved from. The result is null when the state is already gone.
  const auto alive = state.lock();
  if (!alive) return nullptr;
  return std::make_shared<RootCallbacks>(std::move(state), std::move(root), alive->runtime,
                                         alive->hydrator, alive->store);
}

}  // namespace yavorn::platform
