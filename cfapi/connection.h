#pragma once
// A connected sync root: the filter calls the process back for FETCH_DATA, CANCEL_FETCH_DATA,
// NOTIFY_DELETE and NOTIFY_RENAME, and each callback reaches the agent's handler
// (`SyncCallbacks`) as a typed request. The handler answers a fetch later, from any thread,
// through `connection::transfer_data`, `connection::fail_transfer` and
// `connection::report_progress`; a delete or rename is answered by the handler's return value.
//
// A fault (an exception) that leaves the handler stops at the callback boundary: it is logged
// at ERROR and answered with STATUS_CLOUD_FILE_UNSUCCESSFUL, so a fetch fails and a delete or
// rename is refused instead of leaving the requester waiting.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cfapi/error.h"
#include "host/cloud/cloud_filter.h"

namespace yavorn::cfapi {

// Answers a handler gives when it faults.
inline constexpr std::int32_t kStatusCloudFileUnsuccessful = static_cast<std::int32_t>(0xC000CF12u);
inline constexpr std::int32_t kStatusSuccess = 0;

// What every request carries about the item and the process behind it.
struct CallbackInfo {
  // The placeholder's file identity; empty when the filter gives none.
  std::vector<std::uint8_t> identity;
  // The item's full path.
  std::string path;
  // The image path of the process that caused the callback; absent when unknown or empty.
  std::optional<std::string> process_image;
  std::int64_t file_id = 0;
  // 0 when the filter reports a negative size.
  std::int64_t file_size = 0;
  // 0 when unknown.
  std::uint32_t process_id = 0;

  static CallbackInfo from_raw(const host::CfCallbackInfo& raw);
};

// What the transfer operations need; small enough to copy into another thread.
struct TransferKeys {
  host::CfConnectionKey connection_key = 0;
  host::CfTransferKey transfer_key = 0;
  host::CfRequestKey request_key = 0;
  // 0 when the filter reports a negative size.
  std::int64_t file_size = 0;
};

// Offsets and lengths below are 0 where the filter reports a negative value.
struct FetchDataRequest {
  CallbackInfo info;
  host::CfTransferKey transfer_key = 0;
  host::CfRequestKey request_key = 0;
  std::int64_t required_offset = 0;
  std::int64_t required_length = 0;
  std::int64_t optional_offset = 0;
  std::int64_t optional_length = 0;
  bool explicit_hydration = false;
  bool recovery = false;
  // The callback runs on the thread of the read that raised it, which waits for the fetch
  // anyway: work done in place costs that reader no hand-off.
  bool on_requester_thread = false;
};

struct CancelFetchRequest {
  CallbackInfo info;
  host::CfTransferKey transfer_key = 0;
  // The range whose fetch is cancelled.
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool timed_out = false;
  bool aborted = false;
};

struct DeleteRequest {
  CallbackInfo info;
  bool is_directory = false;
  bool is_undelete = false;
};

struct RenameRequest {
  CallbackInfo info;
  // The target path exactly as the filter reports it.
  std::string target;
  bool is_directory = false;
  bool target_in_scope = false;
};

// The handler of a connected root. Called on the filter's threads, several at a time; each
// call must return quickly (a delete or rename waits for it).
class SyncCallbacks {
 public:
  virtual ~SyncCallbacks() = default;
  // Answered later through the `connection` functions with `keys`.
  virtual void fetch_data(const FetchDataRequest& request, const TransferKeys& keys) = 0;
  virtual void cancel_fetch_data(const CancelFetchRequest& request) = 0;
  // None allows the delete; a status refuses it with that status.
  virtual std::optional<std::int32_t> notify_delete(const DeleteRequest& request) = 0;
  // None allows the rename; a status refuses it with that status.
  virtual std::optional<std::int32_t> notify_rename(const RenameRequest& request) = 0;
};

class SyncRootConnection {
 public:
  // Connects `root` (a registered sync root) with the four callbacks. The handler is kept
  // alive for the rest of the process, so a callback never finds it gone.
  static CfResult<SyncRootConnection> connect(std::string_view root,
                                              std::shared_ptr<SyncCallbacks> callbacks);

  SyncRootConnection(SyncRootConnection&& other) noexcept;
  SyncRootConnection& operator=(SyncRootConnection&& other) noexcept;
  SyncRootConnection(const SyncRootConnection&) = delete;
  SyncRootConnection& operator=(const SyncRootConnection&) = delete;
  // Disconnects.
  ~SyncRootConnection();

  // Ends the connection; requests in flight fail. A failure is logged at WARN. Later calls do
  // nothing.
  void disconnect();

  const std::string& root() const { return root_; }
  host::CfConnectionKey key() const { return key_; }

 private:
  SyncRootConnection() = default;

  std::string root_;
  // Handed to the filter; kept as long as the connection lives.
  std::vector<host::CfCallbackRegistration> table_;
  host::CfConnectionKey key_ = 0;
  bool connected_ = false;
};

namespace connection {

// The offset must be a multiple of 4096, and the length too unless the bytes end exactly at
// the end of the file; otherwise nothing is sent and the error says why. No bytes at an
// aligned offset succeed without a call.
CfResult<void> transfer_data(const TransferKeys& keys, std::int64_t offset,
                             std::span<const std::uint8_t> bytes);

// Fails the fetch with `status` for the range given; no alignment rule applies.
CfResult<void> fail_transfer(const TransferKeys& keys, std::int64_t offset, std::int64_t length,
                             std::int32_t status);

// Tells the filter the provider is still at work, which renews the request's deadline.
CfResult<void> report_progress(const TransferKeys& keys, std::int64_t completed,
                               std::int64_t total);

// The entry points the connection registers, in the filter's callback shape.
void on_fetch_data(const host::CfCallbackInfo* info, const host::CfCallbackParameters* parameters);
void on_cancel_fetch_data(const host::CfCallbackInfo* info,
                          const host::CfCallbackParameters* parameters);
void on_notify_delete(const host::CfCallbackInfo* info,
                      const host::CfCallbackParameters* parameters);
void on_notify_rename(const host::CfCallbackInfo* info,
                      const host::CfCallbackParameters* parameters);

// Answers a delete (ACK_DELETE) or rename (ACK_RENAME) with `status`; a failure is logged at
// WARN, not returned.
void acknowledge(const host::CfCallbackInfo& info, std::uint32_t operation_type,
                 std::int32_t status);

}  // namespace connection

}  // namespace yavorn::cfapi
