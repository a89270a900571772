/*
 * Connects a sync root to the Windows cloud filter and carries callbacks and answers between the
 * two. connect registers the entry points with a context that leads to the handler; each entry
 * point turns the raw callback into a request and calls that handler. Fetches are answered
 * separately through transfer_data or fail_transfer, using the keys passed along, while deletes
 * and renames are acknowledged before their entry point returns. The connection object owns the
 * filter connection and ends it once, whichever object it has been moved to. Handler contexts are
 * shared process-wide under a mutex and outlive it.
 */
#include "cfapi/connection.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "host/common/codes.h"
#include "log/log.h"

namespace yavorn::cfapi {

namespace {

constexpr std::string_view kTarget = "yavorn_cfapi::connection";
constexpr std::int64_t kBlock = 4096;

using Handler = std::shared_ptr<SyncCallbacks>;

// The callback contexts of every connection ever made. A context is the address of one of
// these boxes and stays valid for the rest of the process: a callback that is still on its
// way, or that disconnects its own root, never finds its handler gone.
std::mutex& contexts_mutex() {
  // Allocated and never deleted, as is the list below, so no static destructor frees them at
  // process exit while a callback may still be running.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The list holds pointers to the boxes, not the handlers themselves, so growing it does not move a
// box whose address the filter already has.
std::vector<std::unique_ptr<Handler>>& contexts() {
  static auto* kept = new std::vector<std::unique_ptr<Handler>>();
  return *kept;
}

void keep_context(std::unique_ptr<Handler> box) {
  std::lock_guard guard(contexts_mutex());
  contexts().push_back(std::move(box));
}

// The handler behind a callback's context. A callback without one is a fault of the
// connection and is answered like a fault of the handler.
Handler handler_of(const host::CfCallbackInfo& info) {
  // An empty handler, as when connect was given a null pointer, is caught here as well. The
  // exception is thrown inside the entry points' try blocks, which turn it into the failure
  // answer.
  const auto* box = static_cast<const Handler*>(info.callback_context);
  if (box == nullptr || !*box) throw std::logic_error("callback without a handler");
  return *box;
}

// The text a failed call leaves for a log line: the system's description and the code.
std::string platform_error_text(std::int32_t hresult) {
  // The cast keeps the usual form of the code: 0x80070005 is a negative number as a signed value
  // and would print as -7FF8FFFB.
  return fmt::format("{} (0x{:08X})", host::describe_hresult(hresult),
                     static_cast<std::uint32_t>(hresult));
}

std::int64_t not_negative(std::int64_t value) {
  return value < 0 ? 0 : value;
}

// The clamped file size goes into the keys because transfer_data uses it to recognise the last,
// shorter block.
TransferKeys keys_of(const host::CfCallbackInfo& info) {
  return TransferKeys{info.connection_key, info.transfer_key, info.request_key,
                      not_negative(info.file_size)};
}

// TRANSFER_DATA with the given status; a null buffer is a failing transfer.
std::int32_t execute_transfer(const TransferKeys& keys, std::int32_t status, const void* buffer,
                              std::int64_t offset, std::int64_t length) {
  host::CfOperationInfo operation;
  operation.type = host::CF_OPERATION_TYPE_TRANSFER_DATA;
  operation.connection_key = keys.connection_key;
  operation.transfer_key = keys.transfer_key;
  operation.request_key = keys.request_key;
  host::CfOperationParameters parameters;
  parameters.completion_status = status;
  parameters.buffer = buffer;
  parameters.offset = offset;
  parameters.length = length;
  return host::cf_execute(operation, parameters);
}

}  // namespace

// Copies what it takes from the raw callback, so a request can be kept after the callback has
// returned. Without process information the image stays absent and the process id 0.
CallbackInfo CallbackInfo::from_raw(const host::CfCallbackInfo& raw) {
  CallbackInfo info;
  if (raw.file_identity != nullptr && raw.file_identity_length > 0) {
    info.identity.assign(raw.file_identity, raw.file_identity + raw.file_identity_length);
  }
  // A path that starts at the volume's root needs the volume's name in front of it.
  const std::string& normalized = raw.normalized_path;
  // One leading backslash marks a volume path, two a network path. With the volume "C:",
  // "\docs\a.txt" becomes "C:\docs\a.txt", while "\\server\share\a.txt" and an empty path stay as
  // they are.
  const bool volume_relative = !normalized.empty() && normalized[0] == '\\' &&
                               (normalized.size() < 2 || normalized[1] != '\\');
  info.path = volume_relative ? raw.volume_dos_name + normalized : normalized;
  if (raw.process_info != nullptr) {
    if (!raw.process_info->image_path.empty()) info.process_image = raw.process_info->image_path;
    info.process_id = raw.process_info->process_id;
  }
  info.file_id = raw.file_id;
  info.file_size = not_negative(raw.file_size);
  return info;
}

// ---- The connection ------------------------------------------------------------------------

CfResult<SyncRootConnection> SyncRootConnection::connect(std::string_view root,
                                                         std::shared_ptr<SyncCallbacks> callbacks) {
  auto context = std::make_unique<Handler>(std::move(callbacks));
  SyncRootConnection made;
  made.root_ = std::string(root);
  // The NONE entry ends the table; the filter reads entries until it meets it.
  made.table_ = {
      {host::CF_CALLBACK_TYPE_FETCH_DATA, &connection::on_fetch_data},
      {host::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &connection::on_cancel_fetch_data},
      {host::CF_CALLBACK_TYPE_NOTIFY_DELETE, &connection::on_notify_delete},
      {host::CF_CALLBACK_TYPE_NOTIFY_RENAME, &connection::on_notify_rename},
      {host::CF_CALLBACK_TYPE_NONE, nullptr},
  };
  // Callbacks may start before cf_connect_sync_root returns, so the context must be complete by
  // now. The entry points take the connection key from the callback itself, not from this object.
  host::CfConnectionKey key = 0;
  const std::int32_t hr = host::cf_connect_sync_root(
      made.root_, made.table_, context.get(),
      host::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | host::CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH,
      &key);
  // On failure the box is freed with `context`, and `made` is not yet marked connected, so its
  // destructor makes no disconnect call.
  if (hr < 0) return tl::unexpected(CfError::from_hresult("CfConnectSyncRoot", hr));
  // Moving the unique_ptr leaves the box at the address that was handed to the filter.
  keep_context(std::move(context));
  made.key_ = key;
  made.connected_ = true;
  log::info(kTarget, "connected to sync root",
            {log::display("root", made.root_), log::display("key", key)});
  return made;
}

// The key is copied but the connected mark is taken away from `other`, so only the new object
// disconnects. Moving the table keeps its elements at the same addresses.
SyncRootConnection::SyncRootConnection(SyncRootConnection&& other) noexcept
    : root_(std::move(other.root_)),
      table_(std::move(other.table_)),
      key_(other.key_),
      connected_(std::exchange(other.connected_, false)) {}

SyncRootConnection& SyncRootConnection::operator=(SyncRootConnection&& other) noexcept {
  if (this != &other) {
    // Ends this object's own connection while key_ still names it; once the key is overwritten,
    // nothing could disconnect it.
    disconnect();
    root_ = std::move(other.root_);
    table_ = std::move(other.table_);
    key_ = other.key_;
    connected_ = std::exchange(other.connected_, false);
  }
  return *this;
}

SyncRootConnection::~SyncRootConnection() {
  disconnect();
}

void SyncRootConnection::disconnect() {
  if (!connected_) return;
  // Cleared first, so a failed disconnect is logged once and not repeated by the destructor.
  connected_ = false;
  const std::int32_t hr = host::cf_disconnect_sync_root(key_);
  if (hr < 0) {
    log::warn(kTarget, "CfDisconnectSyncRoot failed",
              {log::display("root", root_), log::display("error", platform_error_text(hr))});
  }
}

// ---- Answers -------------------------------------------------------------------------------

namespace connection {

// Example with a file size of 10000: 1808 bytes at 8192 pass, since they end exactly at 10000. The
// same 1808 bytes at 4096 are refused, because they end at 5904, inside the file.
CfResult<void> transfer_data(const TransferKeys& keys, std::int64_t offset,
                             std::span<const std::uint8_t> bytes) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  const bool ends_the_file = offset + length == keys.file_size;
  if (offset % kBlock != 0 || (length % kBlock != 0 && !ends_the_file)) {
    return tl::unexpected(CfError::message(
        fmt::format("transfer of {} bytes at {} is not 4 KiB aligned (file size {})", length,
                    offset, keys.file_size)));
  }
  // Comes after the alignment check, so an empty span at offset 100 is still an error.
  if (length == 0) return {};
  const std::int32_t hr = execute_transfer(keys, kStatusSuccess, bytes.data(), offset, length);
  if (hr < 0) return tl::unexpected(CfError::from_hresult("CfExecute(TRANSFER_DATA)", hr));
  return {};
}

// The null buffer is allowed because `status` reports a failure; the range says which bytes will
// not arrive.
CfResult<void> fail_transfer(const TransferKeys& keys, std::int64_t offset, std::int64_t length,
                             std::int32_t status) {
  const std::int32_t hr = execute_transfer(keys, status, nullptr, offset, length);
  if (hr < 0) return tl::unexpected(CfError::from_hresult("CfExecute(TRANSFER_DATA)", hr));
  return {};
}

CfResult<void> report_progress(const TransferKeys& keys, std::int64_t completed,
                               std::int64_t total) {
  // The filter's call takes the total before the completed count, the reverse of this function.
  // Both have the same type, so a mix-up would compile.
  const std::int32_t hr =
      host::cf_report_provider_progress(keys.connection_key, keys.transfer_key, total, completed);
  if (hr < 0) return tl::unexpected(CfError::from_hresult("CfReportProviderProgress", hr));
  return {};
}

// Deletes and renames share this path, as only the operation type differs and the status is the
// one parameter set. The keys must come from the callback being answered.
void acknowledge(const host::CfCallbackInfo& info, std::uint32_t operation_type,
                 std::int32_t status) {
  host::CfOperationInfo operation;
  operation.type = operation_type;
  operation.connection_key = info.connection_key;
  operation.transfer_key = info.transfer_key;
  operation.request_key = info.request_key;
  host::CfOperationParameters parameters;
  parameters.completion_status = status;
  const std::int32_t hr = host::cf_execute(operation, parameters);
  if (hr < 0) {
    log::warn(kTarget, "could not acknowledge the operation",
              {log::display("error", platform_error_text(hr))});
  }
}

// ---- Entry points. Everything past the keys runs inside the fault barrier, so no fault can
// leave a requester waiting for an answer that never comes.

void on_fetch_data(const host::CfCallbackInfo* info, const host::CfCallbackParameters* parameters) {
  const auto& p = parameters->fetch_data;
  // Keys and required range are worked out before the try block because the catch block needs them
  // to fail the transfer.
  const TransferKeys keys = keys_of(*info);
  const std::int64_t required_offset = not_negative(p.required_file_offset);
  const std::int64_t required_length = not_negative(p.required_length);
  try {
    FetchDataRequest request;
    request.info = CallbackInfo::from_raw(*info);
    request.transfer_key = info->transfer_key;
    request.request_key = info->request_key;
    request.required_offset = required_offset;
    request.required_length = required_length;
    request.optional_offset = not_negative(p.optional_file_offset);
    request.optional_length = not_negative(p.optional_length);
    request.explicit_hydration =
        (p.flags & host::CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION) != 0;
    request.recovery = (p.flags & host::CF_CALLBACK_FETCH_DATA_FLAG_RECOVERY) != 0;
    // Asked here, on the callback's own thread, before the handler can pass the request to another
    // one.
    request.on_requester_thread = host::callback_on_requester_thread();
    handler_of(*info)->fetch_data(request, keys);
  } catch (...) {
    // Fails the required range only, not the optional one: with offset 4096 and length 8192, bytes
    // 4096 up to 12288. A failure of this answer is dropped, as there is no one left to report it
    // to.
    log::error(kTarget, "fetch_data callback panicked; failing the transfer");
    (void)fail_transfer(keys, required_offset, required_length, kStatusCloudFileUnsuccessful);
  }
}

// A cancel gets no answer, so a fault in the handler is only logged. The transfer key is the one
// the fetch request carried, which lets the handler find the work to stop.
void on_cancel_fetch_data(const host::CfCallbackInfo* info,
                          const host::CfCallbackParameters* parameters) {
  const auto& p = parameters->cancel;
  try {
    CancelFetchRequest request;
    request.info = CallbackInfo::from_raw(*info);
    request.transfer_key = info->transfer_key;
    request.offset = not_negative(p.file_offset);
    request.length = not_negative(p.length);
    // The two flags are read independently, so a request may have either, both or neither set.
    request.timed_out = (p.flags & host::CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT) != 0;
    request.aborted = (p.flags & host::CF_CALLBACK_CANCEL_FLAG_IO_ABORTED) != 0;
    handler_of(*info)->cancel_fetch_data(request);
  } catch (...) {
    log::error(kTarget, "cancel_fetch_data callback panicked");
  }
}

void on_notify_delete(const host::CfCallbackInfo* info,
                      const host::CfCallbackParameters* parameters) {
  const auto& p = parameters->delete_;
  std::int32_t status = kStatusSuccess;
  try {
    DeleteRequest request;
    request.info = CallbackInfo::from_raw(*info);
    request.is_directory = (p.flags & host::CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY) != 0;
    request.is_undelete = (p.flags & host::CF_CALLBACK_DELETE_FLAG_IS_UNDELETE) != 0;
    // None becomes kStatusSuccess, which allows the delete; a handler that returns 0 itself has
    // the same effect. If the handler throws, the assignment does not happen and the catch block
    // sets the refusal.
    status = handler_of(*info)->notify_delete(request).value_or(kStatusSuccess);
  } catch (...) {
    log::error(kTarget, "notify_delete callback panicked; refusing the delete");
    status = kStatusCloudFileUnsuccessful;
  }
  // Placed after the try block so that the normal and the fault path both pass through it and each
  // callback is acknowledged once.
  acknowledge(*info, host::CF_OPERATION_TYPE_ACK_DELETE, status);
}

void on_notify_rename(const host::CfCallbackInfo* info,
                      const host::CfCallbackParameters* parameters) {
  const auto& p = parameters->rename;
  std::int32_t status = kStatusSuccess;
  try {
    RenameRequest request;
    request.info = CallbackInfo::from_raw(*info);
    // Unlike info.path, the target gets no volume name: a source can read "C:\docs\a.txt" while
    // the target reads "\docs\b.txt". A handler that compares the two must allow for this.
    request.target = p.target_path;
    request.is_directory = (p.flags & host::CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY) != 0;
    request.target_in_scope = (p.flags & host::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE) != 0;
    status = handler_of(*info)->notify_rename(request).value_or(kStatusSuccess);
  } catch (...) {
    log::error(kTarget, "notify_rename callback panicked; refusing the rename");
    status = kStatusCloudFileUnsuccessful;
  }
  // The requester waits for this answer, so the handler has to decide before it returns and cannot
  // put the decision off as it can with a fetch.
  acknowledge(*info, host::CF_OPERATION_TYPE_ACK_RENAME, status);
}

}  // namespace connection

}  // namespace yavorn::cfapi
