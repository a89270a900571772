#pragma once
// The cloud-files filter of this host: sync-root connections, the request table, the
// dispatcher threads that run a provider's callbacks, and the calls a provider answers with
// (CfExecute, CfReportProviderProgress).
//
// A requester (a program reading a missing range, CfHydratePlaceholder, a shell deleting or
// renaming a placeholder) blocks until the provider answers. Callbacks run on the filter's
// own dispatcher threads, never under the filter's lock, so a provider may call CfExecute from
// inside them. The one exception is a fetch raised by a read whose descriptor was offered for
// the transfers (a read the reads service handed over): its callback runs on the requester's
// own thread, which waits for that fetch in any case, so no thread is woken to start it or to
// learn that it ended (see callback_on_requester_thread). A request the provider leaves without
// answer for the request deadline (60 s, renewed by every transfer and progress report) is
// cancelled with TIMEOUT and its requester fails.
//
// Shapes follow the calls they stand for; paths are POSIX paths (or the Windows form of one,
// see fs::to_posix_path); results are HRESULTs, cloud NTSTATUS values in their 0xD000CFxx
// form.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yavorn::host {

using CfConnectionKey = std::int64_t;
using CfTransferKey = std::int64_t;
using CfRequestKey = std::int64_t;

// CF_CALLBACK_TYPE.
inline constexpr std::uint32_t CF_CALLBACK_TYPE_FETCH_DATA = 0;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_VALIDATE_DATA = 1;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE = 7;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION = 8;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NOTIFY_DELETE = 9;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION = 10;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NOTIFY_RENAME = 11;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION = 12;
inline constexpr std::uint32_t CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF;

// Callback flags.
inline constexpr std::uint32_t CF_CALLBACK_FETCH_DATA_FLAG_RECOVERY = 0x1;
inline constexpr std::uint32_t CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION = 0x2;
inline constexpr std::uint32_t CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT = 0x1;
inline constexpr std::uint32_t CF_CALLBACK_CANCEL_FLAG_IO_ABORTED = 0x2;
inline constexpr std::uint32_t CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY = 0x1;
inline constexpr std::uint32_t CF_CALLBACK_DELETE_FLAG_IS_UNDELETE = 0x2;
inline constexpr std::uint32_t CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY = 0x1;
inline constexpr std::uint32_t CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE = 0x2;
inline constexpr std::uint32_t CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE = 0x4;

// CfConnectSyncRoot flags.
inline constexpr std::uint32_t CF_CONNECT_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 0x2;
inline constexpr std::uint32_t CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 0x4;

// CF_OPERATION_TYPE.
inline constexpr std::uint32_t CF_OPERATION_TYPE_TRANSFER_DATA = 0;
inline constexpr std::uint32_t CF_OPERATION_TYPE_RETRIEVE_DATA = 1;
inline constexpr std::uint32_t CF_OPERATION_TYPE_ACK_DATA = 2;
inline constexpr std::uint32_t CF_OPERATION_TYPE_RESTART_HYDRATION = 3;
inline constexpr std::uint32_t CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4;
inline constexpr std::uint32_t CF_OPERATION_TYPE_ACK_DEHYDRATE = 5;
inline constexpr std::uint32_t CF_OPERATION_TYPE_ACK_DELETE = 6;
inline constexpr std::uint32_t CF_OPERATION_TYPE_ACK_RENAME = 7;

// The unit of the transfer alignment rule.
inline constexpr std::int64_t CF_TRANSFER_BLOCK = 4096;

// How long a request waits for its provider before it is cancelled with TIMEOUT.
inline constexpr std::chrono::seconds CF_REQUEST_TIMEOUT{60};

// CF_PROCESS_INFO.
struct CfProcessInfo {
  std::uint32_t process_id = 0;
  std::string image_path;
  std::string command_line;
};

// CF_CALLBACK_INFO. The pointers stay valid for the duration of the callback.
struct CfCallbackInfo {
  CfConnectionKey connection_key = 0;
  const void* callback_context = nullptr;
  std::string volume_guid_name;
  // Empty: POSIX paths have no drive letter.
  std::string volume_dos_name;
  std::uint32_t volume_serial_number = 0;
  std::int64_t sync_root_file_id = 0;
  std::int64_t file_id = 0;
  std::int64_t file_size = 0;
  const std::uint8_t* file_identity = nullptr;
  std::uint32_t file_identity_length = 0;
  // The item's full path.
  std::string normalized_path;
  CfTransferKey transfer_key = 0;
  std::uint8_t priority_hint = 0;
  const CfProcessInfo* process_info = nullptr;
  CfRequestKey request_key = 0;
};

// CF_CALLBACK_PARAMETERS; the member of the callback's type is the one that counts.
struct CfCallbackParameters {
  struct FetchData {
    std::uint32_t flags = 0;
    std::int64_t required_file_offset = 0;
    std::int64_t required_length = 0;
    std::int64_t optional_file_offset = 0;
    std::int64_t optional_length = 0;
  } fetch_data;
  struct Cancel {
    std::uint32_t flags = 0;
    std::int64_t file_offset = 0;
    std::int64_t length = 0;
  } cancel;
  struct Delete {
    std::uint32_t flags = 0;
  } delete_;
  struct Rename {
    std::uint32_t flags = 0;
    // The target's full path.
    std::string target_path;
  } rename;
};

using CfCallback = void (*)(const CfCallbackInfo* info, const CfCallbackParameters* parameters);

// CF_CALLBACK_REGISTRATION; a table ends with an entry of type CF_CALLBACK_TYPE_NONE.
struct CfCallbackRegistration {
  std::uint32_t type = CF_CALLBACK_TYPE_NONE;
  CfCallback callback = nullptr;
};

// CF_OPERATION_INFO.
struct CfOperationInfo {
  std::uint32_t type = 0;
  CfConnectionKey connection_key = 0;
  CfTransferKey transfer_key = 0;
  CfRequestKey request_key = 0;
};

// CF_OPERATION_PARAMETERS: flags and completion status, and for TRANSFER_DATA the buffer
// (none for a failing transfer), offset and length.
struct CfOperationParameters {
  std::uint32_t flags = 0;
  std::int32_t completion_status = 0;
  const void* buffer = nullptr;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// CfConnectSyncRoot: `sync_root_path` must be a registered root itself (0xD000CF13 otherwise);
// one provider per root, across processes (a lock file per root: a second connect gives
// 0xD000CF09). The table must end with a NONE entry (0x80070057). Operation
// "CfConnectSyncRoot".
std::int32_t cf_connect_sync_root(std::string_view sync_root_path,
                                  std::span<const CfCallbackRegistration> callback_table,
                                  const void* callback_context, std::uint32_t connect_flags,
                                  CfConnectionKey* connection_key);

// CfDisconnectSyncRoot: requests in flight fail with STATUS_CLOUD_FILE_PROVIDER_TERMINATED
// (0xC000CF1D); waits for callbacks of the connection that are running (unless called from
// one of them). Unknown key: 0x80070057. Operation "CfDisconnectSyncRoot".
std::int32_t cf_disconnect_sync_root(CfConnectionKey connection_key);

// CfExecute. TRANSFER_DATA with a success status: a buffer, offset a multiple of 4096, length
// a multiple of 4096 unless offset + length is the file size, nothing past the end
// (0x80070057); length 0 sends nothing. With a failure status: no alignment rule; the
// requester fails with that status. ACK_DELETE / ACK_RENAME: 0 lets the operation happen, any
// other status fails it with that status. A request that is not (or no longer) open for the
// provider: 0xD000CF0B. Operation "CfExecute".
//
// A fetch whose required range runs to the end of the file (every fetch a requester raises)
// writes its transfers into the file it was raised for (its inode, held open since the
// raise) but exposes them only when the provider has transferred the whole required range:
// then they are synced once and recorded, and the waiting readers go on. Until then no reader
// gets them. When the request fails instead (a failing transfer, a deadline, an abort, a
// disconnect), what it wrote is punched out before its requester learns it, so the file is
// as it was before the fetch. A provider that checks the content holds back its last
// transfer until the check passes, and fails the request (0xC000CF0E) otherwise. Of several
// such fetches of one file the first writes; the transfers of the others are taken and
// dropped, and their readers are served by what the first exposes.
std::int32_t cf_execute(const CfOperationInfo& operation, const CfOperationParameters& parameters);

// CfReportProviderProgress: renews the deadline of the open requests of the transfer.
// Operation "CfReportProviderProgress".
std::int32_t cf_report_provider_progress(CfConnectionKey connection_key, CfTransferKey transfer_key,
                                         std::int64_t provider_progress_total,
                                         std::int64_t provider_progress_completed);

// ---- Requesters (host/fs reads, CfHydratePlaceholder, tests/support/sim).

// Who the current thread's requests come from (CF_PROCESS_INFO), and the token by which
// `abort_requests` finds them. Without a scope, requests come from this process.
struct Requester {
  std::uint32_t process_id = 0;
  std::string image_path;
  std::uint64_t token = 0;
};

class RequesterScope {
 public:
  explicit RequesterScope(Requester requester);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

 private:
  std::optional<Requester> previous_;
};

// A fresh token for `Requester::token`.
std::uint64_t new_requester_token();

// FETCH_DATA for a placeholder (the hydrate_hook raiser): the required range runs from the
// first missing byte, rounded down to 4096, to the end of the file. Blocks until the range
// is on disk (0) or the request fails (its NTSTATUS). A full file or an ordinary item: 0 at
// once. No provider for the path: 0xC000CF01.
std::int32_t raise_fetch_data(const std::string& path, std::uint64_t offset, std::uint64_t length,
                              std::uint32_t flags);

// NOTIFY_DELETE / NOTIFY_RENAME for an item about to be deleted or renamed by a program.
// Raised only for a placeholder under a connected root (0 at once otherwise). Blocks until
// the provider acknowledges: 0 lets it happen, else the status the operation fails with.
std::int32_t raise_notify_delete(const std::string& path, bool is_directory);
std::int32_t raise_notify_rename(const std::string& path, const std::string& target,
                                 bool is_directory);

// Whether the callback running on this thread runs on its requester's thread. A provider may
// then do the fetch in place rather than hand it to a worker; the requester waits for it
// either way. A disconnect does not wait for such a callback: its request fails at once, and
// its transfers are refused from then on.
bool callback_on_requester_thread();

// Fails the waiting requests of `token` with STATUS_CLOUD_FILE_REQUEST_CANCELED after raising
// CANCEL_FETCH_DATA with ABORTED for each fetch. Returns how many were aborted.
std::size_t abort_requests(std::uint64_t token);

// ---- Test support.

// Raises a callback of the connection of `root` exactly as given, except the connection key
// and context, which the filter fills in. A zero transfer or request key is replaced by a
// fresh one. For FETCH_DATA, NOTIFY_DELETE and NOTIFY_RENAME the request is entered in the
// table (with no requester), so the provider's answers are accepted. Returns the request key;
// 0xD000CF01 when the root has no connection.
struct InjectedRequest {
  CfConnectionKey connection_key = 0;
  CfTransferKey transfer_key = 0;
  CfRequestKey request_key = 0;
};
struct InjectResult {
  std::int32_t hresult = 0;
  InjectedRequest request;
};
InjectResult inject_callback(std::string_view root, std::uint32_t type, CfCallbackInfo info,
                             CfCallbackParameters parameters);

// Every CfExecute and CfReportProviderProgress call, with its result; called on the caller's
// thread after the call. Empty: none.
struct ExecuteRecord {
  CfOperationInfo operation;
  std::uint32_t flags = 0;
  std::int32_t completion_status = 0;
  bool has_buffer = false;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::vector<std::uint8_t> bytes;
  // CfReportProviderProgress reports as type 0xFFFFFFFF with total/completed in offset/length.
  bool progress = false;
  std::int32_t result = 0;
};
void set_execute_observer(std::function<void(const ExecuteRecord&)> observer);

// The clock of request deadlines; empty restores the steady clock.
void set_deadline_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// Expires every request whose deadline has passed by the deadline clock. The filter's timer
// thread calls it about every 100 ms; a test that moves its clock calls it at once.
void expire_deadlines();

// The number of requests open (for the requester or the provider) on connections of `root`.
std::size_t open_requests(std::string_view root);

// The lock file that makes one provider per root (for tests that hold it from another
// process); empty when `root` is not a registered root.
std::string connection_lock_path(std::string_view root);

}  // namespace yavorn::host
