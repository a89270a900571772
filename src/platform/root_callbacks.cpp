#include "platform/root_callbacks.h"

#include <stop_token>
#include <string>
#include <utility>

#include "cfapi/identity.h"
#include "cfapi/placeholder.h"
#include "log/log.h"

namespace yavorn::platform {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::callbacks";

std::string_view process_of(const cfapi::CallbackInfo& info) {
  return info.process_image ? std::string_view(*info.process_image) : std::string_view("?");
}

}  // namespace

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

  auto pending = std::make_shared<Pending>();
  pending->keys = keys;
  pending->offset = request.required_offset;
  pending->length = request.required_length;
  FetchJob job{pending, *identity, request.info.path, std::make_shared<std::atomic<bool>>(false),
               keys.file_size};
  {
    std::lock_guard lock(pending_mutex_);
    pending_.emplace(keys.transfer_key, pending);
  }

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
    if (pending->phase.load() == Phase::Queued) {
      (void)cfapi::connection::report_progress(pending->keys, 0, pending->keys.file_size);
    }
  };
  const auto& pool = runtime_.fetch;
  if (pool && pool->submit(std::move(pool_job))) return;

  log::error(kTarget, "could not spawn the fetch thread",
             {log::display("error", "the fetch workers are stopped")});
  forget_pending(pending);
  pending->phase.store(Phase::Ended);

  (void)cfapi::connection::fail_transfer(keys, request.required_offset, request.required_length,
                                         kStatusNotStarted);
}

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

bool RootCallbacks::drop_queued(const std::shared_ptr<Pending>& pending, std::int32_t status) {
  Phase expected = Phase::Queued;
  if (!pending->phase.compare_exchange_strong(expected, Phase::Ended)) return false;
  forget_pending(pending);
  (void)cfapi::connection::fail_transfer(pending->keys, pending->offset, pending->length, status);
  return true;
}

void RootCallbacks::run_fetch(const FetchJob& job) {
  Phase expected = Phase::Queued;
  // Cancelled while it waited: dropped already, nothing is downloaded.
  if (!job.pending->phase.compare_exchange_strong(expected, Phase::Running)) return;
  forget_pending(job.pending);
  // A shutdown stops the hydration before its next chunk.
  const auto stop = runtime_.fetch ? runtime_.fetch->stop_token() : std::stop_token();
  const std::stop_callback on_stop(stop, [cancel = job.cancel] { cancel->store(true); });

  // TODO(callbacks): run the hydration once it is built.
  job.pending->phase.store(Phase::Ended);
  (void)cfapi::connection::fail_transfer(job.pending->keys, job.pending->offset,
                                         job.pending->length, kStatusNotStarted);
}

void RootCallbacks::cancel_fetch_data(const cfapi::CancelFetchRequest& request) {
  log::info(kTarget, "CANCEL_FETCH_DATA",
            {log::display("path", request.info.path), log::display("timed_out", request.timed_out),
             log::display("aborted", request.aborted)});
  std::vector<std::shared_ptr<Pending>> queued;
  {
    std::lock_guard lock(pending_mutex_);
    auto [first, last] = pending_.equal_range(request.transfer_key);
    for (auto it = first; it != last; ++it) queued.push_back(it->second);
  }
  for (const auto& pending : queued) (void)drop_queued(pending, kStatusCancelled);
}

bool RootCallbacks::is_read_only_area(std::span<const std::uint8_t> identity_bytes) const {
  const auto identity = cfapi::FileIdentity::parse(identity_bytes);
  if (!identity) return false;
  auto entry = store_.entry(identity->organisation, identity->entity);
  if (!entry || !*entry) return false;
  const auto type = (*entry)->entity_type;
  return type == state::EntityType::ProjectRoot || type == state::EntityType::ProjectInbox ||
         type == state::EntityType::ProjectDocument || (*entry)->read_only;
}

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
    if (request.target_in_scope) record_handed_path(*state, root_, request.target);
  }
  return std::nullopt;
}

std::shared_ptr<cfapi::SyncCallbacks> make_root_callbacks(std::weak_ptr<CloudFilterState> state,
                                                          DriveRoot root) {
  const auto alive = state.lock();
  if (!alive) return nullptr;
  return std::make_shared<RootCallbacks>(std::move(state), std::move(root), alive->runtime,
                                         alive->hydrator, alive->store);
}

}  // namespace yavorn::platform
