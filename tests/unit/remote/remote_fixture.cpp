/*
 * Backs client tests with in-memory state that a test can inspect and disturb. SetUp registers an
 * organisation, obtains a refresh token from the fake service, seeds the store with it and builds
 * the client on that same store, so a rotation the client saves can be read back through stored().
 * The store guards its credential, failure flag and write counter with one mutex, while the
 * journal and part source use plain public fields without a lock. UploadKit ties a text source, a
 * journal and a plan computed from the same content into one upload.
 */
#include "remote_fixture.h"

#include <algorithm>
#include <cstring>

namespace yavorn::test {

MemoryCredentialStore::MemoryCredentialStore(std::optional<StoredCredential> initial)
    : stored_(std::move(initial)) {}

Result<std::optional<StoredCredential>> MemoryCredentialStore::load() {
  std::lock_guard lock(mutex_);
  return stored_;
}

Result<void> MemoryCredentialStore::save(const StoredCredential& credential) {
  std::lock_guard lock(mutex_);
  // Checked before anything changes, so a refused write leaves both the credential and the write
  // count as they were.
  if (failing_) return fail(EngineError::keyring("the vault refused the write"));
  ++writes_;
  stored_ = credential;
  return {};
}

Result<void> MemoryCredentialStore::clear() {
  std::lock_guard lock(mutex_);
  if (failing_) return fail(EngineError::keyring("the vault refused the delete"));
  ++writes_;
  stored_.reset();
  return {};
}

Result<bool> MemoryCredentialStore::save_if_current(const StoredCredential& expected,
                                                    const StoredCredential& credential) {
  // Runs before the lock is taken because the mutex is not recursive: a hook that calls replace()
  // or stored() would otherwise deadlock. A credential swapped in here is what the comparison
  // below sees.
  if (before_write) before_write();
  std::lock_guard lock(mutex_);
  if (failing_) return fail(EngineError::keyring("the vault refused the write"));
  // An empty store differs from any expected credential, so a sign-out in between gives false, not
  // an error. The failure flag is tested first and wins over a mismatch.
  if (stored_ != expected) return false;
  ++writes_;
  stored_ = credential;
  return true;
}

Result<bool> MemoryCredentialStore::clear_if_current(const StoredCredential& expected) {
  if (before_write) before_write();
  std::lock_guard lock(mutex_);
  if (failing_) return fail(EngineError::keyring("the vault refused the delete"));
  if (stored_ != expected) return false;
  ++writes_;
  stored_.reset();
  return true;
}

std::optional<StoredCredential> MemoryCredentialStore::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

// Ignores the failure flag and leaves the write count alone, so write_count() reflects only what
// went through save and clear.
void MemoryCredentialStore::replace(std::optional<StoredCredential> credential) {
  std::lock_guard lock(mutex_);
  stored_ = std::move(credential);
}

void MemoryCredentialStore::fail_writes(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

int MemoryCredentialStore::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void RecordingJournal::record_session(const wire::MultipartStart& started) {
  calls.push_back({JournalCall::Kind::RecordSession, started.upload_id, {}, 0});
  // A new session starts with no parts; those of an earlier one remain visible only in calls.
  session = started;
  parts.clear();
}

void RecordingJournal::record_part(const wire::UploadPart& part, std::uint64_t bytes_sent) {
  calls.push_back({JournalCall::Kind::RecordPart, {}, part, bytes_sent});
  parts.push_back(part);
}

void RecordingJournal::forget_session() {
  calls.push_back({JournalCall::Kind::ForgetSession, {}, {}, 0});
  session.reset();
  parts.clear();
}

std::size_t RecordingJournal::count(JournalCall::Kind kind) const {
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [&](const JournalCall& c) { return c.kind == kind; }));
}

TextPartSource::TextPartSource(std::string text, std::uint64_t size)
    : content(std::move(text)), part_size(size) {}

Result<std::size_t> TextPartSource::read_part(std::uint32_t part_number, std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) {
  // Recorded before the failure check, so an attempt that is made to fail still counts as a read.
  if (offset == 0) reads.push_back(part_number);
  if (failure) return fail(*failure);
  auto start = remote::part_offset(part_size, part_number);
  if (!start) return fail(start.error());
  // The last part may be short: with 20 bytes, a part size of 16 and a start of 16, end is 20
  // rather than 32. Offset 0 then yields up to 4 bytes and offset 4 yields zero, which marks the
  // end of the part.
  const std::uint64_t end = std::min<std::uint64_t>(content.size(), *start + part_size);
  if (*start + offset >= end) return std::size_t{0};
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - *start - offset));
  std::memcpy(buffer.data(), content.data() + *start + offset, n);
  return n;
}

UploadKit::UploadKit(const std::string& content, std::uint64_t part_size)
    : source(std::make_shared<TextPartSource>(content, part_size)),
      journal(std::make_shared<RecordingJournal>()) {
  auto plan =
      remote::UploadPlan::create(content.size(), part_size, FakeService::checksum_of(content));
  upload.plan = std::make_shared<const remote::UploadPlan>(plan.value());
  upload.source = source;
  upload.journal = journal;
}

void RemoteTest::SetUp() {
  service.add_organisation("org1", "Organisation One");
  credential = {"desktop-app", service.issue_refresh_token("desktop-app"), service.base_url()};
  store = std::make_shared<MemoryCredentialStore>(credential);
  client = make_client(credential);
}

std::shared_ptr<remote::RemoteClient> RemoteTest::make_client(const StoredCredential& c) {
  remote::RemoteClient::Options options;
  // Captures the fixture, so a client made here must not ask for the time after the test object is
  // gone.
  options.now = [this] { return clock.now(); };
  auto built = remote::RemoteClient::create(store, c, std::move(options));
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
  return built ? *built : nullptr;
}

std::size_t RemoteTest::token_requests() const {
  return service.request_count("POST", "/oauth/token");
}

std::vector<RecordedRequest> RemoteTest::requests_to(const std::string& pattern) const {
  return service.requests_to("*", pattern);
}

}  // namespace yavorn::test
