/*
 * Runs SyncRootConnection against a simulated cloud filter, with host::sim playing the programs
 * and the shell. Callbacks arrive on the filter's own threads at a Handler, which records each
 * request in a mailbox and then runs the function a test has set, if there is one. A fetch is
 * answered through transfer_data or fail_transfer with copied TransferKeys, from the callback or
 * later from the test's thread, while deletes and renames are answered by the return value. The
 * reading or removing side blocks until then, so a test that answers by hand starts it with
 * std::async.
 */
#include "cfapi/connection.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cfapi/placeholder.h"
#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/files/fs.h"
#include "log_capture.h"
#include "support/sim.h"
#include "unit/host/root_fixture.h"

namespace yavorn::cfapi {
namespace {

namespace fs = host::fs;
namespace sim = host::sim;
using host::test_support::Mailbox;
using host::test_support::pattern;
using test_support::LogCapture;

// What a handler returns to refuse an operation. The shell sees the status in HRESULT form, with
// bit 0x10000000 set: 0xC000CF18 becomes 0xD000CF18.
constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0xC000CF18u);

// A request as the handler saw it, with the thread it ran on.
template <class R>
struct Seen {
  // Kept by value, so a test can look at the request after the callback has returned.
  R request;
  // Filled for fetches only; cancels, deletes and renames come without keys.
  TransferKeys keys;
  std::thread::id thread;
};

// A handler that records every request and answers through the functions a test sets
// (none: a fetch is left unanswered, a delete or rename allowed).
class Handler : public SyncCallbacks {
 public:
  // These functions are read on the filter's threads without a lock, so a test sets them before
  // the request that uses them and changes them only between requests.
  std::function<void(const FetchDataRequest&, const TransferKeys&)> on_fetch;
  std::function<void(const CancelFetchRequest&)> on_cancel;
  std::function<std::optional<std::int32_t>(const DeleteRequest&)> on_delete;
  std::function<std::optional<std::int32_t>(const RenameRequest&)> on_rename;

  // wait(n) counts from the start of the test, not from the previous wait: wait(2) returns once a
  // second request has arrived in all.
  Mailbox<Seen<FetchDataRequest>> fetches;
  Mailbox<Seen<CancelFetchRequest>> cancels;
  Mailbox<Seen<DeleteRequest>> deletes;
  Mailbox<Seen<RenameRequest>> renames;

  void fetch_data(const FetchDataRequest& request, const TransferKeys& keys) override {
    // Recorded before the function runs, so a waiting test sees the request even when the function
    // blocks or throws.
    fetches.put({request, keys, std::this_thread::get_id()});
    if (on_fetch) on_fetch(request, keys);
  }
  void cancel_fetch_data(const CancelFetchRequest& request) override {
    cancels.put({request, {}, std::this_thread::get_id()});
    if (on_cancel) on_cancel(request);
  }
  std::optional<std::int32_t> notify_delete(const DeleteRequest& request) override {
    deletes.put({request, {}, std::this_thread::get_id()});
    return on_delete ? on_delete(request) : std::nullopt;
  }
  std::optional<std::int32_t> notify_rename(const RenameRequest& request) override {
    renames.put({request, {}, std::this_thread::get_id()});
    return on_rename ? on_rename(request) : std::nullopt;
  }
};

// Sends [offset, offset + length) of `content` in 4 KiB pieces (the tail as it is).
void send(const TransferKeys& keys, const std::vector<std::uint8_t>& content, std::int64_t offset,
          std::int64_t length) {
  // For 10000 bytes from 0 this sends 4096, 4096 and 1808. The short last piece passes the 4 KiB
  // rule only because it ends at the end of the file, so the range given must end there or on a
  // block boundary.
  for (std::int64_t at = offset; at < offset + length; at += 4096) {
    const auto n = std::min<std::int64_t>(4096, offset + length - at);
    // The position in the content equals the position in the file, so the content must reach at
    // least to offset + length.
    const auto sent = connection::transfer_data(keys, at, std::span(content).subspan(at, n));
    // A refusal ends this helper only; the test or callback that called it carries on.
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
  }
}

// Polls without blocking. A false answer means only that the operation is still waiting at this
// moment.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Holds at most one connection at a time. The handler is shared with it, so the mailboxes can
// still be read after the connection is dropped.
class Connection : public host::test_support::RootFixture {
 protected:
  void TearDown() override {
    // Dropping the connection waits for callbacks that are still running, so it comes before the
    // base class takes down what they use.
    connection_.reset();
    RootFixture::TearDown();
  }

  // Connects the root with the fixture's handler.
  void connect() {
    auto connected = SyncRootConnection::connect(root_, handler_);
    // On failure only this helper returns, and connection_ stays as it was.
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    connection_.emplace(std::move(*connected));
  }

  // A handler that answers every fetch at once with `content`, from inside the callback.
  void serve(std::vector<std::uint8_t> content) {
    // The content is captured by value because the function outlives the call to serve().
    handler_->on_fetch = [content](const FetchDataRequest& r, const TransferKeys& keys) {
      send(keys, content, r.required_offset, r.required_length);
    };
  }

  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
  std::optional<SyncRootConnection> connection_;
};

TEST_F(Connection, ProgramReadIsHydratedByTheHandlersTransfers) {
  // Three whole blocks and a tail of 1000, 13288 bytes in all, so that the answer includes a short
  // last piece.
  const auto content = pattern(3 * 4096 + 1000);
  const auto file = make_placeholder("doc.bin", static_cast<std::int64_t>(content.size()));
  // Noted before the transfer, because filling the file must not change its modification time.
  const auto mtime = mtime_ns(file);
  connect();

  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value()) << program.error().display();
  std::promise<std::thread::id> reader_thread;
  // The read blocks until the fetch is answered, and it is this thread that answers it.
  auto pending = std::async(std::launch::async, [&] {
    // Set before the read starts to block, so the test can take it while the read is still
    // waiting.
    reader_thread.set_value(std::this_thread::get_id());
    return program->read(5000, 100);
  });
  const auto fetch = handler_->fetches.wait();
  const FetchDataRequest& r = fetch.request;
  // The callback ran on the filter's own thread, and the reader waits for the answer.
  EXPECT_NE(fetch.thread, reader_thread.get_future().get());
  EXPECT_NE(fetch.thread, std::this_thread::get_id());
  EXPECT_FALSE(ready(pending));

  EXPECT_EQ(r.info.path, file);
  EXPECT_EQ(r.info.identity, host::test_support::bytes_of("yavorn1|org||doc"));
  EXPECT_EQ(r.info.process_image, std::optional<std::string>("/usr/bin/sim-program"));
  EXPECT_EQ(r.info.process_id, 4242u);
  EXPECT_EQ(r.info.file_size, static_cast<std::int64_t>(content.size()));
  // The program asks for 100 bytes at 5000, but the request covers the whole file, from 0 to
  // 13288.
  EXPECT_EQ(r.required_offset, 0);
  EXPECT_EQ(r.required_length, static_cast<std::int64_t>(content.size()));
  EXPECT_FALSE(r.explicit_hydration);
  EXPECT_FALSE(r.recovery);
  EXPECT_EQ(fetch.keys.transfer_key, r.transfer_key);
  EXPECT_EQ(fetch.keys.request_key, r.request_key);
  EXPECT_EQ(fetch.keys.connection_key, connection_->key());
  EXPECT_EQ(fetch.keys.file_size, static_cast<std::int64_t>(content.size()));

  // Answered from this thread, with the copied keys alone.
  ASSERT_TRUE(connection::report_progress(fetch.keys, 0, r.required_length).has_value());
  // Goes out as four transfers, 3 x 4096 and 1000. The waiting read can finish once the required
  // range is complete.
  send(fetch.keys, content, r.required_offset, r.required_length);
  auto bytes = pending.get();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(content.begin() + 5000, content.begin() + 5100));

  const auto state = placeholder::state(file);
  ASSERT_TRUE(state.has_value()) << state.error().display();
  EXPECT_TRUE(state->full);
  EXPECT_EQ(mtime_ns(file), mtime);
  EXPECT_EQ(yavorn::test::read_file(file), std::string(content.begin(), content.end()));
}

TEST_F(Connection, ExplicitHydrationAndThePinnedDehydratePath) {
  const auto content = pattern(10000, 3);
  const auto file = make_placeholder("pinned.bin", 10000);
  const auto mtime = mtime_ns(file);
  // Set before connecting, so the function is in place for the first callback.
  serve(content);
  connect();

  const sim::Shell shell;
  ASSERT_TRUE(shell.set_pin(file, host::CF_PIN_STATE_PINNED).has_value());
  // Can run on this thread, since serve() answers from the filter's thread while this call waits.
  const auto hydrated = placeholder::hydrate(file);
  ASSERT_TRUE(hydrated.has_value()) << hydrated.error().display();
  const auto fetch = handler_->fetches.wait();
  EXPECT_TRUE(fetch.request.explicit_hydration);
  EXPECT_EQ(fetch.request.required_offset, 0);
  EXPECT_EQ(fetch.request.required_length, 10000);
  EXPECT_EQ(placeholder::state(file)->pin, host::CF_PIN_STATE_PINNED);
  EXPECT_TRUE(placeholder::state(file)->full);
  EXPECT_EQ(mtime_ns(file), mtime);

  // A pinned file keeps its bytes.
  const auto refused = placeholder::dehydrate(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().operation(), "CfDehydratePlaceholder");
  // The HRESULT and the NTSTATUS constant write the same code differently, so same_code compares
  // them where a plain == would not do.
  EXPECT_TRUE(host::same_code(refused.error().hresult(), host::STATUS_CLOUD_FILE_PINNED));
  EXPECT_TRUE(placeholder::state(file)->full);

  // Unpinned, the bytes go and the next read fetches them again.
  ASSERT_TRUE(shell.set_pin(file, host::CF_PIN_STATE_UNPINNED).has_value());
  const auto dehydrated = placeholder::dehydrate(file);
  ASSERT_TRUE(dehydrated.has_value()) << dehydrated.error().display();
  EXPECT_FALSE(placeholder::state(file)->full);
  EXPECT_EQ(mtime_ns(file), mtime);
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  // Asks for 100 bytes at 9990 of a 10000-byte file, so only the last 10 come back.
  auto bytes = program->read(9990, 100);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(content.begin() + 9990, content.end()));
  // The second fetch of the test: the first came from the hydrate call, this one from the
  // program's read, so it is not marked explicit.
  EXPECT_FALSE(handler_->fetches.wait(2).request.explicit_hydration);
}

TEST_F(Connection, TransfersFollowTheFourKibRule) {
  const auto file = make_placeholder("aligned.bin", 10000);
  connect();
  // The fetch is injected without any program reading. That yields valid keys for a request that
  // stays open through all the cases, with no reader left blocked.
  host::CfCallbackInfo info;
  info.normalized_path = file;
  info.file_size = 10000;
  host::CfCallbackParameters params;
  params.fetch_data.required_length = 10000;
  ASSERT_EQ(sim::inject(root_, host::CF_CALLBACK_TYPE_FETCH_DATA, info, params).hresult, 0);
  const TransferKeys keys = handler_->fetches.wait().keys;
  const auto content = pattern(20000);
  // Created after the fetch and before the transfers, so it can tell which of the cases reached
  // the filter.
  sim::Journal journal;

  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
    // Put into the keys, because the rule is judged by the size they carry and not by the
    // placeholder itself.
    std::int64_t file_size;
    // Empty: sent (or, with no bytes, accepted without a call).
    const char* refusal;
  };
  // The offset must be a multiple of 4096, and the length too unless the range ends at the file
  // size. So 8192 + 1808 = 10000 passes, while 100 + 9900 = 10000 still fails on its offset.
  const Case cases[] = {
      {"a whole block", 0, 4096, 10000, nullptr},
      {"the tail ending at the end of the file", 8192, 1808, 10000, nullptr},
      {"a short length inside the file", 0, 100, 200,
       "transfer of 100 bytes at 0 is not 4 KiB aligned (file size 200)"},
      {"an unaligned offset", 100, 4096, 10000,
       "transfer of 4096 bytes at 100 is not 4 KiB aligned (file size 10000)"},
      {"an unaligned offset ending at the end of the file", 100, 9900, 10000,
       "transfer of 9900 bytes at 100 is not 4 KiB aligned (file size 10000)"},
      {"no bytes at an aligned offset", 4096, 0, 10000, nullptr},
      {"no bytes at an unaligned offset", 1, 0, 10000,
       "transfer of 0 bytes at 1 is not 4 KiB aligned (file size 10000)"},
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that a changed file size holds for this case only and the final transfer below
    // still has the real keys.
    TransferKeys k = keys;
    k.file_size = c.file_size;
    const auto result = connection::transfer_data(
        k, c.offset, std::span(content.data() + c.offset, static_cast<std::size_t>(c.length)));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
      // An empty transfer at an aligned offset is accepted without a call, so it is not expected
      // in the journal. That leaves (0, 4096) and (8192, 1808).
      if (c.length > 0) sent.emplace_back(c.offset, c.length);
    } else {
      ASSERT_FALSE(result.has_value());
      // Refused before any call to the filter, so the error is a message and not a failed
      // operation with its code.
      EXPECT_EQ(result.error().kind(), CfError::Kind::Message);
      EXPECT_EQ(result.error().display(), c.refusal);
    }
  }
  // Only what was accepted went to the filter, as successful transfers with their bytes.
  const auto executes = journal.executes();
  // Equal counts also prove that none of the refused cases got through.
  ASSERT_EQ(executes.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(executes[i].operation.type, host::CF_OPERATION_TYPE_TRANSFER_DATA);
    EXPECT_EQ(executes[i].operation.request_key, keys.request_key);
    EXPECT_EQ(executes[i].completion_status, 0);
    EXPECT_EQ(executes[i].offset, sent[i].first);
    EXPECT_EQ(executes[i].length, sent[i].second);
    EXPECT_EQ(executes[i].bytes,
              std::vector<std::uint8_t>(content.begin() + sent[i].first,
                                        content.begin() + sent[i].first + sent[i].second));
  }
  // The request runs to the end of the file: nothing is exposed before all of it came.
  EXPECT_TRUE(host::present_ranges(file)->empty());
  // Fills the gap from 4096 to 8192 between the two ranges sent in the loop. The request is then
  // complete, and the whole file appears as one range.
  ASSERT_TRUE(connection::transfer_data(keys, 4096, std::span(content.data() + 4096, 4096)));
  EXPECT_EQ(*host::present_ranges(file), (std::vector<host::ByteRange>{{0, 10000}}));
}

TEST_F(Connection, FailedTransferFailsTheReaderWithItsStatus) {
  const auto file = make_placeholder("fails.bin", 8192);
  connect();
  sim::Journal journal;
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  // Started on another thread, because it returns only when the request is failed below.
  auto pending = std::async(std::launch::async, [&] { return program->read(0, 10); });
  const TransferKeys keys = handler_->fetches.wait().keys;

  // No alignment rule for a failure.
  const auto failed =
      connection::fail_transfer(keys, 1, 7, host::STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE);
  // Offset 1 and length 7 would be refused as a transfer; as a failure they pass through
  // unchanged.
  ASSERT_TRUE(failed.has_value()) << failed.error().display();
  auto bytes = pending.get();
  ASSERT_FALSE(bytes.has_value());
  // The reader gets the status handed to fail_transfer in its HRESULT form, 0xC000CF11 with bit
  // 0x10000000 set.
  EXPECT_EQ(bytes.error().code, 0xD000CF11u);
  const auto executes = journal.executes();
  ASSERT_EQ(executes.size(), 1u);
  // A failure uses the same operation as a transfer, but carries only a status and a range and no
  // bytes.
  EXPECT_FALSE(executes[0].has_buffer);
  EXPECT_EQ(executes[0].completion_status, host::STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE);
  EXPECT_EQ(executes[0].offset, 1);
  EXPECT_EQ(executes[0].length, 7);

  // The request is over: the filter refuses further answers, and the binding says which call.
  const auto late = connection::transfer_data(keys, 0, pattern(4096));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().operation(), "CfExecute(TRANSFER_DATA)");
  EXPECT_EQ(static_cast<std::uint32_t>(late.error().hresult()), 0xD000CF0Bu);
  const auto late_failure = connection::fail_transfer(keys, 0, 8192, kStatusCloudFileUnsuccessful);
  ASSERT_FALSE(late_failure.has_value());
  // Named like a data transfer because a failure goes out through the same call.
  EXPECT_EQ(late_failure.error().operation(), "CfExecute(TRANSFER_DATA)");
  const auto late_progress = connection::report_progress(keys, 1, 2);
  ASSERT_FALSE(late_progress.has_value());
  EXPECT_EQ(late_progress.error().operation(), "CfReportProviderProgress");
  EXPECT_EQ(static_cast<std::uint32_t>(late_progress.error().hresult()), 0xD000CF0Bu);
  // The failed request must not leave the file marked as complete.
  EXPECT_FALSE(host::read_record(file)->full);
}

TEST_F(Connection, ProgressRenewsTheDeadlineAndTheTimeoutCancels) {
  // A hand-driven clock, so that a minute of waiting passes at once. The mutex is needed because
  // the filter may ask for the time on its own threads.
  auto t = std::chrono::steady_clock::now();
  std::mutex clock_mu;
  host::set_deadline_clock([&] {
    std::lock_guard guard(clock_mu);
    return t;
  });
  auto advance = [&](std::chrono::seconds by) {
    {
      std::lock_guard guard(clock_mu);
      t += by;
    }
    // Called after the lock is released: the clock function takes the same mutex, and std::mutex
    // cannot be locked twice by one thread.
    host::expire_deadlines();
  };
  const auto file = make_placeholder("slow.bin", 4096);
  connect();
  sim::Journal journal;
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto pending = std::async(std::launch::async, [&] { return program->read(0, 10); });
  const auto fetch = handler_->fetches.wait();

  // Progress at 59 s starts the wait anew. At 118 s only 59 s have gone by since then, so the read
  // still waits; 2 s more make it 61 and the request is cancelled. Without the renewal, the second
  // step would already have ended it.
  advance(std::chrono::seconds(59));
  ASSERT_TRUE(connection::report_progress(fetch.keys, 1024, 4096).has_value());
  // The filter takes the total first, then what is done.
  const auto progress = journal.records().back();
  EXPECT_TRUE(progress.progress);
  // The journal keeps the two values in its offset and length fields, so 4096 here is the total
  // and 1024 the part done.
  EXPECT_EQ(progress.offset, 4096);
  EXPECT_EQ(progress.length, 1024);
  advance(std::chrono::seconds(59));
  EXPECT_FALSE(ready(pending));
  EXPECT_EQ(handler_->cancels.size(), 0u);
  advance(std::chrono::seconds(2));

  auto bytes = pending.get();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, 0xD000CF1Fu);
  // Waited for, since the cancel is delivered on another thread and may arrive after the read has
  // returned.
  const CancelFetchRequest cancel = handler_->cancels.wait().request;
  EXPECT_TRUE(cancel.timed_out);
  EXPECT_FALSE(cancel.aborted);
  EXPECT_EQ(cancel.transfer_key, fetch.request.transfer_key);
  EXPECT_EQ(cancel.offset, 0);
  // The cancel names the range that was fetched, the whole file, and not the 10 bytes the program
  // wanted.
  EXPECT_EQ(cancel.length, 4096);
  EXPECT_EQ(cancel.info.path, file);
}

TEST_F(Connection, AbortedReadArrivesAsAnAbortedCancel) {
  const auto file = make_placeholder("abort.bin", 4096);
  connect();
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto pending = std::async(std::launch::async, [&] { return program->read(0, 10); });
  // Makes sure the read is in flight, so that the abort below has one to end; the 1 it returns
  // counts that read.
  const auto fetch = handler_->fetches.wait();
  EXPECT_EQ(program->abort(), 1u);
  EXPECT_EQ(pending.get().error().code, 0xD000CF16u);
  const CancelFetchRequest cancel = handler_->cancels.wait().request;
  // An abort and a timeout come through the same callback, and only these two flags tell them
  // apart.
  EXPECT_TRUE(cancel.aborted);
  EXPECT_FALSE(cancel.timed_out);
  EXPECT_EQ(cancel.transfer_key, fetch.request.transfer_key);
}

TEST_F(Connection, CallbacksOfDifferentRequestsRunAtTheSameTime) {
  const auto a = make_placeholder("a.bin", 4096);
  const auto b = make_placeholder("b.bin", 4096);
  // Each fetch waits until the other has arrived: only callbacks that run side by side
  // get past it.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool together = true;
  handler_->on_fetch = [&](const FetchDataRequest& r, const TransferKeys& keys) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the other callback in to count itself. The limit of
    // 20 seconds turns one-at-a-time delivery into a failed test instead of a hang.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; }))
      together = false;
    // Released before sending, so the filter is not called while the other callback may need the
    // mutex.
    lock.unlock();
    send(keys, pattern(4096), r.required_offset, r.required_length);
  };
  connect();
  auto pa = sim::Program::open(a, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  auto pb = sim::Program::open(b, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(pa && pb);
  auto ra = std::async(std::launch::async, [&] { return pa->read(0, 10); });
  auto rb = std::async(std::launch::async, [&] { return pb->read(0, 10); });
  EXPECT_TRUE(ra.get().has_value());
  EXPECT_TRUE(rb.get().has_value());
  // The flag is written on the filter's threads under this mutex, so it is read under it too.
  std::lock_guard guard(mu);
  EXPECT_TRUE(together);
}

TEST_F(Connection, ShellDeleteWaitsForTheHandlersAnswer) {
  const auto file = make_placeholder("wait.bin", 100);
  std::promise<std::optional<std::int32_t>> answer;
  // A shared future, because std::function needs a callable that can be copied and a plain
  // std::future cannot be.
  auto answered = answer.get_future().share();
  handler_->on_delete = [answered](const DeleteRequest&) -> std::optional<std::int32_t> {
    // Bounded, so a failing test cannot leave the filter's thread waiting for ever.
    if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
    return answered.get();
  };
  connect();

  const sim::Shell shell;
  auto removing = std::async(std::launch::async, [&] { return shell.remove(file); });
  const auto seen = handler_->deletes.wait();
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // The handler has the request but has not answered, so the shell is still blocked and the file
  // still in place.
  EXPECT_FALSE(ready(removing));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(seen.request.info.path, file);
  EXPECT_EQ(seen.request.info.process_image, std::optional<std::string>("/usr/bin/sim-shell"));
  EXPECT_EQ(seen.request.info.process_id, 4u);
  EXPECT_FALSE(seen.request.is_directory);
  EXPECT_FALSE(seen.request.is_undelete);

  // Releases the handler, which returns no status, and that allows the delete.
  answer.set_value(std::nullopt);
  EXPECT_TRUE(removing.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Connection, DeletesAreAllowedOrRefusedByTheAnswer) {
  struct Case {
    const char* name;
    bool folder;
    std::optional<std::int32_t> answer;
  };
  const Case cases[] = {
      {"a file, no status", false, std::nullopt},
      {"a file, refused", false, kAccessDenied},
      {"a folder, no status", true, std::nullopt},
      {"a folder, refused", true, kAccessDenied},
  };
  // Captured by reference and changed from case to case. That works because the shell's remove()
  // returns only after the handler has answered, so no delete is under way when it changes.
  std::optional<std::int32_t> answer;
  handler_->on_delete = [&answer](const DeleteRequest&) { return answer; };
  connect();
  const sim::Shell shell;
  sim::Journal journal;
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    // A new name for each case, since a refused item stays on disk and would clash with the next.
    const std::string name = "item" + std::to_string(n);
    const auto item = c.folder ? make_placeholder_folder(name) : make_placeholder(name, 10);
    const auto removed = shell.remove(item);
    // The count goes up with each case, so this waits for the present delete and not for an
    // earlier one.
    const auto seen = handler_->deletes.wait(++n);
    EXPECT_EQ(seen.request.is_directory, c.folder);
    // The shell is released inside the acknowledging call, before the journal has it.
    ASSERT_TRUE(journal.wait_for(
        [&](const std::vector<host::ExecuteRecord>& records) { return records.size() >= n; }));
    // Each delete is acknowledged once, so the n-th acknowledgement is at index n - 1.
    const auto ack = journal.executes().at(n - 1);
    EXPECT_EQ(ack.operation.type, host::CF_OPERATION_TYPE_ACK_DELETE);
    if (c.answer) {
      ASSERT_FALSE(removed.has_value());
      // The shell gets the HRESULT form, 0xD000CF18, while the acknowledgement two lines down
      // carries the handler's status unchanged.
      EXPECT_EQ(static_cast<std::uint32_t>(removed.error()), 0xD000CF18u);
      EXPECT_EQ(ack.completion_status, kAccessDenied);
      EXPECT_TRUE(std::filesystem::exists(item));
    } else {
      EXPECT_TRUE(removed.has_value());
      // An empty answer goes to the filter as status 0, which lets the delete proceed.
      EXPECT_EQ(ack.completion_status, 0);
      EXPECT_FALSE(std::filesystem::exists(item));
    }
  }
}

TEST_F(Connection, RenamesAreAllowedOrRefusedByTheAnswer) {
  // Lies beside the sync root and not in it, and must exist before a file can be renamed into it.
  std::filesystem::create_directories(dir_.path() / "outside");
  struct Case {
    const char* name;
    bool folder;
    bool into_the_root;
    std::optional<std::int32_t> answer;
  };
  const Case cases[] = {
      {"a file within the root", false, true, std::nullopt},
      {"a file out of the root", false, false, std::nullopt},
      {"a folder within the root, refused", true, true, kAccessDenied},
      {"a file within the root, refused", false, true, kAccessDenied},
  };
  std::optional<std::int32_t> answer;
  // The same arrangement as for deletes: the answer is changed only between two renames, each of
  // which ends before the next begins.
  handler_->on_rename = [&answer](const RenameRequest&) { return answer; };
  connect();
  const sim::Shell shell;
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    const std::string name = "item" + std::to_string(n);
    const auto item = c.folder ? make_placeholder_folder(name) : make_placeholder(name, 10);
    const std::string target =
        c.into_the_root ? path(name + "-renamed") : (dir_.path() / "outside" / name).string();
    const auto renamed = shell.rename(item, target);
    const auto seen = handler_->renames.wait(++n);
    EXPECT_EQ(seen.request.info.path, item);
    // The handler gets the target as the full path the shell was given, inside the root or out of
    // it.
    EXPECT_EQ(seen.request.target, target);
    EXPECT_EQ(seen.request.is_directory, c.folder);
    // False only for the file that leaves the root. The handler needs this to tell a move away
    // from a rename within.
    EXPECT_EQ(seen.request.target_in_scope, c.into_the_root);
    if (c.answer) {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(static_cast<std::uint32_t>(renamed.error()), 0xD000CF18u);
      EXPECT_TRUE(std::filesystem::exists(item));
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_TRUE(renamed.has_value());
      EXPECT_FALSE(std::filesystem::exists(item));
      EXPECT_TRUE(std::filesystem::exists(target));
    }
  }
}

TEST_F(Connection, HandlerFaultsAreContainedAtTheBoundary) {
  const auto file = make_placeholder("fault.bin", 10000);
  // Both operations on it are refused, so one file serves the delete and the rename and must still
  // be there afterwards.
  const auto victim = make_placeholder("victim.bin", 10);
  handler_->on_fetch = [](const FetchDataRequest&, const TransferKeys&) {
    throw std::runtime_error("fetch broke");
  };
  handler_->on_cancel = [](const CancelFetchRequest&) { throw std::runtime_error("cancel broke"); };
  handler_->on_delete = [](const DeleteRequest&) -> std::optional<std::int32_t> {
    throw std::runtime_error("delete broke");
  };
  // Not derived from std::exception, so the boundary has to catch everything and not just the
  // standard exceptions.
  handler_->on_rename = [](const RenameRequest&) -> std::optional<std::int32_t> { throw 42; };
  LogCapture log;
  connect();
  sim::Journal journal;

  // A faulting fetch fails its reader with the generic cloud status, at the required range.
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  // Needs no thread of its own: the throwing callback is turned into a failed transfer, which ends
  // the read.
  auto bytes = program->read(5000, 10);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, 0xD000CF12u);
  // The reader can be released before the journal has the record, so the record is waited for.
  ASSERT_TRUE(journal.wait_for([](const auto& records) { return !records.empty(); }));
  const auto failure = journal.executes().at(0);
  EXPECT_EQ(failure.operation.type, host::CF_OPERATION_TYPE_TRANSFER_DATA);
  EXPECT_FALSE(failure.has_buffer);
  EXPECT_EQ(failure.completion_status, kStatusCloudFileUnsuccessful);
  // The failure covers the range the request required, 0 to 10000, not the 10 bytes read at 5000.
  // A narrower one would not match what the filter asked for.
  EXPECT_EQ(failure.offset, 0);
  EXPECT_EQ(failure.length, 10000);

  // A faulting delete or rename is refused with it.
  const sim::Shell shell;
  const auto removed = shell.remove(victim);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(removed.error()), 0xD000CF12u);
  const auto renamed = shell.rename(victim, path("moved.bin"));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(renamed.error()), 0xD000CF12u);
  EXPECT_TRUE(std::filesystem::exists(victim));

  // A faulting cancel needs no answer; the handler keeps serving afterwards.
  handler_->on_fetch = nullptr;
  // With no function set the fetch stays unanswered, which gives the abort a waiting read to
  // cancel.
  auto pending = std::async(std::launch::async, [&] { return program->read(0, 10); });
  // The faulting fetch was the first, so the second has to be awaited before the abort.
  handler_->fetches.wait(2);
  EXPECT_EQ(program->abort(), 1u);
  EXPECT_EQ(pending.get().error().code, 0xD000CF16u);
  // The cancel is recorded before its function throws, so the log line may not be written yet when
  // this returns.
  handler_->cancels.wait();
  // Disconnecting waits for the callbacks still running, so every line is written by now.
  connection_.reset();

  const auto lines = log.lines();
  // Matches the level and logger name anywhere in the line and the message at its end, so whatever
  // stands before them does not matter.
  auto count_ending = [&](const std::string& tail) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(" ERROR yavorn_cfapi::connection: ") != std::string::npos &&
             line.ends_with(tail);
    });
  };
  EXPECT_EQ(count_ending("fetch_data callback panicked; failing the transfer"), 1);
  EXPECT_EQ(count_ending("notify_delete callback panicked; refusing the delete"), 1);
  EXPECT_EQ(count_ending("notify_rename callback panicked; refusing the rename"), 1);
  EXPECT_EQ(count_ending("cancel_fetch_data callback panicked"), 1);
}

TEST_F(Connection, FilterValuesReachTheHandlerAsTheRequestsSay) {
  connect();
  // Negative offsets, lengths and sizes read as 0; no process information as none.
  host::CfCallbackInfo info;
  // Process information is left unset on purpose; the handler must then see no image and process
  // id 0.
  info.normalized_path = path("x.bin");
  info.file_size = -5;
  info.file_id = 77;
  // One object serves the four injections below, as each kind of callback has its own part in it.
  host::CfCallbackParameters params;
  params.fetch_data.flags = host::CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION |
                            host::CF_CALLBACK_FETCH_DATA_FLAG_RECOVERY;
  params.fetch_data.required_file_offset = -1;
  params.fetch_data.required_length = -2;
  params.fetch_data.optional_file_offset = -3;
  params.fetch_data.optional_length = -4;
  // Injected directly, since an ordinary read of a real file would not produce such values.
  ASSERT_EQ(sim::inject(root_, host::CF_CALLBACK_TYPE_FETCH_DATA, info, params).hresult, 0);
  const auto fetch = handler_->fetches.wait();
  EXPECT_EQ(fetch.request.required_offset, 0);
  EXPECT_EQ(fetch.request.required_length, 0);
  EXPECT_EQ(fetch.request.optional_offset, 0);
  EXPECT_EQ(fetch.request.optional_length, 0);
  EXPECT_EQ(fetch.request.info.file_size, 0);
  EXPECT_EQ(fetch.request.info.file_id, 77);
  // The keys carry the corrected size as well, and it is this one that the alignment rule uses.
  EXPECT_EQ(fetch.keys.file_size, 0);
  EXPECT_TRUE(fetch.request.explicit_hydration);
  EXPECT_TRUE(fetch.request.recovery);
  EXPECT_FALSE(fetch.request.info.process_image.has_value());
  EXPECT_EQ(fetch.request.info.process_id, 0u);
  EXPECT_TRUE(fetch.request.info.identity.empty());

  params.cancel.flags = host::CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
  params.cancel.file_offset = -8;
  params.cancel.length = -9;
  ASSERT_EQ(sim::inject(root_, host::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, info, params).hresult, 0);
  // The cancel has its own range and flag, so its negative values are checked separately from
  // those of the fetch.
  const auto cancel = handler_->cancels.wait().request;
  EXPECT_EQ(cancel.offset, 0);
  EXPECT_EQ(cancel.length, 0);
  EXPECT_TRUE(cancel.timed_out);

  // The rename target is taken as the filter gives it, without the source's volume name.
  host::CfProcessInfo process{99, "", ""};
  host::CfCallbackInfo rename;
  rename.volume_dos_name = "C:";
  rename.normalized_path = "\\Users\\a\\f.txt";
  // A plain pointer to a local object, which has to live until the handler has received the
  // request.
  rename.process_info = &process;
  params.rename.flags = host::CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY;
  params.rename.target_path = "\\Users\\a\\g.txt";
  ASSERT_EQ(sim::inject(root_, host::CF_CALLBACK_TYPE_NOTIFY_RENAME, rename, params).hresult, 0);
  const auto renamed = handler_->renames.wait().request;
  EXPECT_EQ(renamed.info.path, "C:\\Users\\a\\f.txt");
  EXPECT_EQ(renamed.target, "\\Users\\a\\g.txt");
  EXPECT_TRUE(renamed.is_directory);
  // Only the directory flag was given, so the target does not count as inside the root.
  EXPECT_FALSE(renamed.target_in_scope);
  // An empty image path reads as none; the process id stays.
  EXPECT_FALSE(renamed.info.process_image.has_value());
  EXPECT_EQ(renamed.info.process_id, 99u);

  params.delete_.flags = host::CF_CALLBACK_DELETE_FLAG_IS_UNDELETE;
  ASSERT_EQ(sim::inject(root_, host::CF_CALLBACK_TYPE_NOTIFY_DELETE, info, params).hresult, 0);
  const auto deleted = handler_->deletes.wait().request;
  EXPECT_TRUE(deleted.is_undelete);
  EXPECT_FALSE(deleted.is_directory);
}

TEST(CallbackInfo, PathIdentityAndProcessFromTheRawInformation) {
  // Contains a zero byte, which shows that the identity is taken by its length and not as text up
  // to a terminator.
  const std::vector<std::uint8_t> identity{'i', 'd', 0, 7};
  struct Case {
    const char* name;
    std::string volume;
    std::string normalized;
    std::string path;
  };
  // The volume name goes in front of a path that starts with a single backslash. Two backslashes
  // mark a UNC path, which stays whole, and an empty path stays empty instead of turning into
  // "C:".
  const Case cases[] = {
      {"a volume-relative path gets the volume name", "C:", "\\Users\\a\\f.txt",
       "C:\\Users\\a\\f.txt"},
      {"a UNC path stays", "C:", "\\\\srv\\share\\f", "\\\\srv\\share\\f"},
      {"a full path stays", "", "/tmp/root/f", "/tmp/root/f"},
      {"no path", "C:", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::CfCallbackInfo raw;
    raw.volume_dos_name = c.volume;
    raw.normalized_path = c.normalized;
    EXPECT_EQ(CallbackInfo::from_raw(raw).path, c.path);
  }

  host::CfCallbackInfo raw;
  raw.file_identity = identity.data();
  // Has to match the four bytes above, since the raw information gives only a pointer and a
  // length.
  raw.file_identity_length = 4;
  host::CfProcessInfo process{12, "/usr/bin/editor", "editor f"};
  raw.process_info = &process;
  raw.file_size = 123;
  const auto info = CallbackInfo::from_raw(raw);
  EXPECT_EQ(info.identity, identity);
  EXPECT_EQ(info.process_image, std::optional<std::string>("/usr/bin/editor"));
  EXPECT_EQ(info.process_id, 12u);
  EXPECT_EQ(info.file_size, 123);
  // A length without bytes is no identity.
  raw.file_identity = nullptr;
  // The length still says 4 here, so the pointer has to be checked as well before any byte is
  // read.
  EXPECT_TRUE(CallbackInfo::from_raw(raw).identity.empty());
}

TEST_F(Connection, ConnectingNeedsARegisteredRootAndOneProvider) {
  LogCapture log;
  std::filesystem::create_directories(path("sub"));
  // The folder exists and lies inside the registered root, but is not registered itself.
  const auto refused = SyncRootConnection::connect(path("sub"), handler_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().operation(), "CfConnectSyncRoot");
  EXPECT_EQ(static_cast<std::uint32_t>(refused.error().hresult()), 0xD000CF13u);
  // Only the start is compared; the message text after the code is left open.
  EXPECT_TRUE(refused.error().display().starts_with("CfConnectSyncRoot: HRESULT 0xD000CF13: "));

  connect();
  // A different handler makes no difference: while the first connection holds the root, a second
  // one is refused.
  const auto second = SyncRootConnection::connect(root_, std::make_shared<Handler>());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(second.error().hresult()), 0xD000CF09u);

  // Dropping the connection disconnects: the root can be connected again.
  const auto first_key = connection_->key();
  // Must come before connect(), which asks for the new connection before it replaces the old one
  // and would be refused while the old one still holds the root.
  connection_.reset();
  connect();
  const auto lines = log.lines_with("INFO yavorn_cfapi::connection: connected to sync root");
  // One line for each connect() that succeeded; the two refused attempts write none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("root=" + root_), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("key=" + std::to_string(first_key)), std::string::npos) << lines[0];
}

TEST_F(Connection, DisconnectFailsTheRequestsInFlight) {
  const auto file = make_placeholder("inflight.bin", 4096);
  connect();
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto pending = std::async(std::launch::async, [&] { return program->read(0, 10); });
  const TransferKeys keys = handler_->fetches.wait().keys;
  // Ends the waiting read with an error, so pending.get() below returns although nobody answered
  // the fetch.
  connection_->disconnect();
  EXPECT_EQ(pending.get().error().code, 0xD000CF1Du);
  // The copied keys can still be passed after the disconnect, but the request they name is gone
  // and the transfer is refused.
  EXPECT_FALSE(connection::transfer_data(keys, 0, pattern(4096)).has_value());
  // A second disconnect does nothing.
  connection_->disconnect();
}

TEST_F(Connection, FailedAcknowledgementAndDisconnectionAreLoggedNotReturned) {
  LogCapture log;
  connect();
  host::CfCallbackInfo info;
  info.normalized_path = path("gone.bin");
  // Set before the callback is injected, so that the acknowledgement of the allowed delete is the
  // call that meets it.
  host::faults::inject("CfExecute", host::E_ACCESSDENIED);
  ASSERT_EQ(sim::inject(root_, host::CF_CALLBACK_TYPE_NOTIFY_DELETE, info, {}).hresult, 0);
  // The request is recorded before the handler returns, so the acknowledgement may still be
  // running after this line.
  handler_->deletes.wait();
  host::faults::inject("CfDisconnectSyncRoot", host::E_FAIL);
  // The failing disconnection leaves the connection to the filter, which still waits for the
  // running acknowledgement before it is torn down at the end of the test.
  connection_->disconnect();
  // The fault is spent, so the disconnection was really tried and its failure did not reach the
  // caller.
  ASSERT_EQ(host::faults::pending("CfDisconnectSyncRoot"), 0u);
  const auto key = connection_->key();
  // That this succeeds shows the filter still had the connection. It also waits for the running
  // acknowledgement, so both warnings are in the log before they are looked up.
  ASSERT_EQ(host::cf_disconnect_sync_root(key), 0);

  const auto ack =
      log.lines_with("WARN yavorn_cfapi::connection: could not acknowledge the operation");
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_NE(ack[0].find("error="), std::string::npos);
  // The code of the injected E_ACCESSDENIED, which shows that the warning names the actual cause.
  EXPECT_NE(ack[0].find("0x80070005"), std::string::npos) << ack[0];
  const auto disconnect =
      log.lines_with("WARN yavorn_cfapi::connection: CfDisconnectSyncRoot failed");
  ASSERT_EQ(disconnect.size(), 1u);
  EXPECT_NE(disconnect[0].find("root=" + root_), std::string::npos) << disconnect[0];
  // The code of E_FAIL, so this line comes from the injected disconnection fault and not from the
  // earlier one.
  EXPECT_NE(disconnect[0].find("0x80004005"), std::string::npos) << disconnect[0];
}

}  // namespace
}  // namespace yavorn::cfapi
