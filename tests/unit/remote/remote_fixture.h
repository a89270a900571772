#pragma once
// Doubles and a fixture for the service client's tests: an in-memory credential store with
// failure injection, a clock the test moves, a recording upload journal, a part source over a
// text, and a client signed in to the fake service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/credential_store.h"
#include "remote/client.h"
#include "support/fake_service.h"

namespace yavorn::test {

class MemoryCredentialStore final : public CredentialStore {
 public:
  explicit MemoryCredentialStore(std::optional<StoredCredential> initial);

  Result<std::optional<StoredCredential>> load() override;
  Result<void> save(const StoredCredential& credential) override;
  Result<void> clear() override;
  Result<bool> save_if_current(const StoredCredential& expected,
                               const StoredCredential& credential) override;
  Result<bool> clear_if_current(const StoredCredential& expected) override;

  std::optional<StoredCredential> stored() const;
  // Another sign-in or a sign-out, as the control channel makes it.
  void replace(std::optional<StoredCredential> credential);
  // Every later write (save or clear, either form) fails with a keyring error.
  void fail_writes(bool failing);
  int write_count() const;
  // Called at the start of every compare-and-write, outside the store's lock: lets a test hold
  // a refresh at the point where it saves.
  std::function<void()> before_write;

 private:
  mutable std::mutex mutex_;
  std::optional<StoredCredential> stored_;
  bool failing_ = false;
  int writes_ = 0;
};

class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return start_ + std::chrono::seconds(offset_.load());
  }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// One journal call, in the order they came.
struct JournalCall {
  enum class Kind { RecordSession, RecordPart, ForgetSession };
  Kind kind;
  std::string upload_id;         // RecordSession
  wire::UploadPart part;         // RecordPart
  std::uint64_t bytes_sent = 0;  // RecordPart

  bool operator==(const JournalCall&) const = default;
};

class RecordingJournal final : public remote::UploadJournal {
 public:
  void record_session(const wire::MultipartStart& session) override;
  void record_part(const wire::UploadPart& part, std::uint64_t bytes_sent) override;
  void forget_session() override;

  std::vector<JournalCall> calls;
  std::optional<wire::MultipartStart> session;
  std::vector<wire::UploadPart> parts;

  std::size_t count(JournalCall::Kind kind) const;
};

// Part n of `content` cut into `part_size` pieces; records which parts were read (a part
// once for each time it is read from its start).
class TextPartSource final : public remote::PartSource {
 public:
  TextPartSource(std::string content, std::uint64_t part_size);
  Result<std::size_t> read_part(std::uint32_t part_number, std::uint64_t offset,
                                std::span<std::uint8_t> buffer) override;

  std::string content;
  std::uint64_t part_size;
  std::vector<std::uint32_t> reads;
  std::optional<EngineError> failure;
};

// A 16-byte-part upload of `content`, optionally carrying a recorded session on.
struct UploadKit {
  std::shared_ptr<TextPartSource> source;
  std::shared_ptr<RecordingJournal> journal;
  remote::MultipartUpload upload;

  UploadKit(const std::string& content, std::uint64_t part_size);
};

// A client signed in to a fresh fake service with one organisation "org1".
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::shared_ptr<remote::RemoteClient> make_client(const StoredCredential& credential);
  // The token requests the fake received so far.
  std::size_t token_requests() const;
  // The requests to paths matching `pattern`, any method.
  std::vector<RecordedRequest> requests_to(const std::string& pattern) const;

  FakeService service;
  ManualClock clock;
  StoredCredential credential;
  std::shared_ptr<MemoryCredentialStore> store;
  std::shared_ptr<remote::RemoteClient> client;
};

}  // namespace yavorn::test
