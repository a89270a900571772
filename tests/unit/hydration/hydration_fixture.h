/*
 * Sets up the ground that the hydration tests share. SetUp saves a credential, builds the client
 * from it, puts the client in the slot, and then opens the store and creates the hydrator over
 * both. A test gets a request from document(), hands it with a RecordingSink to run(), and then
 * compares the sink's image and call lists with the content and with the requests the service saw.
 * Refusals, gaps and expiry are staged through the sink's public fields and advance(), without
 * waiting.
 */
#pragma once
// A hydrator over a real store in a temp folder and a client signed in to the fake service,
// a clock the test moves for the read-answer cache, a sink that records what a hydration hands
// it, and the log lines written meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/credential_store.h"
#include "hydration/hydrator.h"
#include "log/log.h"
#include "remote/client.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "wire/token.h"

namespace yavorn::hydration::testing {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Bytes that differ from position to position, so a piece at the wrong offset shows.
inline std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps, so a size and seed give the same bytes on each run, and a shorter
  // pattern is a prefix of a longer one with the same seed.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a sequence repeat quickly: the lowest
    // byte has a period of 256, which would hide a piece displaced by 256 bytes.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The pending transfer of one request, as a byte image of the file.
class RecordingSink final : public HydrationSink {
 public:
  struct Piece {
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const Piece&) const = default;
  };
  struct Progress {
    std::uint64_t completed;
    std::uint64_t total;
    bool operator==(const Progress&) const = default;
  };

  // Absent bytes are zero in `image`, so only `present` tells a gap from content that is really
  // zero.
  explicit RecordingSink(std::uint64_t size) : image(size, '\0'), present(size, false) {}

  // Marks [offset, offset + bytes.size()) as already on disk with these bytes.
  void put(std::uint64_t offset, const std::string& bytes) {
    // The range must lie within the size given to the constructor, as `present` is indexed without
    // a check.
    image.replace(offset, bytes.size(), bytes);
    for (std::uint64_t i = 0; i < bytes.size(); ++i) present[offset + i] = true;
  }

  Result<void> transfer(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    // Recorded before the refusal, so a refused transfer is listed too, although it leaves `image`
    // and `present` untouched.
    transfers.push_back({offset, bytes.size()});
    if (refuse) return fail(*refuse);
    put(offset, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Runs once the bytes are in place, so a test can act between one piece and the next.
    if (after_transfer) after_transfer();
    return {};
  }
  Result<void> report_progress(std::uint64_t completed, std::uint64_t total) override {
    progress.push_back({completed, total});
    if (refuse_progress) return fail(*refuse_progress);
    return {};
  }
  bool is_complete() override { return complete; }
  Result<void> read_present(std::uint64_t offset, std::span<std::uint8_t> into) override {
    present_reads.push_back({offset, into.size()});
    for (std::uint64_t i = 0; i < into.size(); ++i) {
      // One absent byte fails the whole read, but the bytes before it are already copied: with [0,
      // 4) present, a read of 6 bytes at 0 fills four and then fails.
      if (offset + i >= present.size() || !present[offset + i]) {
        return fail(EngineError::other("a range is not on disk"));
      }
      into[i] = static_cast<std::uint8_t>(image[offset + i]);
    }
    return {};
  }
  Result<std::int64_t> modified_ms() override {
    if (!mtime) return fail(EngineError::other("no time"));
    return *mtime;
  }

  std::string image;
  std::vector<bool> present;
  std::vector<Piece> transfers;
  std::vector<Progress> progress;
  std::vector<Piece> present_reads;
  bool complete = false;
  std::optional<std::int64_t> mtime = 1'700'000'000'123;
  // Stays in force until the test resets it, so later transfers are refused as well.
  std::optional<EngineError> refuse;
  std::optional<EngineError> refuse_progress;
  std::function<void()> after_transfer;
};

// Catches what is logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::OpenError error;
    guard_ = log::open_writer({.folder = dir_.path()}, error);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and does not compile in
    // a constructor.
    EXPECT_TRUE(guard_) << error.text();
    log::install(*log::Filter::parse("trace"), guard_);
  }
  ~LogCapture() { log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that hold `text`; logging stops here.
  std::vector<std::string> lines_with(const std::string& text) {
    // Logging ends before the files are read, so a later call searches the same files. With
    // several files, the order of the lines across them is unspecified.
    log::uninstall();
    guard_.release();
    std::vector<std::string> out;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
      std::istringstream in(yavorn::test::read_file(file.path()));
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) out.push_back(line);
      }
    }
    return out;
  }

 private:
  yavorn::test::TempDir dir_;
  // Declared after `dir_`, so it is destroyed before the folder it writes to.
  log::WriterGuard guard_;
};

class HydrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.add_organisation("org1", "Organisation One");
    credentials = std::make_shared<KeyringCredentialStore>(
        StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
    const StoredCredential credential{"desktop-app", service.issue_refresh_token("desktop-app"),
                                      service.base_url()};
    ASSERT_TRUE(credentials->save(credential));
    auto client = remote::RemoteClient::create(credentials, credential);
    ASSERT_TRUE(client) << client.error().display();
    slot->set(*client);
    auto opened = state::Store::open(dir.path() / "data" / "sync.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    Hydrator::Options options;
    options.now = [this] {
      // The clock stands still between calls to advance(), so remaining validity can be tested to
      // the exact second.
      return std::chrono::steady_clock::time_point{} + now_offset.load() * std::chrono::seconds(1);
    };
    hydrator = Hydrator::create(*store, slot, options);
  }

  void advance(std::chrono::seconds by) { now_offset += by.count(); }

  // A document of the organisation's drive with `content`, and the request for its range.
  HydrationRequest document(const std::string& content, std::uint64_t offset = 0,
                            std::optional<std::uint64_t> length = std::nullopt) {
    // Each call adds a new document. Without a length the range runs to the end: offset 100 of
    // 1000 bytes gives 900. The offset must not exceed the size, or the unsigned subtraction
    // wraps.
    const std::string id = service.add_document("org1", {.name = "doc.bin", .content = content});
    return {"org1",         id,     std::nullopt,
            content.size(), offset, length ? *length : content.size() - offset};
  }

  // The entry the store holds for a document.
  void record_entry(const HydrationRequest& request, bool pinned = false) {
    state::EntryRow row;
    row.organisation_id = request.organisation;
    row.entity_id = request.entity;
    row.entity_type = wire::EntityType::Document;
    row.path = "Organisation/doc.bin";
    row.name = "doc.bin";
    row.size = static_cast<std::int64_t>(request.file_size);
    row.pinned = pinned;
    ASSERT_TRUE(store->upsert_entry(row));
  }

  std::optional<state::EntryRow> entry(const HydrationRequest& request) {
    // A store failure fails the test here and then looks like a missing row to the caller.
    auto row = store->entry(request.organisation, request.entity);
    EXPECT_TRUE(row) << row.error().display();
    return row ? *row : std::nullopt;
  }

  HydrationResult<void> run(const HydrationRequest& request, RecordingSink& sink,
                            CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    return hydrate(*hydrator, request, cancel, sink);
  }

  std::vector<yavorn::test::RecordedRequest> content_gets() const {
    return service.requests_to("GET", "/content/.*");
  }
  std::size_t read_requests() const {
    // Counts both ways of asking for an answer: the drive read and the project checkout.
    return service.request_count("GET", "/api/.*/(drive-read|documents/[^/]+)");
  }

  yavorn::test::FakeService service;
  yavorn::test::TempDir dir;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<remote::ClientSlot> slot = std::make_shared<remote::ClientSlot>();
  std::optional<state::Store> store;
  std::atomic<std::int64_t> now_offset{1'000'000};
  // Declared last, so the fixture lets go of it before the store and the slot.
  std::shared_ptr<Hydrator> hydrator;
};

}  // namespace yavorn::hydration::testing
