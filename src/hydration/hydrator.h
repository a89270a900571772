#pragma once
// The hydration service: fetches file content from the service for placeholders that a
// program opens or the user pins. Start-up builds one and shares it with the platform adapter,
// every connected root's callbacks and every fetch worker.
//
// It keeps two maps, each behind its own mutex held around one lookup, insert or removal only:
// the read answers (where a document's bytes can be downloaded, one per entity id) and the
// transfers in flight (transfer key -> entity id and cancel flag).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/engine_error.h"
#include "remote/client_slot.h"
#include "state/store.h"

namespace yavorn::remote {
class RemoteClient;
}

namespace yavorn::hydration {

// Raised by a cancel of the transfer (or by shutdown); a hydration looks at it before each
// chunk.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The outcome of a failed hydration.
class HydrationError {
 public:
  // Declared in this order on purpose: the callbacks map each kind to a status in this order.
  enum class Kind : std::uint8_t {
    NoCredential,
    SignedOut,
    Forbidden,
    NotFound,
    SizeChanged,
    ChecksumMismatch,
    Cancelled,
    Network,
    Transfer,
    Other,
  };

  static HydrationError no_credential() { return HydrationError(Kind::NoCredential); }
  static HydrationError signed_out() { return HydrationError(Kind::SignedOut); }
  static HydrationError forbidden(std::string message);
  static HydrationError not_found() { return HydrationError(Kind::NotFound); }
  static HydrationError size_changed(std::uint64_t placeholder_size, std::uint64_t object_size);
  static HydrationError checksum_mismatch() { return HydrationError(Kind::ChecksumMismatch); }
  static HydrationError cancelled() { return HydrationError(Kind::Cancelled); }
  static HydrationError network(std::string message);
  static HydrationError transfer(std::string message);
  static HydrationError other(std::string message);

  // NoCredential, SignedOut and NotFound keep their kind; Forbidden and AccessWithdrawn give
  // Forbidden with the message; Http gives Network with the transport's own text; any other
  // kind gives Other with the error's display text.
  static HydrationError from_engine(const EngineError& error);

  Kind kind() const { return kind_; }
  // The carried text of Forbidden, Network, Transfer and Other.
  const std::string& message() const { return message_; }
  // SizeChanged only.
  std::uint64_t placeholder_size() const { return placeholder_size_; }
  std::uint64_t object_size() const { return object_size_; }

  std::string display() const;

  bool operator==(const HydrationError&) const = default;

 private:
  explicit HydrationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  std::uint64_t placeholder_size_ = 0;
  std::uint64_t object_size_ = 0;
};

template <class T>
using HydrationResult = tl::expected<T, HydrationError>;

inline tl::unexpected<HydrationError> fail(HydrationError error) {
  return tl::unexpected<HydrationError>(std::move(error));
}

// Where the service said a document's bytes can be read.
struct ReadAnswer {
  std::string url;
  // Base64 of the content's SHA-256, when the service gave one.
  std::optional<std::string> checksum;
  std::chrono::steady_clock::time_point fetched_at;
  std::chrono::seconds valid_for{3600};
  std::uint64_t content_length = 0;
};

// What one hydration is given: the placeholder's identity and the range the system asked for.
struct HydrationRequest {
  std::string organisation;
  std::string entity;
  std::optional<std::string> project;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Where a hydration writes: the pending transfer of one fetch request.
class HydrationSink {
 public:
  virtual ~HydrationSink() = default;

  // Hands the bytes of [offset, offset + bytes.size()) to the pending transfer.
  virtual Result<void> transfer(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Tells the system how far the transfer has come (which also renews its deadline).
  virtual Result<void> report_progress(std::uint64_t completed, std::uint64_t total) = 0;
  // Whether the placeholder now holds all of its bytes.
  virtual bool is_complete() = 0;

  // Fills `into` with the file's bytes from `offset` that are already on disk, without ever
  // raising a fetch: fails when any of them is missing. A request that runs to the end of the
  // file but starts after byte 0 verifies the whole file's checksum by reading what lies before
  // it through here.
  virtual Result<void> read_present(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
  // The file's last-write time in milliseconds since 1970, recorded as the local baseline's
  // time once the file is full (hydrating never changes it).
  virtual Result<std::int64_t> modified_ms() = 0;
};

class Hydrator {
 public:
  using Clock = std::chrono::steady_clock;

  // Content is read from the service in pieces of this size.
  static constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;

  // For tests: a clock to age cached read answers against.
  struct Options {
    std::function<Clock::time_point()> now;
  };

  // Both maps empty. Cannot fail.
  static std::shared_ptr<Hydrator> create(state::Store store,
                                          std::shared_ptr<remote::ClientSlot> client);
  static std::shared_ptr<Hydrator> create(state::Store store,
                                          std::shared_ptr<remote::ClientSlot> client,
                                          Options options);

  Hydrator(const Hydrator&) = delete;
  Hydrator& operator=(const Hydrator&) = delete;

  const state::Store& store() const { return store_; }
  const std::shared_ptr<remote::ClientSlot>& client() const { return client_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  Clock::time_point now() const;

  // Registers a fresh cancel flag (false) for the transfer, replacing any earlier registration
  // under that key. After shutdown the flag comes back raised.
  CancelFlag begin_transfer(std::int64_t transfer_key, std::string entity);
  // Raises the transfer's flag; false when the key is not registered.
  bool cancel_transfer(std::int64_t transfer_key);
  // Removes the registration, if any.
  void end_transfer(std::int64_t transfer_key);
  // Whether any registered transfer is for the entity.
  bool is_transferring(std::string_view entity) const;

  // Drops the entity's cached read answer, if any, and makes every answer asked for before
  // this call unfit for the cache.
  void forget_read(std::string_view entity);
  // The cached read answer of the entity, if any (whatever its age).
  std::optional<ReadAnswer> cached_read(std::string_view entity) const;
  // Caches the answer under the entity, replacing an older one.
  void remember_read(std::string entity, ReadAnswer answer);
  // Taken before the service is asked for an answer; the answer is cached only while no
  // `forget_read` of the entity came in between.
  std::uint64_t read_epoch() const;
  // As remember_read, unless the entity was forgotten since `epoch`; true when cached.
  bool remember_read_since(std::string entity, ReadAnswer answer, std::uint64_t epoch);

  // Raises every registered flag and every later one, and stops requests in flight; running
  // hydrations end before their next chunk with Cancelled.
  void shutdown();
  bool is_shut_down() const { return stop_.stop_requested(); }
  // Ends requests in flight when shutdown is called.
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  struct Transfer {
    std::string entity;
    CancelFlag cancel;
  };

  Hydrator(state::Store store, std::shared_ptr<remote::ClientSlot> client, Options options);

  state::Store store_;
  std::shared_ptr<remote::ClientSlot> client_;
  std::function<Clock::time_point()> now_;
  std::uint64_t chunk_size_ = kChunkSize;
  std::stop_source stop_;

  mutable std::mutex reads_mutex_;
  std::map<std::string, ReadAnswer, std::less<>> reads_;
  // Bumped by every forget_read; an entity's entry holds the count at its latest forget.
  std::uint64_t forgets_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> forgotten_at_;

  mutable std::mutex transfers_mutex_;
  std::map<std::int64_t, Transfer> transfers_;
};

// The document's read answer: the cached one while more than 120 seconds of its validity
// remain, else a fresh one from the service (which is then cached). Nothing is cached after a
// failure.
HydrationResult<ReadAnswer> read_answer(Hydrator& hydrator, remote::RemoteClient& client,
                                        const HydrationRequest& request);

// Downloads the requested range in ranged chunks, hands each to the sink, verifies the whole
// file's SHA-256 when the range runs to the end of the file, and records the hydrated state
// once the file is full. Blocks the calling thread until done; `cancel` is looked at before
// each chunk.
HydrationResult<void> hydrate(Hydrator& hydrator, const HydrationRequest& request,
                              const CancelFlag& cancel, HydrationSink& sink);

}  // namespace yavorn::hydration
