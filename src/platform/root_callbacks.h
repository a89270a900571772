#pragma once
// The agent's answer to the four Cloud Files callbacks of one connected root. Each handler
// returns at once: a FETCH_DATA is queued on the fetch pool, whose workers download and
// transfer the bytes (one chunk raised by a read on its own thread is downloaded there);
// deletes and renames are answered from one store read.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cfapi/connection.h"
#include "platform/cloud_filter_state.h"

namespace yavorn::platform {

// NTSTATUS values the handlers give the system.
inline constexpr std::int32_t kStatusNoIdentity = static_cast<std::int32_t>(0xC000CF0Bu);
inline constexpr std::int32_t kStatusNotStarted = static_cast<std::int32_t>(0xC000CF12u);
inline constexpr std::int32_t kStatusCancelled = static_cast<std::int32_t>(0xC000CF1Bu);
inline constexpr std::int32_t kStatusReadOnlyArea = static_cast<std::int32_t>(0xC000CF18u);

// The status a failed fetch is answered with, by the kind of its hydration failure.
std::int32_t fetch_failure_status(hydration::HydrationError::Kind kind);

// Where one FETCH_DATA request's hydration writes: the pending transfer of its keys.
class FetchSink final : public hydration::HydrationSink {
 public:
  FetchSink(std::string path, cfapi::TransferKeys keys);

  Result<void> transfer(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  Result<void> report_progress(std::uint64_t completed, std::uint64_t total) override;
  bool is_complete() override;
  Result<void> read_present(std::uint64_t offset, std::span<std::uint8_t> into) override;
  Result<std::int64_t> modified_ms() override;

 private:
  std::string path_;
  cfapi::TransferKeys keys_;
};

class RootCallbacks final : public cfapi::SyncCallbacks,
                            public std::enable_shared_from_this<RootCallbacks> {
 public:
  RootCallbacks(std::weak_ptr<CloudFilterState> state, DriveRoot root, Workers runtime,
                std::shared_ptr<hydration::Hydrator> hydrator, state::Store store);

  void fetch_data(const cfapi::FetchDataRequest& request, const cfapi::TransferKeys& keys) override;
  void cancel_fetch_data(const cfapi::CancelFetchRequest& request) override;
  std::optional<std::int32_t> notify_delete(const cfapi::DeleteRequest& request) override;
  std::optional<std::int32_t> notify_rename(const cfapi::RenameRequest& request) override;

  // Whether the item an identity names lies in a read-only area (the project register,
  // project roots and inboxes, read-only items).
  bool is_read_only_area(std::span<const std::uint8_t> identity) const;

  // A fetch waiting for a worker, a running one, or one that ended or was dropped.
  enum class Phase : int { Queued, Running, Ended };
  struct Pending {
    std::atomic<Phase> phase{Phase::Queued};
    cfapi::TransferKeys keys;
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };

 private:
  struct FetchJob;
  void run_fetch(const FetchJob& job);
  // Drops a queued fetch: fails its transfer with `status` and ends its registration. False
  // when a worker has it already.
  bool drop_queued(const std::shared_ptr<Pending>& pending, std::int32_t status);
  void forget_pending(const std::shared_ptr<Pending>& pending);

  std::weak_ptr<CloudFilterState> state_;
  DriveRoot root_;
  Workers runtime_;
  std::shared_ptr<hydration::Hydrator> hydrator_;
  state::Store store_;

  std::mutex pending_mutex_;
  std::multimap<host::CfTransferKey, std::shared_ptr<Pending>> pending_;
};

}  // namespace yavorn::platform
