/*
 * Reads placeholders and drives shell operations against a connected root, then checks each
 * outcome where it shows: the bytes or status the program got, the placeholder, the store, the log
 * and the service's request count. In most fetch tests a document is added, the root is connected,
 * and a read raises a fetch that a pool worker serves. Blocker occupies the workers to keep a
 * fetch queued, while a held answer at the service stops one in the middle of a download. Reads
 * that would block run on a second thread, so the test can act meanwhile. The notification tests
 * check which deletes and renames are refused and which paths are handed over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "callbacks_fixture.h"
#include "host/cloud/cloud_filter.h"
#include "host/files/fs.h"
#include "host/files/hydrate_hook.h"
#include "platform/root_callbacks.h"
#include "support/sim.h"

namespace yavorn::platform {
namespace {

namespace sim = host::sim;
namespace hfs = host::fs;
using hydration::HydrationError;
using testing::eventually;
using testing::Logs;
using testing::pattern;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

sim::Program open_for_read(const std::string& path) {
  auto program = sim::Program::open(path, hfs::GENERIC_READ, hfs::FILE_SHARE_READ);
  EXPECT_TRUE(program) << program.error().display();
  return std::move(*program);
}

// Holds every worker of a pool until released, so that what comes next waits in its queue. The
// jobs share its state, so a job still waking up never outlives what it waits on.
class Blocker {
 public:
  // The count must equal the pool's number of workers. With fewer, a free worker would take the
  // next job; with more, the surplus jobs would never start and the wait below would run out after
  // 20 seconds.
  Blocker(WorkerPool& pool, std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      EXPECT_TRUE(pool.submit({.run =
                                   [shared = shared_] {
                                     std::unique_lock lock(shared->mu);
                                     ++shared->held;
                                     shared->cv.notify_all();
                                     // Waiting gives up the mutex, so the other jobs can count
                                     // themselves in and the constructor can see the count.
                                     shared->cv.wait(lock, [&] { return shared->open; });
                                   },
                               .fail = {},
                               .waiting = {}}));
    }
    // Returns only when the jobs are running, not merely submitted, so whatever the test submits
    // next has to queue.
    std::unique_lock lock(shared_->mu);
    EXPECT_TRUE(shared_->cv.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return shared_->held == threads; }));
  }
  ~Blocker() { release(); }
  void release() {
    // The flag changes under the mutex, so a job between its check and its wait cannot miss the
    // wake-up. Calling this again changes nothing, which lets a test release early and the
    // destructor do it once more.
    std::lock_guard lock(shared_->mu);
    shared_->open = true;
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t held = 0;
    // Goes to true once and never back, so a job that starts after the release runs straight
    // through.
    bool open = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

TEST(FetchFailureStatus, EachKindHasItsStatus) {
  using Kind = HydrationError::Kind;
  // Ten kinds share eight statuses: a missing credential and a signed-out client look the same to
  // the reader, and so do a transfer failure and any other.
  const std::vector<std::pair<Kind, std::uint32_t>> table = {
      {Kind::NoCredential, 0xC000CF0Fu}, {Kind::SignedOut, 0xC000CF0Fu},
      {Kind::Forbidden, 0xC000CF18u},    {Kind::NotFound, 0xC000CF0Bu},
      {Kind::SizeChanged, 0xC000CF08u},  {Kind::ChecksumMismatch, 0xC000CF0Eu},
      {Kind::Cancelled, 0xC000CF1Bu},    {Kind::Network, 0xC000CF11u},
      {Kind::Transfer, 0xC000CF12u},     {Kind::Other, 0xC000CF12u},
  };
  for (const auto& [kind, status] : table) {
    // Compared as unsigned because these statuses have the top bit set and would be negative as
    // signed numbers.
    EXPECT_EQ(static_cast<std::uint32_t>(fetch_failure_status(kind)), status)
        << static_cast<int>(kind);
  }
}

class Callbacks : public testing::PlatformTest {
 protected:
  // Waits until a fetch waits in the fetch pool's queue: only a queued fetch answers a
  // keep-alive with a progress report.
  bool wait_queued(const sim::Journal& journal) {
    // Each poll sends a keep-alive and then looks for a progress record of length 0. The journal
    // must exist before the read starts, and the records gathered here stay in it, so a test that
    // counts renewals clears it first.
    return eventually([&] {
      state->runtime.fetch->keep_alive();
      const auto records = journal.records();
      return std::any_of(records.begin(), records.end(),
                         [](const auto& r) { return r.progress && r.length == 0; });
    });
  }
};

TEST_F(Callbacks, AProgramReadsTheServicesBytes) {
  // The size, 13522 bytes, is no multiple of 4096, so the last block is a partial one.
  const std::string content = pattern(3 * 4096 + 1234);
  const std::string id = add_document("Organisation/report.bin", content);
  connect();
  Logs logs;
  auto program = open_for_read(full("Organisation/report.bin"));
  // Returns once the bytes are there, which can be before the worker has finished its own
  // bookkeeping; hence the wait further down.
  const auto bytes = program.read(0, content.size());
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(text_of(*bytes), content);
  EXPECT_TRUE(placeholder_state("Organisation/report.bin").full);
  // The worker ends the registration once the requester has its bytes.
  EXPECT_TRUE(eventually([&] { return !hydrator->is_transferring(id); }));
  const auto fetch = logs.lines_with("FETCH_DATA");
  // One line means that the whole read was served by a single fetch.
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_NE(fetch[0].find("entity=\"" + id + "\""), std::string::npos) << fetch[0];
  EXPECT_NE(fetch[0].find("process=/usr/bin/sim-program"), std::string::npos) << fetch[0];
}

// A file whose first bytes are on disk: the fetch covers the rest, and the bytes before it
// are read back to verify the whole file's checksum.
TEST_F(Callbacks, AFetchAfterBytesOnDiskVerifiesThemToo) {
  const std::string content = pattern(3 * 4096 + 100);
  for (const bool right_prefix : {true, false}) {
    const std::string item = right_prefix ? "Organisation/right.bin" : "Organisation/wrong.bin";
    add_document(item, content);
    // The first two blocks of 4096 bytes are put on disk. The read at 9000 lies beyond them, so it
    // never touches the prefix itself, and only the whole-file checksum can reveal a wrong byte
    // there.
    std::string prefix = content.substr(0, 8192);
    // Changes one bit pattern in a single byte, leaving the length as it was, so size checks
    // cannot notice it.
    if (!right_prefix) prefix[17] ^= 0x55;
    ASSERT_EQ(host::write_transfer(
                  full(item), 0,
                  std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size())),
              0);
    // Both passes use one connection: the second item is added while the root is already
    // connected.
    if (!connection) connect();
    auto program = open_for_read(full(item));
    const auto bytes = program.read(9000, 50);
    if (right_prefix) {
      ASSERT_TRUE(bytes) << bytes.error().display();
      EXPECT_EQ(text_of(*bytes), content.substr(9000, 50));
      EXPECT_TRUE(placeholder_state(item).full);
    } else {
      ASSERT_FALSE(bytes);
      // The reader sees the fetch's status turned into an HRESULT by setting bit 0x10000000:
      // 0xC000CF0E, the checksum mismatch, becomes 0xD000CF0E. The other read errors in these
      // tests follow the same rule.
      EXPECT_EQ(bytes.error().code, 0xD000CF0Eu);
    }
  }
}

TEST_F(Callbacks, AFileWithoutAnIdentityFailsWithoutADownload) {
  // These two bytes do not decode to an identity, so the fetch has no entity to ask the service
  // for.
  make_placeholder("Organisation/stray.bin", 100, {'x', 'y'});
  connect();
  Logs logs;
  auto program = open_for_read(full("Organisation/stray.bin"));
  const auto bytes = program.read(0, 100);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, 0xD000CF0Bu);
  EXPECT_EQ(logs.lines_with("FETCH_DATA for a file without a Yavorn identity").size(), 1u);
  // The status is the same as for a document the service no longer has, so the log line and this
  // count are what tell the two cases apart.
  EXPECT_EQ(content_gets(), 0u);
}

TEST_F(Callbacks, AFailedHydrationFailsTheReadWithItsKindsStatus) {
  const std::string id = add_document("Organisation/gone.bin", "bytes of a removed document");
  // Removed after the entry and the placeholder were made: both still describe the document, and
  // the failure comes from the service's answer.
  service.remove(kOrg, yavorn::test::FakeKind::Document, id);
  connect();
  Logs logs;
  auto program = open_for_read(full("Organisation/gone.bin"));
  const auto bytes = program.read(0, 10);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, 0xD000CF0Bu);
  EXPECT_EQ(logs.lines_with("hydration failed").size(), 1u);
  EXPECT_FALSE(hydrator->is_transferring(id));
  EXPECT_FALSE(placeholder_state("Organisation/gone.bin").full);
}

TEST_F(Callbacks, ASizeChangeLeavesThePlaceholderOutOfSyncWithNoBaseline) {
  const std::string id = add_document("Organisation/grown.bin", "the first bytes");
  // Gives the row a baseline to lose. Its size of 15 is the length of the first content, while the
  // service's new content has 29 bytes, so the sizes no longer agree.
  ASSERT_TRUE(store->set_local_baseline(kOrg, id, state::LocalState::Hydrated, 15, 1000, "sum"));
  service.set_content(kOrg, yavorn::test::FakeKind::Document, id, "the bytes after a longer edit");
  connect();
  auto program = open_for_read(full("Organisation/grown.bin"));
  const auto bytes = program.read(0, 10);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, 0xD000CF08u);
  // The worker clears both right after it has failed the transfer.
  EXPECT_TRUE(eventually([&] { return entry(id)->local_size == std::nullopt; }));
  // Checked without a wait of its own, so the in-sync flag has to be cleared before the store's
  // baseline is.
  EXPECT_FALSE(placeholder_state("Organisation/grown.bin").in_sync);
  const auto row = entry(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_state, state::LocalState::Placeholder);
  EXPECT_EQ(row->local_mtime, std::nullopt);
  EXPECT_EQ(row->local_checksum, std::nullopt);
}

TEST_F(Callbacks, AQueuedFetchIsKeptAliveAndServedOnceAWorkerIsFree) {
  const std::string content = pattern(5000);
  add_document("Organisation/later.bin", content);
  // A single fetch worker means one blocked job is enough to keep the read in the queue.
  make_state(1, 1);
  connect();
  // The clock function owns a share of the counter, so the counter lives for as long as that
  // function stays installed.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  host::set_deadline_clock([clock] {
    return std::chrono::steady_clock::time_point{} + std::chrono::seconds(1000 + clock->load());
  });
  sim::Journal journal;
  auto blocker = std::make_unique<Blocker>(*state->runtime.fetch, 1);
  auto program = open_for_read(full("Organisation/later.bin"));
  // The read blocks until its fetch is answered, so it runs on a thread of its own while this one
  // moves the clock.
  auto read = std::async(std::launch::async, [&] { return program.read(0, content.size()); });
  ASSERT_TRUE(wait_queued(journal));
  // Drops the reports that the polling produced, so only renewals from the loop below are counted
  // from here.
  journal.clear();

  // Two minutes in the queue, renewed every 50 seconds: the 60-second deadline never ends it.
  for (int i = 0; i < 3; ++i) {
    // Renewal comes before the clock moves. The fetch is renewed at 1000, 1050 and 1100 and its
    // deadline tested at 1050, 1100 and 1150: each test falls 50 seconds after a renewal, though
    // 150 seconds pass in all.
    state->runtime.fetch->keep_alive();
    *clock += 50;
    host::expire_deadlines();
  }
  // The request is still open, so no deadline ended it, and the download count below shows that no
  // worker took it up either.
  EXPECT_EQ(host::open_requests(root.root.string()), 1u);
  const auto records = journal.records();
  const auto renewals = std::count_if(records.begin(), records.end(),
                                      [](const auto& r) { return r.progress && r.length == 0; });
  EXPECT_GE(renewals, 3);
  EXPECT_EQ(content_gets(), 0u);

  // Frees the only worker, which then takes the waiting fetch. The read could not return before
  // this.
  blocker.reset();
  const auto bytes = read.get();
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(text_of(*bytes), content);
}

TEST_F(Callbacks, ACancelledQueuedFetchFailsAndDownloadsNothing) {
  const std::string id = add_document("Organisation/dropped.bin", pattern(5000));
  make_state(1, 1);
  connect();
  sim::Journal journal;
  Blocker blocker(*state->runtime.fetch, 1);
  auto program = open_for_read(full("Organisation/dropped.bin"));
  auto read = std::async(std::launch::async, [&] { return program.read(0, 5000); });
  ASSERT_TRUE(wait_queued(journal));
  // Starts after the fetch is known to be queued, so the log holds what the cancellation and the
  // shutdown write.
  Logs logs;
  // Returns how many requests were cancelled: the one read that was waiting.
  EXPECT_EQ(program.abort(), 1u);
  EXPECT_FALSE(read.get());
  // The read fails as soon as it is aborted, so its result alone says nothing of the callbacks.
  // The completion that carries the cancelled status shows that the queued fetch was answered too.
  ASSERT_TRUE(journal.wait_for([](const auto& records) {
    return std::any_of(records.begin(), records.end(), [](const auto& r) {
      return !r.progress && static_cast<std::uint32_t>(r.completion_status) == 0xC000CF1Bu;
    });
  }));
  EXPECT_FALSE(hydrator->is_transferring(id));
  // The worker must be free before the pool shuts down, so that it can go through the dropped job.
  // Counting downloads before that would prove nothing.
  blocker.release();
  // The dropped job still passes through the worker; it must not download.
  state->runtime.fetch->shutdown();
  EXPECT_EQ(content_gets(), 0u);
  EXPECT_EQ(logs.lines_with("CANCEL_FETCH_DATA").size(), 1u);
}

TEST_F(Callbacks, AFetchThatCannotBeQueuedFailsAtOnce) {
  const std::string id = add_document("Organisation/late.bin", "some bytes");
  connect();
  // A pool that has been shut down takes no more jobs, so the callback has to fail the transfer
  // itself; otherwise the read would wait for a fetch nobody runs.
  state->runtime.fetch->shutdown();
  Logs logs;
  auto program = open_for_read(full("Organisation/late.bin"));
  const auto bytes = program.read(0, 4);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, 0xD000CF12u);
  const auto error = logs.lines_with("could not spawn the fetch thread");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_NE(error[0].find("ERROR"), std::string::npos);
  // The registration made for this fetch must be withdrawn as well, or the document would seem to
  // be in transfer for good.
  EXPECT_FALSE(hydrator->is_transferring(id));
}

TEST_F(Callbacks, ShutdownFailsQueuedFetches) {
  add_document("Organisation/queued.bin", pattern(5000));
  make_state(1, 1);
  connect();
  sim::Journal journal;
  auto blocker = std::make_unique<Blocker>(*state->runtime.fetch, 1);
  auto program = open_for_read(full("Organisation/queued.bin"));
  auto read = std::async(std::launch::async, [&] { return program.read(0, 5000); });
  ASSERT_TRUE(wait_queued(journal));
  // Runs on a second thread because the only worker is still blocked, and the test must stay free
  // to collect the read's result before letting it go.
  auto stopping = std::async(std::launch::async, [&] { state->runtime.fetch->shutdown(); });
  const auto bytes = read.get();
  // The worker it waited for is let go only now: shutdown failed the queued fetch first.
  blocker.reset();
  stopping.get();
  ASSERT_FALSE(bytes);
  // The status is that of a cancelled fetch, not of a failed transfer.
  EXPECT_EQ(bytes.error().code, 0xD000CF1Bu) << bytes.error().display();
  EXPECT_EQ(content_gets(), 0u);
}

TEST_F(Callbacks, ShutdownStopsARunningFetchBeforeItsNextChunk) {
  // 9 MiB needs more than one chunk, so there is a next one for the shutdown to prevent.
  const std::string content = pattern(9 * 1024 * 1024);
  add_document("Organisation/large.bin", content);
  // The first chunk's answer is held until the shutdown has begun, so the fetch learns of it
  // with that chunk in hand, however slow the machine.
  service.inject("GET", "/content/.*", yavorn::test::FakeFault::hold(), 1);
  connect();
  auto program = open_for_read(full("Organisation/large.bin"));
  // Asks for only 10 bytes, so what is tested is whether the fetch goes on beyond the chunk that
  // holds them.
  auto read = std::async(std::launch::async, [&] { return program.read(0, 10); });
  ASSERT_TRUE(eventually([&] { return service.held_requests() >= 1; }));
  auto stopping = std::async(std::launch::async, [&] { state->runtime.fetch->shutdown(); });
  // The held answer may be released only once the stop request is visible; released earlier, the
  // fetch could begin its second chunk.
  EXPECT_TRUE(eventually([&] { return state->runtime.fetch->stop_token().stop_requested(); }));
  service.release_held();
  stopping.get();
  const auto bytes = read.get();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, 0xD000CF1Bu);
  // The one request is the chunk that was held; no second one was sent.
  EXPECT_EQ(content_gets(), 1u);
}

// Reads the file at `path` the way a read handed over by the reads service does: its
// descriptor is offered for the transfers and the fetch is raised on the calling thread.
std::int32_t read_handed_over(const std::string& path) {
  // Opened for writing too, because the fetched bytes are written through this descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  std::int32_t status = -1;
  {
    // The inner block withdraws the descriptor before it is closed, so no transfer can be offered
    // a closed one or a number that has been reused.
    host::TransferDescriptorScope through(fd);
    // The length is the largest possible, which asks for everything from offset 0 without knowing
    // the file's size. Zero means success.
    status = host::raise_fetch(path, 0, std::numeric_limits<std::uint64_t>::max(), 0);
  }
  ::close(fd);
  return status;
}

// Which threads wrote transfers while it lives.
class TransferThreads {
 public:
  TransferThreads() {
    host::set_execute_observer([this](const host::ExecuteRecord& r) {
      // Other operations and transfers without a buffer write no bytes, so their threads are not
      // counted.
      if (r.operation.type != host::CF_OPERATION_TYPE_TRANSFER_DATA || !r.has_buffer) return;
      std::lock_guard lock(mu_);
      threads_.insert(std::this_thread::get_id());
    });
  }
  // The observer holds a pointer to this object and must be gone before it is. Copying is ruled
  // out for the same reason: the pointer would still lead to the first object.
  ~TransferThreads() { host::set_execute_observer({}); }
  TransferThreads(const TransferThreads&) = delete;
  TransferThreads& operator=(const TransferThreads&) = delete;

  std::set<std::thread::id> seen() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> threads_;
};

// A reader waiting for one chunk gets it downloaded on its own thread; a longer range still
// goes to a fetch worker, so a reader's thread never carries more than one chunk.
TEST_F(Callbacks, AHandedOverReadFetchesOneChunkOnItsOwnThreadAndMoreOnAWorker) {
  struct Case {
    const char* item;
    std::size_t size;
    bool on_reader;
  };
  // Taken from the hydrator, so the cases stay on either side of the limit if the chunk size
  // changes: 5000 bytes fit in one chunk, and chunk + 5000 spill into a second.
  const auto chunk = static_cast<std::size_t>(hydrator->chunk_size());
  const Case cases[] = {{"Organisation/small.bin", 5000, true},
                        {"Organisation/large.bin", chunk + 5000, false}};
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string content = pattern(c.size);
    add_document(c.item, content);
    // Created after the document is in place, so only the read's own transfers are recorded.
    TransferThreads transfers;
    std::thread::id reader;
    auto read = std::async(std::launch::async, [&] {
      reader = std::this_thread::get_id();
      return read_handed_over(full(c.item));
    });
    // Waiting for the result also makes the reader's id, written on the other thread, readable
    // here.
    ASSERT_EQ(read.get(), 0);
    EXPECT_TRUE(placeholder_state(c.item).full);
    EXPECT_EQ(yavorn::test::read_file(full(c.item)), content);
    const auto threads = transfers.seen();
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.contains(reader), c.on_reader);
    // One thread wrote everything in both cases: the reader itself for the small file, and a
    // single other thread for the large one, so its work is not split between the two.
    EXPECT_EQ(threads.size(), 1u);
  }
}

// With one fetch worker, a reader whose download has stalled holds up no other reader.
TEST_F(Callbacks, AStalledHandedOverReadHoldsUpNoOther) {
  // Different seeds give different bytes, so contents swapped between the two files would show.
  const std::string slow = pattern(5000, 1);
  const std::string quick = pattern(5000, 2);
  add_document("Organisation/slow.bin", slow);
  add_document("Organisation/quick.bin", quick);
  make_state(1, 1);
  connect();
  // Only the first content request is held. The slow read is started alone and seen to be held
  // before the quick one begins, so the stall hits the right file.
  service.inject("GET", "/content/.*", yavorn::test::FakeFault::hold(), 1);
  auto stalled = std::async(std::launch::async,
                            [&] { return read_handed_over(full("Organisation/slow.bin")); });
  ASSERT_TRUE(eventually([&] { return service.held_requests() >= 1; }));

  auto other = std::async(std::launch::async,
                          [&] { return read_handed_over(full("Organisation/quick.bin")); });
  const bool served = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before the result is judged: if the quick read is stuck, both threads can still
  // finish, and the test fails instead of hanging.
  service.release_held();
  EXPECT_TRUE(served) << "the quick read waited for the stalled one";
  EXPECT_EQ(other.get(), 0);
  EXPECT_EQ(yavorn::test::read_file(full("Organisation/quick.bin")), quick);
  EXPECT_EQ(stalled.get(), 0);
  EXPECT_EQ(yavorn::test::read_file(full("Organisation/slow.bin")), slow);
}

class Notifications : public testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    plain_ = add_document("Organisation/plain.txt", "plain");
    read_only_ = add_document("Organisation/view-only.txt", "view only");
    // The view-only mark is set in the store's row alone, so a refusal for this item has to come
    // from the store and not from the service.
    auto row = entry(read_only_);
    row->read_only = true;
    ASSERT_TRUE(store->upsert_entry(*row));
    register_ = add_document("Projects/P/Register/drawing.pdf", "drawing",
                             wire::EntityType::ProjectDocument);
    // Connected last, so the rows are complete before any callback can look at them.
    connect();
  }

  std::string plain_;
  std::string read_only_;
  std::string register_;
  sim::Shell shell;
};

TEST_F(Notifications, ReadOnlyAreasRefuseDeletesAndRenames) {
  for (const std::string path : {"Organisation/view-only.txt", "Projects/P/Register/drawing.pdf"}) {
    Logs logs;
    const auto removed = shell.remove(full(path));
    ASSERT_FALSE(removed) << path;
    EXPECT_EQ(static_cast<std::uint32_t>(removed.error()), 0xD000CF18u);
    // The target lies in an area where changes are allowed, so the refusal can come only from the
    // source.
    const auto renamed = shell.rename(full(path), full("Organisation/elsewhere"));
    ASSERT_FALSE(renamed) << path;
    EXPECT_EQ(static_cast<std::uint32_t>(renamed.error()), 0xD000CF18u);
    EXPECT_TRUE(std::filesystem::exists(full(path)));
    // The first search ends logging, so both operations have to be over by now. A Logs for each
    // path keeps the count at one.
    EXPECT_EQ(logs.lines_with("refused a delete: the project register and view-only "
                              "organisation files are read-only")
                  .size(),
              1u);
    EXPECT_EQ(logs.lines_with("refused a rename: the project register and view-only "
                              "organisation files are read-only")
                  .size(),
              1u);
  }
  EXPECT_TRUE(handed().empty());
}

TEST_F(Notifications, AllowedDeletesAndRenamesAreHandedOver) {
  ASSERT_TRUE(shell.rename(full("Organisation/plain.txt"), full("Organisation/renamed.txt")));
  // A rename within the root concerns two places, so the old path and the new one are both handed
  // over.
  EXPECT_EQ(handed(),
            (std::set<std::string>{"Organisation/plain.txt", "Organisation/renamed.txt"}));
  ASSERT_TRUE(shell.remove(full("Organisation/renamed.txt")));
  EXPECT_FALSE(std::filesystem::exists(full("Organisation/renamed.txt")));
  // The delete hands over a path that the rename already put in the set, so the set still has two
  // members.
  EXPECT_EQ(handed(),
            (std::set<std::string>{"Organisation/plain.txt", "Organisation/renamed.txt"}));
}

TEST_F(Notifications, ARenameOutOfTheRootHandsOverTheSourceOnly) {
  // Next to the folder of roots, not below this root, so there is no path within the root to hand
  // over for the target.
  const auto outside = (dir.path() / "outside.txt").string();
  ASSERT_TRUE(shell.rename(full("Organisation/plain.txt"), outside));
  EXPECT_EQ(handed(), (std::set<std::string>{"Organisation/plain.txt"}));
}

TEST_F(Notifications, UndeletesAndUnknownItemsAreAllowed) {
  // The handler is called directly to give it requests the shell does not make here. The cast
  // throws if the callbacks are of another type.
  auto& handler = dynamic_cast<RootCallbacks&>(*callbacks);
  cfapi::DeleteRequest undelete;
  undelete.info.identity = cfapi::FileIdentity::new_identity(kOrg, register_).encode();
  undelete.info.path = full("Projects/P/Register/drawing.pdf");
  undelete.is_undelete = true;
  // An empty answer means allowed, even though a delete of this same register document is refused.
  EXPECT_EQ(handler.notify_delete(undelete), std::nullopt);
  EXPECT_TRUE(handed().empty());

  // An identity that cannot be decoded and one without a row in the store are both treated as not
  // read-only, so unknown files can be deleted and renamed.
  for (const std::vector<std::uint8_t>& identity :
       {std::vector<std::uint8_t>{}, cfapi::FileIdentity::new_identity(kOrg, "unknown").encode()}) {
    EXPECT_FALSE(handler.is_read_only_area(identity));
  }
  EXPECT_TRUE(
      handler.is_read_only_area(cfapi::FileIdentity::new_identity(kOrg, register_).encode()));
  EXPECT_FALSE(handler.is_read_only_area(cfapi::FileIdentity::new_identity(kOrg, plain_).encode()));
}

}  // namespace
}  // namespace yavorn::platform
