// Hydrating a range: ranged chunk downloads handed to the sink, the whole file's checksum
// verified before its last bytes are handed over, the baseline recorded once the file is full.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <thread>

#include "hydration/digest.h"
#include "hydration_fixture.h"

namespace yavorn::hydration::testing {
namespace {

using yavorn::test::FakeFault;
using yavorn::test::FakeService;
using Kind = HydrationError::Kind;
using Piece = RecordingSink::Piece;
using Progress = RecordingSink::Progress;

// Both ends of the range are inclusive: "bytes=0-4194303" asks for 4194304 bytes, one full chunk.
std::string range_of(const yavorn::test::RecordedRequest& request) {
  return request.header("Range");
}

// The checksum the read answers give is replaced, as if the service served other bytes
// than it describes.
void serve_wrong_bytes(FakeService& service) {
  service.rewrite_answers("GET", ".*/drive-read", [](nlohmann::json& j) {
    // Only the checksum field is replaced. The size still agrees with the request, so a run gets
    // past the size check and downloads; the lie shows only when the whole file's digest is
    // compared.
    j["checksum"] = FakeService::checksum_of("other bytes");
  });
}

TEST_F(HydrationTest, AWholeFileComesInChunksOfFourMiBAndIsRecorded) {
  const std::string content = pattern(10 * kMiB);
  const auto request = document(content);
  record_entry(request);
  RecordingSink sink(content.size());
  LogCapture log;

  auto done = run(request, sink);
  ASSERT_TRUE(done) << done.error().display();

  EXPECT_EQ(sink.image, content);
  // 10 MiB makes chunks of 4, 4 and 2 MiB. The last range ends at 10 * 1048576 - 1 = 10485759, cut
  // to the file and not to a chunk border.
  const auto gets = content_gets();
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(range_of(gets[0]), "bytes=0-4194303");
  EXPECT_EQ(range_of(gets[1]), "bytes=4194304-8388607");
  EXPECT_EQ(range_of(gets[2]), "bytes=8388608-10485759");
  // The client's own headers stay off the content requests. What opens the content is the path the
  // read answer gives, which changes with a new answer (see
  // ARefusedChunkAsksForTheReadAnswerOnceMore).
  for (const auto& get : gets) {
    EXPECT_FALSE(get.has_header("Authorization"));
    EXPECT_FALSE(get.has_header("X-Yavorn-Native"));
  }
  EXPECT_EQ(sink.transfers,
            (std::vector<Piece>{{0, 4 * kMiB}, {4 * kMiB, 4 * kMiB}, {8 * kMiB, 2 * kMiB}}));
  // Progress is told before each chunk and counts the bytes already handed over, so the first
  // report is 0 and the last is 8 MiB, not the full 10.
  EXPECT_EQ(sink.progress,
            (std::vector<Progress>{{0, 10 * kMiB}, {4 * kMiB, 10 * kMiB}, {8 * kMiB, 10 * kMiB}}));
  // A range that starts at 0 passes every byte through the digest as it is downloaded, so nothing
  // has to be read back from the disk.
  EXPECT_TRUE(sink.present_reads.empty());

  const auto row = entry(request);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_state, state::LocalState::Hydrated);
  EXPECT_EQ(row->local_size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(row->local_checksum, FakeService::checksum_of(content));
  // The file's own last-write time, so that a later edit of the same size is seen.
  EXPECT_EQ(row->local_mtime, 1'700'000'000'123);

  const auto lines = log.lines_with("hydrated");
  // One line for the whole hydration, not one for each of its three chunks.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO"), std::string::npos);
  EXPECT_NE(lines[0].find("bytes=10485760"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("complete=true"), std::string::npos) << lines[0];
}

TEST_F(HydrationTest, APinnedEntryIsRecordedPinnedAndNoEntryIsNoFailure) {
  const auto pinned = document("pinned bytes");
  record_entry(pinned, true);
  RecordingSink sink(pinned.file_size);
  ASSERT_TRUE(run(pinned, sink));
  // Filling the file must keep the pin: a pinned row that came back as Hydrated would have lost
  // what the user asked for.
  EXPECT_EQ(entry(pinned)->local_state, state::LocalState::Pinned);

  // No record_entry here, so there is no row to write the baseline to. The bytes are still
  // delivered and the run still succeeds.
  const auto unknown = document("no entry");
  RecordingSink other(unknown.file_size);
  ASSERT_TRUE(run(unknown, other));
  EXPECT_EQ(other.image, "no entry");
}

// The last transfer may let a reader go on before the baseline is written: a write of the
// reader's that comes between is no part of it, the time recorded is the file's as the
// service's bytes left it.
TEST_F(HydrationTest, TheBaselineTimeIsTheFilesBeforeAnyWriteAfterTheLastTransfer) {
  const std::string content = pattern(6000);
  const auto request = document(content);
  record_entry(request);
  RecordingSink sink(content.size());
  // 6000 bytes are a single chunk, so this hook runs right after the last transfer. Were the time
  // read after it, the row would hold 1'800'000'000'000, and the reader's own write would pass for
  // part of the baseline.
  sink.after_transfer = [&] { sink.mtime = 1'800'000'000'000; };

  ASSERT_TRUE(run(request, sink));

  const auto row = entry(request);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_mtime, 1'700'000'000'123);
  EXPECT_EQ(row->local_checksum, FakeService::checksum_of(content));
}

TEST_F(HydrationTest, NothingToFetchSucceedsWithoutARequest) {
  const auto base = document(pattern(5000));
  // In order: no length at the start, a start exactly at the end of the 5000 bytes, a start past
  // the end, and no length inside the file.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
      {0, 0}, {5000, 10}, {6000, 1}, {4999, 0}};
  for (const auto& [offset, length] : ranges) {
    auto request = base;
    request.offset = offset;
    request.length = length;
    RecordingSink sink(request.file_size);
    ASSERT_TRUE(run(request, sink));
    EXPECT_TRUE(sink.transfers.empty());
    EXPECT_TRUE(sink.progress.empty());
  }
  // Not even the read answer is asked for: the empty range is noticed before the service is
  // involved.
  EXPECT_EQ(read_requests(), 0u);
  EXPECT_TRUE(content_gets().empty());
}

TEST_F(HydrationTest, ALengthPastTheLargestOffsetIsCutToTheFile) {
  const std::string content = pattern(10000);
  // Offset plus length would wrap: 8192 + (2^64 - 1) comes out as 8191, an end before the start.
  // The length has to be cut against what is left of the file, here 10000 - 8192 = 1808 bytes.
  auto request = document(content, 8192, std::numeric_limits<std::uint64_t>::max());
  RecordingSink sink(content.size());
  // The range reaches the end of the file, so the bytes before it must be on disk for the whole to
  // be verified.
  sink.put(0, content.substr(0, 8192));
  ASSERT_TRUE(run(request, sink));
  EXPECT_EQ(sink.transfers, (std::vector<Piece>{{8192, 10000 - 8192}}));
  EXPECT_EQ(range_of(content_gets().at(0)), "bytes=8192-9999");
}

TEST_F(HydrationTest, WithoutAClientNothingIsReported) {
  // An empty slot means there is no client to ask with. This is found out before the first
  // progress report, so the sink hears nothing at all.
  slot->set(nullptr);
  const auto request = document("abc");
  RecordingSink sink(3);
  auto done = run(request, sink);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), HydrationError::no_credential());
  EXPECT_TRUE(sink.progress.empty());
}

TEST_F(HydrationTest, ASizeThatDiffersFailsBeforeAnyDownloadAndForgetsTheAnswer) {
  auto request = document(pattern(3000));
  // The service holds 3000 bytes while the request still speaks of 2000, as a placeholder made for
  // an older object would. The length is lowered too, so that the range fits the size claimed.
  request.file_size = 2000;
  request.length = 2000;
  RecordingSink sink(2000);
  auto done = run(request, sink);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "size changed: placeholder 2000, object 3000");
  EXPECT_TRUE(content_gets().empty());
  // A kept answer would make every later run fail on the same comparison, even after the
  // placeholder was brought up to date.
  EXPECT_FALSE(hydrator->cached_read(request.entity));
}

// The pass records a new version of the same size, as it does when it updates a placeholder
// that is not full: the service's content, the row's checksum, and the cached answer forgotten.
class NewVersionTest : public HydrationTest {
 protected:
  // Besides the entry, the row gets the service's checksum of the content. That field names the
  // version the row stands for; local_checksum, by contrast, is written only by a hydration.
  HydrationRequest recorded(const std::string& content) {
    auto request = document(content);
    record_entry(request);
    set_row_checksum(request, FakeService::checksum_of(content));
    return request;
  }
  // Reads the row, changes one field and writes it back, so the rest of the row is kept. A failed
  // ASSERT leaves only this helper; the test that called it goes on.
  void set_row_checksum(const HydrationRequest& request, const std::string& checksum) {
    auto row = entry(request);
    ASSERT_TRUE(row);
    row->checksum = checksum;
    ASSERT_TRUE(store->upsert_entry(*row));
  }
  // The content must be as long as the one before, or the size check would end the run first.
  // "version one" and "VERSION TWO" are both 11 bytes, so only the checksum tells them apart.
  void apply_new_version(const HydrationRequest& request, const std::string& content) {
    service.set_content("org1", yavorn::test::FakeKind::Document, request.entity, content);
    set_row_checksum(request, FakeService::checksum_of(content));
    hydrator->forget_read(request.entity);
  }
  // The first read answer of the entity is sent after the new version was applied.
  void apply_while_first_answer_is_sent(const HydrationRequest& request,
                                        const std::string& content) {
    // The rewrite outlives this call, so the flag is shared and the other captures are copies.
    // exchange returns false just once, so the new version is applied a single time even if
    // several answers pass through.
    auto applied = std::make_shared<std::atomic<bool>>(false);
    service.rewrite_answers("GET", "/api/org1/drive/documents/" + request.entity + "/drive-read",
                            [this, applied, request, content](nlohmann::json&) {
                              // The answer's JSON is left untouched: it still describes the old
                              // version while the service and the row have already moved on.
                              if (!applied->exchange(true)) apply_new_version(request, content);
                            });
  }
};

TEST_F(NewVersionTest, AnAnswerOfTheVersionBeforeTheRowsIsAskedForAgain) {
  const auto request = recorded("version one");
  apply_while_first_answer_is_sent(request, "VERSION TWO");
  RecordingSink sink(request.file_size);
  auto done = run(request, sink);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(sink.image, "VERSION TWO");
  EXPECT_EQ(entry(request)->local_checksum, FakeService::checksum_of("VERSION TWO"));
  // The first answer carries the checksum of "version one" while the row names "VERSION TWO"; that
  // disagreement costs the second request.
  EXPECT_EQ(read_requests(), 2u);
}

TEST_F(NewVersionTest, AFailedReadLeavesNoOldAnswerForTheNext) {
  const auto request = recorded("version one");
  apply_while_first_answer_is_sent(request, "VERSION TWO");
  RecordingSink refusing(request.file_size);
  // The sink turns the bytes down, so this run ends in failure after the new version has come in.
  refusing.refuse = EngineError::other("the program went away");
  ASSERT_FALSE(run(request, refusing));

  // The rewrite has fired already, so nothing interferes with this run. It must end with the
  // second version, whatever the failed run had been answered.
  RecordingSink sink(request.file_size);
  auto done = run(request, sink);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(sink.image, "VERSION TWO");
  EXPECT_EQ(entry(request)->local_checksum, FakeService::checksum_of("VERSION TWO"));
}

TEST_F(NewVersionTest, BytesOfAVersionTheRowNoLongerNamesAreNeverRecorded) {
  // 100 bytes over a chunk gives two chunks, so there is a moment between them in which the
  // version can change.
  const std::string one = pattern(4 * kMiB + 100, 1);
  const auto request = recorded(one);
  RecordingSink sink(request.file_size);
  // The new version comes while the first chunk is handed over.
  sink.after_transfer = [&] {
    // The condition holds after the first transfer only. From there on the row names other content
    // than the bytes the run has begun with.
    if (sink.transfers.size() == 1) apply_new_version(request, pattern(4 * kMiB + 100, 2));
  };
  auto done = run(request, sink);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Kind::ChecksumMismatch);
  EXPECT_EQ(sink.transfers.size(), 1u) << "the last chunk is kept back";
  // The row keeps no local checksum: half of the old version must not become the baseline of the
  // new one.
  EXPECT_FALSE(entry(request)->local_checksum);
}

TEST_F(HydrationTest, AnAnswerShorterOrLongerThanTheChunkIsAShortRead) {
  const std::string content = pattern(10 * kMiB);
  const auto request = document(content);
  struct Case {
    FakeFault fault;
    std::string wanted;
  };
  // A 206 with 100 bytes; then a server that ignores Range and sends the whole file: reading
  // stops one byte past the chunk instead of holding the file.
  service.inject("GET", "/content/.*",
                 FakeFault::answer(206, pattern(100), "application/octet-stream"), 1);
  RecordingSink short_sink(content.size());
  auto short_read = run(request, short_sink);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().display(),
            "network: short read: wanted 4194304 bytes at 0, got 100");
  EXPECT_TRUE(short_sink.transfers.empty());

  service.inject("GET", "/content/.*", FakeFault::answer(200, content, "application/octet-stream"));
  RecordingSink long_sink(content.size());
  auto long_read = run(request, long_sink);
  ASSERT_FALSE(long_read);
  const std::string text = long_read.error().display();
  ASSERT_TRUE(text.starts_with("network: short read: wanted 4194304 bytes at 0, got ")) << text;
  // The count is the text after the last space. It is held between bounds: above 4 MiB shows that
  // the surplus was noticed, below 10 MiB that the rest of the file was not read in.
  const auto got = std::stoull(text.substr(text.rfind(' ') + 1));
  EXPECT_GT(got, 4 * kMiB);
  EXPECT_LT(got, 10 * kMiB);
  EXPECT_TRUE(long_sink.transfers.empty());
}

TEST_F(HydrationTest, AWholeAnswerIsAcceptedWhenTheChunkIsTheWholeFile) {
  const std::string content = pattern(3 * kMiB);
  const auto request = document(content);
  // Status 200 instead of 206 is no failure in itself. 3 MiB fit in one chunk, so the whole file
  // is exactly the length that was wanted.
  service.inject("GET", "/content/.*", FakeFault::answer(200, content, "application/octet-stream"));
  RecordingSink sink(content.size());
  ASSERT_TRUE(run(request, sink));
  EXPECT_EQ(sink.image, content);
}

TEST_F(HydrationTest, ARefusedChunkAsksForTheReadAnswerOnceMore) {
  const std::string content = pattern(5 * kMiB);
  const auto request = document(content);
  // The first run leaves its read answer in the cache, so the second one starts with a grant that
  // can be revoked under it.
  RecordingSink warm(content.size());
  ASSERT_TRUE(run(request, warm));
  EXPECT_EQ(read_requests(), 1u);

  // The cached grant has run out: the first chunk is refused, a new answer serves it.
  service.revoke_read_grants();
  RecordingSink sink(content.size());
  ASSERT_TRUE(run(request, sink));
  EXPECT_EQ(read_requests(), 2u);
  EXPECT_EQ(sink.image, content);
  const auto gets = content_gets();
  // Two chunks (4 and 1 MiB) from the warm run, then three GETs: the refused first chunk at index
  // 2, the same range again at index 3 by the new answer's path, and the second chunk.
  ASSERT_EQ(gets.size(), 2u + 3u);
  EXPECT_EQ(gets[2].status, 403);
  EXPECT_EQ(range_of(gets[2]), range_of(gets[3]));
  EXPECT_NE(gets[2].path, gets[3].path);
}

TEST_F(HydrationTest, ASecondRefusalOrAnotherStatusFails) {
  const std::string content = pattern(5 * kMiB);
  const auto request = document(content);
  // Every content GET is refused, so the new answer does not help either; the run gives up after
  // one renewal instead of asking forever.
  service.inject("GET", "/content/.*", FakeFault::forbidden());
  RecordingSink twice(content.size());
  auto refused = run(request, twice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Other);
  EXPECT_EQ(refused.error().display(),
            EngineError::server(403, "range 0-4194303 refused").display());
  EXPECT_EQ(read_requests(), 2u);

  service.clear_faults();
  service.inject("GET", "/content/.*", FakeFault::server_error(500));
  RecordingSink broken(content.size());
  auto failed = run(request, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            EngineError::server(500, "range 0-4194303 refused").display());
  // No new answer is asked for a status other than 401, 403 or 404.
  EXPECT_EQ(read_requests(), 2u);
  EXPECT_TRUE(broken.transfers.empty());
}

TEST_F(HydrationTest, ALostConnectionIsANetworkFailure) {
  const auto request = document(pattern(1000));
  service.inject("GET", "/content/.*", FakeFault::drop());
  RecordingSink sink(1000);
  auto done = run(request, sink);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Kind::Network);
  EXPECT_TRUE(sink.transfers.empty());
  // No row was recorded beforehand, and a failed run does not create one.
  EXPECT_FALSE(entry(request));
}

TEST_F(HydrationTest, WrongBytesAreNeverHandedOverWhole) {
  const std::string content = pattern(6 * kMiB);
  const auto request = document(content);
  record_entry(request);
  serve_wrong_bytes(service);
  RecordingSink sink(content.size());
  LogCapture log;

  auto done = run(request, sink);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), HydrationError::checksum_mismatch());
  // The last chunk stays back, so the transfer can never complete with these bytes.
  EXPECT_EQ(sink.transfers, (std::vector<Piece>{{0, 4 * kMiB}}));
  // The answer with the wrong checksum must go, or the retry below would compare against it again.
  EXPECT_FALSE(hydrator->cached_read(request.entity));
  EXPECT_EQ(entry(request)->local_state, state::LocalState::Placeholder);
  const auto lines = log.lines_with("hydrated bytes do not match the checkout's checksum");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find(request.entity), std::string::npos);

  // Once the service describes its bytes rightly, the next try fills the file.
  service.clear_rewrites();
  RecordingSink again(content.size());
  ASSERT_TRUE(run(request, again));
  EXPECT_EQ(again.image, content);
}

TEST_F(HydrationTest, ARangeToTheEndIsVerifiedWithTheBytesAlreadyOnDisk) {
  const std::string content = pattern(6 * kMiB + 1234);
  // The range starts at 5 MiB, which is no multiple of the chunk size, and runs to the end of the
  // file.
  const auto request = document(content, 5 * kMiB);
  record_entry(request);

  RecordingSink sink(content.size());
  sink.put(0, content.substr(0, 5 * kMiB));
  ASSERT_TRUE(run(request, sink));
  EXPECT_EQ(sink.image, content);
  // Everything before the range was read from the disk, in order, without a gap.
  std::uint64_t read_to = 0;
  for (const auto& piece : sink.present_reads) {
    EXPECT_EQ(piece.offset, read_to);
    read_to += piece.length;
  }
  EXPECT_EQ(read_to, 5 * kMiB);
  EXPECT_EQ(sink.transfers, (std::vector<Piece>{{5 * kMiB, kMiB + 1234}}));
  const auto row = entry(request);
  EXPECT_EQ(row->local_state, state::LocalState::Hydrated);
  EXPECT_EQ(row->local_checksum, FakeService::checksum_of(content));

  // Bytes on disk that differ from the service's make the whole file wrong.
  RecordingSink spoilt(content.size());
  std::string prefix = content.substr(0, 5 * kMiB);
  // XOR with a nonzero value is sure to change the byte, so a single spoilt byte in the prefix is
  // what the digest has to catch.
  prefix[17] ^= 0x55;
  spoilt.put(0, prefix);
  auto done = run(request, spoilt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), HydrationError::checksum_mismatch());
  // The range is one chunk, hence also the last one, and the last is held back until the whole
  // file verifies.
  EXPECT_TRUE(spoilt.transfers.empty());
}

TEST_F(HydrationTest, APartialRangeIsRecordedOnlyOnceTheFileIsFull) {
  const std::string content = pattern(3 * 4096 + 100);
  // Without everything before it on disk a range to the end cannot be verified.
  auto tail = document(content, 4096);
  record_entry(tail);
  RecordingSink sink(content.size());
  ASSERT_TRUE(run(tail, sink));
  // One look at the disk is enough: the first missing piece ends the attempt to verify. The bytes
  // are still delivered, but the row stays a placeholder.
  EXPECT_EQ(sink.present_reads.size(), 1u);
  EXPECT_EQ(entry(tail)->local_state, state::LocalState::Placeholder);

  // A middle range that leaves the file full is recorded, without a checksum.
  auto middle = tail;
  middle.offset = 0;
  middle.length = 4096;
  // The sink now says that the file is full, which is what lets a range that does not reach the
  // end be recorded.
  sink.complete = true;
  ASSERT_TRUE(run(middle, sink));
  const auto row = entry(middle);
  EXPECT_EQ(row->local_state, state::LocalState::Hydrated);
  EXPECT_EQ(row->local_size, static_cast<std::int64_t>(content.size()));
  // This run saw only the first 4096 bytes, so it has no digest of the whole file to store and
  // leaves the checksum empty rather than partial.
  EXPECT_EQ(row->local_checksum, std::nullopt);
  EXPECT_EQ(row->local_mtime, 1'700'000'000'123);
  EXPECT_EQ(sink.image, content);
}

TEST_F(HydrationTest, ACancelStopsBeforeTheNextChunk) {
  const std::string content = pattern(10 * kMiB);
  const auto request = document(content);
  record_entry(request);

  // The flag is raised before the run starts, so it must stop ahead of its first content request.
  auto raised = std::make_shared<std::atomic<bool>>(true);
  RecordingSink before(content.size());
  auto stopped = run(request, before, raised);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), HydrationError::cancelled());
  EXPECT_TRUE(content_gets().empty());

  auto flag = hydrator->begin_transfer(42, request.entity);
  RecordingSink during(content.size());
  // The cancel arrives by the transfer's key, 42, while the run is between chunks, and reaches it
  // through the flag begin_transfer returned.
  during.after_transfer = [&] { hydrator->cancel_transfer(42); };
  auto cancelled = run(request, during, flag);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), HydrationError::cancelled());
  EXPECT_EQ(during.transfers, (std::vector<Piece>{{0, 4 * kMiB}}));
  EXPECT_EQ(entry(request)->local_state, state::LocalState::Placeholder);
}

TEST_F(HydrationTest, ShutdownEndsAHydrationWaitingOnTheService) {
  const auto request = document(pattern(1000));
  // Fetches the read answer ahead of time, so that the run finds it cached and the content GET is
  // the request that opens the new connection.
  ASSERT_TRUE(read_answer(*hydrator, *slot->get(), request));
  // A client of its own opens a new connection for the content, so the test sees the GET
  // arrive before the service answers it.
  auto fresh = remote::RemoteClient::create(credentials, *credentials->load().value());
  ASSERT_TRUE(fresh);
  slot->set(*fresh);
  const std::size_t connections = service.connection_count();
  service.inject("GET", "/content/.*", FakeFault::slow(std::chrono::minutes(5)));
  auto flag = hydrator->begin_transfer(1, request.entity);
  RecordingSink sink(1000);
  // Waits for one connection more than were counted before, then shuts down. The jthread joins at
  // the end of the test, before the locals it refers to are destroyed.
  std::jthread stopper([&] {
    while (service.connection_count() == connections) std::this_thread::yield();
    hydrator->shutdown();
  });
  auto done = run(request, sink, flag);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), HydrationError::cancelled());
  // Ended while the service still held the answer back.
  EXPECT_EQ(service.request_count("GET", "/content/.*"), 0u);
  EXPECT_TRUE(sink.transfers.empty());
}

TEST_F(HydrationTest, FailuresOfTheSinkAreTransferFailures) {
  const auto request = document(pattern(10 * kMiB));
  RecordingSink refusing(request.file_size);
  // The sink's own message is kept and prefixed with "transfer: ", which sets it apart from
  // failures of the service or the network.
  refusing.refuse = EngineError::other("not aligned");
  auto transfer = run(request, refusing);
  ASSERT_FALSE(transfer);
  EXPECT_EQ(transfer.error().display(), "transfer: not aligned");

  RecordingSink silent(request.file_size);
  silent.refuse_progress = EngineError::other("gone");
  auto progress = run(request, silent);
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error().display(), "transfer: gone");
  // Progress comes before the chunk is handed over, so a sink that refuses the report never gets
  // any bytes.
  EXPECT_TRUE(silent.transfers.empty());
}

TEST_F(HydrationTest, AProjectDocumentIsHydratedFromItsCheckout) {
  const std::string project = service.add_project("org1", {.name = "Bridge"});
  const std::string content = pattern(4 * kMiB + 1);
  const std::string id =
      service.add_project_document("org1", project, {.name = "plan.pdf", .content = content});
  // The third field names the project and the last three are file size, offset and length. One
  // byte over 4 MiB makes a second chunk of a single byte.
  const HydrationRequest request{"org1", id, project, content.size(), 0, content.size()};
  RecordingSink sink(content.size());
  ASSERT_TRUE(run(request, sink));
  EXPECT_EQ(sink.image, content);
  EXPECT_EQ(content_gets().size(), 2u);
}

TEST(ContentDigestTest, GivesTheServicesChecksumForm) {
  // The empty input is held against a literal, so this check does not lean on FakeService's own
  // computation.
  EXPECT_EQ(content_checksum_of({}), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  const std::string text = "hello";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(content_checksum_of(bytes), FakeService::checksum_of(text));
  ContentDigest pieces;
  // Fed as 2 and then 3 bytes, the digest must equal that of all 5 at once: where the pieces are
  // cut must not matter, only their order.
  pieces.update(bytes.first(2));
  pieces.update(bytes.subspan(2));
  EXPECT_EQ(pieces.finish(), FakeService::checksum_of(text));
}

}  // namespace
}  // namespace yavorn::hydration::testing
