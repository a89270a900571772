#pragma once
// Other programs, for tests: a `Program` that opens, reads and writes files as an application
// would (a read of bytes not on disk blocks on FETCH_DATA), a `Shell` that deletes, renames,
// creates and pins as Explorer would (a placeholder's delete or rename waits for the
// provider's acknowledgement), a `Provider` that connects a root with plain functions for
// its callbacks, raw callback injection, a journal of every CfExecute, and the host's fault
// injection by operation name.
//
// Errors of the shell are HRESULTs; a provider's refusal comes back as its NTSTATUS in
// HRESULT form (0xD000CFxx).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/cloud/cloud_filter.h"
#include "host/common/codes.h"
#include "host/files/fs.h"

namespace yavorn::host::sim {

// The process a program or the shell stands for, as callbacks report it.
struct Identity {
  std::uint32_t process_id = 4242;
  std::string image_path = "/usr/bin/sim-program";
};

class Program {
 public:
  // CreateFileW with the access, sharing and disposition given (the share table applies).
  static tl::expected<Program, IoError> open(std::string_view path, std::uint32_t access,
                                             std::uint32_t share,
                                             std::uint32_t disposition = fs::OPEN_EXISTING,
                                             Identity who = {});

  Program(Program&&) noexcept = default;
  Program& operator=(Program&&) noexcept = default;

  // Up to `length` bytes at `offset`; fewer at the end of the file. Bytes not on disk raise
  // FETCH_DATA and block until the provider has answered; a failed fetch fails the read
  // with the request's status (no provider: 0xC000CF01, in its 0xD000CF01 form).
  tl::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t length);
  // Writes `data` at `offset`. A placeholder whose bytes are not all on disk is hydrated
  // first, as for a read; a failed fetch fails the write and changes nothing.
  tl::expected<std::size_t, IoError> write(std::uint64_t offset,
                                           std::span<const std::uint8_t> data);
  tl::expected<void, IoError> close();

  // The program gives up its waiting reads (from another thread): each raises
  // CANCEL_FETCH_DATA with ABORTED and fails. Returns how many there were.
  std::size_t abort() const;

  const fs::Handle& handle() const { return handle_; }

 private:
  Program(fs::Handle handle, Identity who);

  fs::Handle handle_;
  Identity who_;
  std::uint64_t token_ = 0;
};

class Shell {
 public:
  explicit Shell(Identity who = {4, "/usr/bin/sim-shell"});

  // Deletes a file or an empty folder. A read-only file: 0x80070005. A placeholder under a
  // connected root raises NOTIFY_DELETE and waits; a refusal fails with its status.
  tl::expected<void, std::int32_t> remove(std::string_view path) const;
  // Deletes a folder with everything in it, deepest first; stops at the first failure.
  tl::expected<void, std::int32_t> remove_tree(std::string_view path) const;
  // Renames or moves an item without replacing an existing one (NOTIFY_RENAME as above; a
  // read-only file: 0x80070005).
  tl::expected<void, std::int32_t> rename(std::string_view from, std::string_view to) const;
  tl::expected<void, std::int32_t> create_file(std::string_view path,
                                               std::span<const std::uint8_t> content) const;
  tl::expected<void, std::int32_t> create_directory(std::string_view path) const;
  // "Always keep on this device" (pin 1), "Free up space" (pin 2) or neither (0), through
  // the item's attributes.
  tl::expected<void, std::int32_t> set_pin(std::string_view path, std::uint32_t pin_state) const;

 private:
  Requester requester() const;
  Identity who_;
};

// A provider of tests: connects a root and hands each callback to a plain function, which
// runs on the filter's dispatcher thread. A missing function leaves that callback out of
// the registration. Disconnects when destroyed.
class Provider {
 public:
  struct Handlers {
    std::function<void(const CfCallbackInfo&, const CfCallbackParameters::FetchData&)> fetch_data;
    std::function<void(const CfCallbackInfo&, const CfCallbackParameters::Cancel&)>
        cancel_fetch_data;
    std::function<void(const CfCallbackInfo&, const CfCallbackParameters::Delete&)> notify_delete;
    std::function<void(const CfCallbackInfo&, const CfCallbackParameters::Rename&)> notify_rename;
  };

  static tl::expected<std::unique_ptr<Provider>, std::int32_t> connect(
      std::string_view root, Handlers handlers,
      std::uint32_t flags = CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO |
                            CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  CfConnectionKey key() const { return key_; }
  std::int32_t disconnect();

  // The answers, by the keys of a callback's information.
  static std::int32_t transfer(const CfOperationInfo& keys, std::int64_t offset,
                               std::span<const std::uint8_t> bytes);
  static std::int32_t fail(const CfOperationInfo& keys, std::int64_t offset, std::int64_t length,
                           std::int32_t status);
  static std::int32_t acknowledge(const CfOperationInfo& keys, std::uint32_t type,
                                  std::int32_t status);
  // The operation record of a callback (its type is left 0).
  static CfOperationInfo keys_of(const CfCallbackInfo& info);

 private:
  explicit Provider(Handlers handlers) : handlers_(std::move(handlers)) {}
  static void on_fetch(const CfCallbackInfo* info, const CfCallbackParameters* params);
  static void on_cancel(const CfCallbackInfo* info, const CfCallbackParameters* params);
  static void on_delete(const CfCallbackInfo* info, const CfCallbackParameters* params);
  static void on_rename(const CfCallbackInfo* info, const CfCallbackParameters* params);

  Handlers handlers_;
  CfConnectionKey key_ = 0;
  bool connected_ = false;
};

// Raises any callback of the connection of `root` as given (see host::inject_callback).
InjectResult inject(std::string_view root, std::uint32_t type, CfCallbackInfo info,
                    CfCallbackParameters parameters);

// Records every CfExecute and CfReportProviderProgress while it lives (one journal at a
// time).
class Journal {
 public:
  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  std::vector<ExecuteRecord> records() const;
  // The records of CfExecute alone (progress reports left out).
  std::vector<ExecuteRecord> executes() const;
  // Waits until `holds` is true of the records; false when `limit` passes first.
  bool wait_for(const std::function<bool(const std::vector<ExecuteRecord>&)>& holds,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<ExecuteRecord> records;
  };
  std::shared_ptr<Shared> shared_;
};

// The host's fault injection (host/common/faults.h), by the operation names the host functions
// give.
void inject_fault(std::string operation, std::int32_t code, std::uint32_t count = 1);
void clear_faults();

}  // namespace yavorn::host::sim
