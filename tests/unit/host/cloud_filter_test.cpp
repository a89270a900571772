/*
 * Tests how file operations under a sync root reach a connected provider as callbacks and how the
 * provider's answers come back. A test makes a placeholder, connects a simulated provider, and
 * lets a simulated program or shell act on the file. The callback copies what it saw into a
 * mailbox, and the test thread takes the request's keys from there to transfer, fail or
 * acknowledge. Reads that have to stay blocked run on a thread of their own. Waiting for the
 * recorded callback before the next step puts the two sides in a known order.
 */
#include "host/cloud/cloud_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/cloud/placeholders.h"
#include "host/files/fs.h"
#include "host/files/hydrate_hook.h"
#include "root_fixture.h"
#include "support/sim.h"

namespace yavorn::host {
namespace {

using test_support::bytes_of;
using test_support::Mailbox;
using test_support::pattern;

// What a callback showed, copied off the dispatcher thread.
struct SeenCall {
  std::thread::id thread;
  // The keys that name the open request; a test sends them back with its answer, possibly long
  // after the callback has returned.
  CfOperationInfo keys;
  std::string path;
  std::vector<std::uint8_t> identity;
  std::optional<CfProcessInfo> process;
  std::int64_t file_size = 0;
  std::int64_t file_id = 0;
  // Filled in by the fetch handlers, while the cancel handler fills the member after it; the one
  // that does not belong to the callback keeps its defaults.
  CfCallbackParameters::FetchData fetch;
  CfCallbackParameters::Cancel cancel;
};

// Copies the values out because a test looks at them on its own thread after the callback is over.
// Identity and process are reached through pointers that may be null; a null leaves the vector
// empty or the optional unset. The caller adds the fetch or cancel parameters.
SeenCall seen(const CfCallbackInfo& info) {
  SeenCall s;
  s.thread = std::this_thread::get_id();
  s.keys = sim::Provider::keys_of(info);
  s.path = info.normalized_path;
  if (info.file_identity != nullptr) {
    s.identity.assign(info.file_identity, info.file_identity + info.file_identity_length);
  }
  if (info.process_info != nullptr) s.process = *info.process_info;
  s.file_size = info.file_size;
  s.file_id = info.file_id;
  return s;
}

// Sends the required range in 4 KiB blocks (the tail as it is).
void transfer_all(const CfOperationInfo& keys, const std::vector<std::uint8_t>& content,
                  std::int64_t offset, std::int64_t length) {
  // Blocks are counted from offset, so it has to be a multiple of 4096 itself. For offset 0 and
  // length 13288 the blocks start at 0, 4096, 8192 and 12288, and the last one carries 13288 -
  // 12288 = 1000 bytes.
  for (std::int64_t at = offset; at < offset + length; at += 4096) {
    const auto n = std::min<std::int64_t>(4096, offset + length - at);
    // A failed assertion leaves this helper only, not the test that called it. The later blocks
    // are then not sent.
    ASSERT_EQ(sim::Provider::transfer(keys, at, std::span(content).subspan(at, n)), 0);
  }
}

// Holds the two mailboxes that the providers' handlers write to. The handlers capture the fixture,
// and the tests keep the provider in a local variable, so it is destroyed before the mailboxes
// are.
class CloudFilter : public test_support::RootFixture {
 protected:
  // A provider that records FETCH_DATA and CANCEL_FETCH_DATA and does nothing else.
  std::unique_ptr<sim::Provider> silent_provider() {
    sim::Provider::Handlers h;
    // Returns without an answer, so the request stays open and the reader stays blocked until the
    // test transfers, fails, aborts, disconnects or lets the deadline pass.
    h.fetch_data = [this](const CfCallbackInfo& info, const CfCallbackParameters::FetchData& p) {
      SeenCall s = seen(info);
      s.fetch = p;
      fetches_.put(s);
    };
    h.cancel_fetch_data = [this](const CfCallbackInfo& info,
                                 const CfCallbackParameters::Cancel& p) {
      SeenCall s = seen(info);
      s.cancel = p;
      cancels_.put(s);
    };
    // A refused connection is recorded as a test failure and gives a null pointer, since a helper
    // that returns a value cannot use a fatal assertion.
    auto provider = sim::Provider::connect(root_, std::move(h));
    EXPECT_TRUE(provider.has_value());
    return provider ? std::move(*provider) : nullptr;
  }

  // A provider that answers every FETCH_DATA at once with `content`, from the callback.
  std::unique_ptr<sim::Provider> serving_provider(const std::vector<std::uint8_t>& content) {
    sim::Provider::Handlers h;
    // The content is captured by value, so the caller's vector does not have to outlive the
    // provider.
    h.fetch_data = [this, content](const CfCallbackInfo& info,
                                   const CfCallbackParameters::FetchData& p) {
      SeenCall s = seen(info);
      s.fetch = p;
      // Recorded before the transfer: the transfer releases the reader, and by then the fetch must
      // already be in the mailbox for a test that counts fetches.
      fetches_.put(s);
      transfer_all(s.keys, content, p.required_file_offset, p.required_length);
    };
    auto provider = sim::Provider::connect(root_, std::move(h));
    EXPECT_TRUE(provider.has_value());
    return provider ? std::move(*provider) : nullptr;
  }

  // The program is captured by reference and must outlive the read. The tests declare the future
  // after the program, and the destructor of a future from std::async waits for its thread, so the
  // read ends first.
  static std::future<tl::expected<std::vector<std::uint8_t>, IoError>> read_async(
      sim::Program& program, std::uint64_t offset, std::size_t length) {
    // With std::launch::async the read starts at once on another thread. A deferred read would run
    // only inside get(), and a test waiting for its fetch would never see one.
    return std::async(std::launch::async,
                      [&program, offset, length] { return program.read(offset, length); });
  }

  Mailbox<SeenCall> fetches_;
  Mailbox<SeenCall> cancels_;
};

TEST_F(CloudFilter, ReadOfAnOnlineOnlyFileIsHydratedByTheProvider) {
  // 13288 bytes, three whole blocks and a tail of 1000, so the transfer also has to end with a
  // piece that is no multiple of 4096.
  const auto content = pattern(3 * 4096 + 1000);
  const auto file = make_placeholder("doc.bin", static_cast<std::int64_t>(content.size()));
  const auto mtime = mtime_ns(file);
  auto provider = serving_provider(content);

  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value()) << program.error().display();
  // Bytes 5000 to 5099 lie in the second block, yet the fetch checked below asks for the file from
  // byte 0 to its end.
  auto bytes = program->read(5000, 100);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(content.begin() + 5000, content.begin() + 5100));

  const SeenCall fetch = fetches_.wait();
  // The provider is called on a thread other than the one running the test.
  EXPECT_NE(fetch.thread, std::this_thread::get_id());
  EXPECT_EQ(fetch.path, file);
  EXPECT_EQ(fetch.identity, bytes_of("yavorn1|org||doc"));
  EXPECT_EQ(fetch.file_size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(fetch.fetch.required_file_offset, 0);
  EXPECT_EQ(fetch.fetch.required_length, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(fetch.fetch.flags, 0u);
  ASSERT_TRUE(fetch.process.has_value());
  EXPECT_EQ(fetch.process->process_id, 4242u);
  EXPECT_EQ(fetch.process->image_path, "/usr/bin/sim-program");

  const auto record = read_record(file);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->full);
  // Bringing the content in is no change to the file, so the modification time taken before the
  // read must still hold.
  EXPECT_EQ(mtime_ns(file), mtime);
  EXPECT_EQ(test::read_file(file), std::string(content.begin(), content.end()));
  EXPECT_EQ(open_requests(root_), 0u);
}

// The start of the required range depends on what is on disk and not on where the read lies. The
// provider fills in the rest of the file from that first gap.
TEST_F(CloudFilter, RequiredRangeStartsAtTheFirstMissingBlock) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> present;
    std::uint64_t read_at;
    std::int64_t required_offset;
  };
  // 20490 bytes: blocks at 0, 4096, 8192, 12288 and 16384, and a tail of 10 bytes at 20480.
  const std::int64_t size = 5 * 4096 + 10;
  // A read at 9000 falls in the block that starts at 8192. With the first block present the range
  // still starts at 4096, where the first gap is; with 8192 bytes present, a read at 20485 asks
  // from 8192 on.
  const Case cases[] = {
      {"nothing on disk", {}, 9000, 0},
      {"first block on disk", {{0, 4096}}, 9000, 4096},
      {"two blocks on disk, read at the tail", {{0, 8192}}, size - 5, 8192},
      // The read lies past the block on disk; the bytes before that block are missing still.
      {"a later block on disk does not move the start", {{8192, 4096}}, size - 5, 0},
  };
  const auto content = pattern(static_cast<std::size_t>(size));
  auto provider = serving_provider(content);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = make_placeholder("range" + std::to_string(n++), size);
    for (const auto& [offset, length] : c.present) {
      // Puts the blocks on disk directly, before a program reads, so no fetch is recorded for
      // them.
      ASSERT_EQ(write_transfer(file, offset, std::span(content).subspan(offset, length)), 0);
    }
    auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
    ASSERT_TRUE(program.has_value());
    auto bytes = program->read(c.read_at, 4);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    // The mailbox keeps its entries, and n was already raised when the file was named. In the
    // first case this waits for entry 1, in the second for entry 2.
    const SeenCall fetch = fetches_.wait(static_cast<std::size_t>(n));
    EXPECT_EQ(fetch.fetch.required_file_offset, c.required_offset);
    // The range runs to the end of the file: with two blocks on disk that is 20490 - 8192 = 12298
    // bytes.
    EXPECT_EQ(fetch.fetch.required_length, size - c.required_offset);
  }
}

TEST_F(CloudFilter, HydratePlaceholderRaisesAnExplicitFetchAndBlocksUntilDone) {
  const auto content = pattern(10000);
  const auto file = make_placeholder("explicit.bin", 10000);
  auto provider = serving_provider(content);
  auto handle = fs::open_with_oplock(file, fs::CF_OPEN_FILE_FLAG_NONE);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(cf_hydrate_placeholder(*handle, 0, -1, 0), 0);
  EXPECT_EQ(fetches_.wait().fetch.flags, CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION);
  // Checked straight after the call with no further wait: the whole file has to be there when the
  // call returns.
  EXPECT_TRUE(read_record(file)->full);
}

TEST_F(CloudFilter, FailedTransferFailsTheRequesterWithItsStatus) {
  const auto file = make_placeholder("fails.bin", 8192);
  sim::Provider::Handlers h;
  // Answers from inside the callback, first with a failure and then with data for the same
  // request, to show that the failure closed it.
  h.fetch_data = [](const CfCallbackInfo& info, const CfCallbackParameters::FetchData& p) {
    // No alignment rule for a failure.
    EXPECT_EQ(sim::Provider::fail(sim::Provider::keys_of(info), p.required_file_offset + 1, 7,
                                  STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE),
              0);
    // The request is over: nothing more is taken for it.
    EXPECT_EQ(sim::Provider::transfer(sim::Provider::keys_of(info), 0, pattern(4096)),
              static_cast<std::int32_t>(0xD000CF0Bu));
  };
  auto provider = sim::Provider::connect(root_, std::move(h));
  ASSERT_TRUE(provider.has_value());
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto bytes = program->read(0, 10);
  ASSERT_FALSE(bytes.has_value());
  // The requester gets the provider's status in its HRESULT form, which sets bit 0x10000000:
  // 0xC000CF11 becomes 0xD000CF11.
  EXPECT_EQ(bytes.error().code, 0xD000CF11u);
  // A failed fetch leaves the placeholder as it was, so a later read can ask again.
  EXPECT_FALSE(read_record(file)->full);
  EXPECT_EQ(open_requests(root_), 0u);
}

TEST_F(CloudFilter, ReadWithoutAProviderFails) {
  const auto file = make_placeholder("alone.bin", 100);
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  // Opening the placeholder works without a provider; it is the read that needs bytes and fails.
  auto bytes = program->read(0, 10);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, 0xD000CF01u);

  // Nor once the provider has gone.
  auto provider = silent_provider();
  // The same open program reads again after a provider has connected and left. It must get the
  // same code as when none had ever been there.
  ASSERT_EQ(provider->disconnect(), 0);
  bytes = program->read(0, 10);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, 0xD000CF01u);
}

TEST_F(CloudFilter, WriteIntoBytesNotOnDiskHydratesTheFileFirst) {
  const auto content = pattern(3 * 4096 + 1000);
  const auto size = static_cast<std::int64_t>(content.size());
  const auto file = make_placeholder("edit.bin", size);
  const auto edit = bytes_of("EDIT");
  constexpr std::uint32_t kReadWrite = fs::GENERIC_READ | fs::GENERIC_WRITE;

  // Without a provider the write fails with the fetch's status and writes nothing.
  {
    auto program = sim::Program::open(file, kReadWrite, fs::FILE_SHARE_READ);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    // Bytes 5000 to 5003 are a small part of one block, so the bytes around them are needed before
    // the write may go in.
    const auto written = program->write(5000, edit);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, 0xD000CF01u);
  }
  {
    // Looked at through a lent permission: the file withholds its own.
    struct stat st {};
    // The mode is saved here and put back right after the file has been read, so that the rest of
    // the test meets the file with the permission it had.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ::chmod(file.c_str(), 0600);
    const std::string stored = test::read_file(file);
    ::chmod(file.c_str(), st.st_mode & 07777);
    // Holes read as zero bytes, so an untouched file gives a string of zeros as long as the full
    // size.
    EXPECT_EQ(stored, std::string(content.size(), '\0')) << "nothing was written into the holes";
  }
  EXPECT_EQ(read_record(file)->on_disk_size, 0u);

  // With one, the file is fetched whole before the program's bytes go over it.
  auto provider = serving_provider(content);
  auto program = sim::Program::open(file, kReadWrite, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  const auto written = program->write(5000, edit);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, edit.size());
  const SeenCall fetch = fetches_.wait();
  EXPECT_EQ(fetch.fetch.required_file_offset, 0);
  // Four bytes are written, but the fetch covers the whole file. Had the write gone in first, the
  // provider's bytes would have replaced it.
  EXPECT_EQ(fetch.fetch.required_length, size);
  ASSERT_TRUE(fetch.process.has_value());
  // The fetch names the writing program as the process behind it, just as it does for a read.
  EXPECT_EQ(fetch.process->process_id, 4242u);

  auto expected = content;
  // The expected file is the provider's content with the four bytes at 5000 replaced, which holds
  // only if the fetch came before the write.
  std::copy(edit.begin(), edit.end(), expected.begin() + 5000);
  EXPECT_EQ(test::read_file(file), std::string(expected.begin(), expected.end()));
  const auto record = read_record(file);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->full);
  EXPECT_FALSE(record->in_sync) << "the program's write is a change of its own";
  // The edit stays: reading it back asks the provider for nothing more.
  const auto back = program->read(4998, 8);
  ASSERT_TRUE(back.has_value());
  // The eight bytes from 4998 are two of the provider's, the four edited ones and two more of the
  // provider's, so both edges of the edit are checked.
  EXPECT_EQ(*back, std::vector<std::uint8_t>(expected.begin() + 4998, expected.begin() + 5006));
  // Still the single fetch that the write raised; waiting for it did not take it out of the
  // mailbox.
  EXPECT_EQ(fetches_.size(), 1u);
}

// A transfer must start at a multiple of 4096, and its length must be one too unless it ends
// exactly at the end of the file. The refused cases must leave the request open for the ones after
// them.
TEST_F(CloudFilter, TransfersFollowTheAlignmentRule) {
  const auto file = make_placeholder("aligned.bin", 10000);
  auto provider = silent_provider();
  CfCallbackInfo info;
  info.normalized_path = file;
  info.file_size = 10000;
  CfCallbackParameters params;
  params.fetch_data.required_length = 10000;
  // Raises the fetch without a program reading, so no reader is blocked while the test tries out
  // the transfers on this thread.
  const auto injected = sim::inject(root_, CF_CALLBACK_TYPE_FETCH_DATA, info, params);
  ASSERT_EQ(injected.hresult, 0);
  const CfOperationInfo keys = fetches_.wait().keys;
  // Room behind every case's bytes; the pattern depends on the position alone.
  const auto content = pattern(20000);

  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
    std::int32_t expected;
  };
  // The file has 10000 bytes. A block at 8192 would end at 12288 and is refused, while 1808 bytes
  // from there end at exactly 10000 and are taken. An empty transfer skips the length rule but not
  // the offset rule.
  const Case cases[] = {
      {"offset not a multiple of 4096", 100, 4096, E_INVALIDARG},
      {"short length inside the file", 0, 100, E_INVALIDARG},
      {"past the end of the file", 8192, 4096, E_INVALIDARG},
      {"empty at an aligned offset sends nothing", 4096, 0, 0},
      {"empty at an unaligned offset", 1, 0, E_INVALIDARG},
      {"whole block", 0, 4096, 0},
      {"tail ending at the end of the file", 8192, 1808, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto length = static_cast<std::size_t>(c.length);
    EXPECT_EQ(sim::Provider::transfer(keys, c.offset, std::span(content.data() + c.offset, length)),
              c.expected);
  }
  // The request runs to the end of the file: what it sent is exposed only once all came.
  const auto ranges = present_ranges(file);
  // By now 0 to 4095 and 8192 to 9999 were accepted and the middle block is missing, so no range
  // may be reported as present.
  ASSERT_TRUE(ranges.has_value());
  EXPECT_TRUE(ranges->empty());

  // A null buffer is no data.
  CfOperationInfo op = keys;
  // Offset and length are aligned and inside the file, and the keys are good, so the buffer that
  // was left unset is the one ground for refusing this.
  op.type = CF_OPERATION_TYPE_TRANSFER_DATA;
  CfOperationParameters p;
  p.offset = 4096;
  p.length = 4096;
  EXPECT_EQ(cf_execute(op, p), E_INVALIDARG);

  // Only the accepted transfers reached the file.
  ASSERT_EQ(sim::Provider::transfer(keys, 4096, std::span(content.data() + 4096, 4096)), 0);
  // The block at 4096 closed the last gap, and only then does the file count as full.
  EXPECT_TRUE(read_record(file)->full);
  // The pattern continues past byte 10000, so the comparison also shows that nothing was stored
  // beyond the end of the file.
  EXPECT_EQ(test::read_file(file), std::string(content.begin(), content.begin() + 10000));
}

// Request, connection and transfer key must fit together. The tests change one key at a time and
// start again from the good set, so each refusal is due to a single key.
TEST_F(CloudFilter, AnswersMustNameAnOpenRequestOfTheirKind) {
  const auto file = make_placeholder("keys.bin", 4096);
  auto provider = silent_provider();
  CfCallbackInfo info;
  info.normalized_path = file;
  info.file_size = 4096;
  CfCallbackParameters params;
  // With the whole file required, the single 4096-byte transfer at the end completes the request.
  params.fetch_data.required_length = 4096;
  ASSERT_EQ(sim::inject(root_, CF_CALLBACK_TYPE_FETCH_DATA, info, params).hresult, 0);
  const CfOperationInfo keys = fetches_.wait().keys;
  const std::int32_t invalid = static_cast<std::int32_t>(0xD000CF0Bu);

  CfOperationInfo wrong = keys;
  wrong.request_key += 1000;
  EXPECT_EQ(sim::Provider::transfer(wrong, 0, pattern(4096)), invalid);
  wrong = keys;
  wrong.connection_key += 1;
  EXPECT_EQ(sim::Provider::transfer(wrong, 0, pattern(4096)), invalid);
  wrong = keys;
  wrong.transfer_key += 1;
  EXPECT_EQ(sim::Provider::transfer(wrong, 0, pattern(4096)), invalid);
  // The keys are right but the request is a fetch, which gives E_INVALIDARG and not the code for
  // an unknown request.
  EXPECT_EQ(sim::Provider::acknowledge(keys, CF_OPERATION_TYPE_ACK_DELETE, 0), E_INVALIDARG);
  // Progress is reported by connection and transfer key without a request key, so a wrong transfer
  // key is what can be refused here.
  EXPECT_EQ(cf_report_provider_progress(keys.connection_key, keys.transfer_key + 1, 10, 1),
            invalid);
  EXPECT_EQ(cf_report_provider_progress(keys.connection_key, keys.transfer_key, 10, 1), 0);
  // The request is still open after the refused answers.
  EXPECT_EQ(sim::Provider::transfer(keys, 0, pattern(4096)), 0);
}

TEST_F(CloudFilter, OneProviderPerRoot) {
  auto first = silent_provider();
  // An empty handler set is no ground for refusal, as the last connection of this test shows; this
  // one fails because the root is taken.
  auto second = sim::Provider::connect(root_, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), static_cast<std::int32_t>(0xD000CF09u));

  // Another process holding the root's lock keeps this one out as well.
  ASSERT_EQ(first->disconnect(), 0);
  // The path is worked out before the fork, because building a string may allocate memory and the
  // child must not do that.
  const std::string lock = connection_lock_path(root_);
  ASSERT_FALSE(lock.empty());
  // One pipe in each direction: through ready the child says whether it got the lock, and through
  // release the parent lets it go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    // A flock lock belongs to the open file description. The child therefore opens the file
    // itself, which makes its lock conflict with one taken through the parent's own descriptor.
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    char c;
    // Blocks with the descriptor still open, so the lock is held while the parent tries to
    // connect.
    if (::read(release[0], &c, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  char ok = 0;
  // Waits until the child has reported; a connection tried earlier could succeed because the lock
  // was not taken yet.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  auto blocked = sim::Provider::connect(root_, {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), static_cast<std::int32_t>(0xD000CF09u));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  // The lock goes when the child exits and its descriptor is closed. Waiting for the child makes
  // sure of that before the final connection is tried.
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(sim::Provider::connect(root_, {}).has_value());
}

TEST_F(CloudFilter, ConnectNeedsARegisteredRootItselfAndAWellFormedTable) {
  std::filesystem::create_directories(path("sub"));
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // A table without callbacks still needs its closing CF_CALLBACK_TYPE_NONE entry. This one is
  // well formed, so the refusals that follow come from the path.
  const CfCallbackRegistration table[] = {{CF_CALLBACK_TYPE_NONE, nullptr}};
  CfConnectionKey key = 0;
  const auto not_a_root = static_cast<std::int32_t>(0xD000CF13u);
  // A folder below the root is not the root, and is refused with the same code as a folder outside
  // it.
  EXPECT_EQ(cf_connect_sync_root(path("sub"), table, nullptr, 0, &key), not_a_root);
  EXPECT_EQ(cf_connect_sync_root((dir_.path() / "elsewhere").string(), table, nullptr, 0, &key),
            not_a_root);
  // A path that does not exist gets its own error, distinct from that of an existing folder that
  // is no root.
  EXPECT_EQ(cf_connect_sync_root(path("missing"), table, nullptr, 0, &key),
            hresult_from_win32(ERROR_FILE_NOT_FOUND));
  // The path is good here and only the closing entry is missing.
  const CfCallbackRegistration unterminated[] = {
      {CF_CALLBACK_TYPE_FETCH_DATA, [](const CfCallbackInfo*, const CfCallbackParameters*) {}}};
  EXPECT_EQ(cf_connect_sync_root(root_, unterminated, nullptr, 0, &key), E_INVALIDARG);
  // The Windows form of the root's path is the root.
  std::string windows_form = "\\\\?\\" + root_;
  // Turns the slashes of the root's path as well: a root /tmp/r is first joined to \\?\/tmp/r and
  // then becomes \\?\\tmp\r.
  for (auto& c : windows_form) {
    if (c == '/') c = '\\';
  }
  ASSERT_EQ(cf_connect_sync_root(windows_form, table, nullptr, 0, &key), 0);
  EXPECT_EQ(cf_disconnect_sync_root(key), 0);
  // A key is good for one disconnect; once its connection is gone it is refused.
  EXPECT_EQ(cf_disconnect_sync_root(key), E_INVALIDARG);
}

TEST_F(CloudFilter, DisconnectFailsRequestsInFlight) {
  const auto file = make_placeholder("inflight.bin", 4096);
  auto provider = silent_provider();
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto pending = read_async(*program, 0, 10);
  // The fetch has to be in flight before the provider leaves. Otherwise the read might find no
  // provider at all and fail with the code for that case.
  const SeenCall fetch = fetches_.wait();
  ASSERT_EQ(provider->disconnect(), 0);
  auto bytes = pending.get();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, 0xD000CF1Du);
  // Keys kept from before the disconnect name a request that is gone, so a late answer is refused.
  EXPECT_EQ(sim::Provider::transfer(fetch.keys, 0, pattern(4096)),
            static_cast<std::int32_t>(0xD000CF0Bu));
}

namespace {

// A deadline clock the test moves by hand. The timer thread copies the clock and may call it
// just after the test has ended, so what it reads is shared, not on the test's stack.
class HandClock {
 public:
  // The installed function holds its own shared pointer to the state, so it stays usable after
  // this object is destroyed.
  HandClock() {
    set_deadline_clock([state = state_] {
      std::lock_guard guard(state->mu);
      return state->at;
    });
  }
  // Moves the time only. Requests past their deadline are dealt with when expire_deadlines() is
  // called after it.
  void advance(std::chrono::seconds by) {
    std::lock_guard guard(state_->mu);
    state_->at += by;
  }

 private:
  // The mutex guards the time point, which the test thread writes and the timer thread may read at
  // the same moment.
  struct State {
    std::mutex mu;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}

// A progress report starts the time allowed to the provider afresh. Moving the clock by hand
// checks both sides of the limit without real waiting.
TEST_F(CloudFilter, SilentProviderIsCancelledWithTimeoutAndProgressBuysTime) {
  HandClock clock;
  auto advance = [&](std::chrono::seconds by) {
    clock.advance(by);
    expire_deadlines();
  };
  const auto file = make_placeholder("slow.bin", 4096);
  auto provider = silent_provider();
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto pending = read_async(*program, 0, 10);
  const SeenCall fetch = fetches_.wait();

  // The request is 59 seconds old here and still open; the report that follows makes the count
  // start again.
  advance(std::chrono::seconds(59));
  EXPECT_EQ(open_requests(root_), 1u);
  ASSERT_EQ(
      cf_report_provider_progress(fetch.keys.connection_key, fetch.keys.transfer_key, 4096, 0), 0);
  // 118 seconds have passed since the fetch but only 59 since the report, so the request must
  // still be open and no cancel sent.
  advance(std::chrono::seconds(59));
  EXPECT_EQ(open_requests(root_), 1u);
  EXPECT_EQ(cancels_.size(), 0u);
  // Now 61 seconds have passed since the report, and the request expires.
  advance(std::chrono::seconds(2));

  auto bytes = pending.get();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, 0xD000CF1Fu);
  const SeenCall cancel = cancels_.wait();
  EXPECT_EQ(cancel.cancel.flags, CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
  // The cancel carries the keys of the fetch it ends, which lets a provider find the work to stop.
  EXPECT_EQ(cancel.keys.request_key, fetch.keys.request_key);
  EXPECT_EQ(cancel.keys.transfer_key, fetch.keys.transfer_key);
  EXPECT_EQ(cancel.cancel.file_offset, 0);
  // The cancelled range is the one the fetch required, all 4096 bytes, and not the 10 bytes the
  // program wanted.
  EXPECT_EQ(cancel.cancel.length, 4096);
  EXPECT_EQ(open_requests(root_), 0u);
}

TEST_F(CloudFilter, AbortedReadCancelsItsFetch) {
  const auto file = make_placeholder("abort.bin", 4096);
  auto provider = silent_provider();
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto pending = read_async(*program, 0, 10);
  const SeenCall fetch = fetches_.wait();
  // The result counts the reads that were aborted. The fetch is awaited first, so there is exactly
  // one pending; the second call further down finds none and gives 0.
  EXPECT_EQ(program->abort(), 1u);
  auto bytes = pending.get();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, 0xD000CF16u);
  const SeenCall cancel = cancels_.wait();
  EXPECT_EQ(cancel.cancel.flags, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
  EXPECT_EQ(cancel.keys.request_key, fetch.keys.request_key);
  EXPECT_EQ(program->abort(), 0u);
}

// The transfer key stands for the file and the request key for one request on it. Two programs
// reading the same file therefore share the first and differ in the second.
TEST_F(CloudFilter, TransferKeyIsSharedByAFilesOpenRequests) {
  const auto content = pattern(8192);
  const auto file = make_placeholder("shared.bin", 8192);
  const auto other = make_placeholder("other.bin", 8192);
  auto provider = silent_provider();
  auto a = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  auto b = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  auto c = sim::Program::open(other, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(a && b && c);
  auto read_a = read_async(*a, 0, 10);
  // Waiting after each read fixes the order of the mailbox entries, so first, second and third
  // surely belong to a, b and c.
  const SeenCall first = fetches_.wait(1);
  auto read_b = read_async(*b, 4096, 10);
  const SeenCall second = fetches_.wait(2);
  auto read_c = read_async(*c, 0, 10);
  const SeenCall third = fetches_.wait(3);

  EXPECT_EQ(first.keys.transfer_key, second.keys.transfer_key);
  EXPECT_NE(first.keys.request_key, second.keys.request_key);
  EXPECT_NE(first.keys.transfer_key, third.keys.transfer_key);
  EXPECT_EQ(first.file_id, second.file_id);

  // One provider answer that fills the file releases both readers of it.
  transfer_all(first.keys, content, 0, 8192);
  // The answer was sent with the first request's keys but covers bytes 0 to 8191, which include
  // the ten bytes from 4096 that the other reader wanted.
  EXPECT_TRUE(read_a.get().has_value());
  EXPECT_TRUE(read_b.get().has_value());
  // The second request is still the provider's to finish.
  ASSERT_EQ(sim::Provider::fail(second.keys, 0, 8192, STATUS_CLOUD_FILE_UNSUCCESSFUL), 0);
  ASSERT_EQ(sim::Provider::fail(third.keys, 0, 8192, STATUS_CLOUD_FILE_UNSUCCESSFUL), 0);
  // The other file got no bytes, so its reader sees the failure.
  EXPECT_FALSE(read_c.get().has_value());
  EXPECT_EQ(open_requests(root_), 0u);
}

// Whether any block of the file holds data (SEEK_DATA; the tests run where ext4 reports
// holes).
bool holds_data(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as holding data, so that a check for an empty file fails
  // instead of passing unnoticed.
  if (fd < 0) return true;
  // Gives the offset of the first data at or after byte 0, or -1 if there is nothing but a hole up
  // to the end.
  const off_t data = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  return data >= 0;
}

// A fetch that runs to the end of the file exposes nothing until it completes; when it fails
// in any way, what it wrote is punched out again and the next fetch starts at byte 0.
TEST_F(CloudFilter, BytesOfAFailedFetchAreNeverExposedAndArePunchedOut) {
  // Made once for all cases; the deadline case moves it forward, and the requests of later cases
  // start from the moved time.
  HandClock clock;
  enum class End { Mismatch, Deadline, Abort, Disconnect };
  struct Case {
    const char* name;
    End end;
    std::size_t size;
    // Smaller than size and a multiple of 4096, so the first chunk is a valid transfer that cannot
    // complete the file.
    std::size_t chunk;
    std::uint32_t code;
  };
  // In the first case 4 MiB of 6 MiB arrive before the failure. In the others it is 4096 bytes of
  // 12388.
  const Case cases[] = {
      {"the content does not match its checksum", End::Mismatch, 6u << 20, 4u << 20, 0xD000CF0Eu},
      {"the provider stays silent past the deadline", End::Deadline, 3 * 4096 + 100, 4096,
       0xD000CF1Fu},
      {"the reader gives up", End::Abort, 3 * 4096 + 100, 4096, 0xD000CF16u},
      {"the provider goes away", End::Disconnect, 3 * 4096 + 100, 4096, 0xD000CF1Du},
  };
  // Counts the fetches over all cases, because the mailbox belongs to the fixture and is not
  // emptied between them.
  std::size_t seen = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case number goes into the pattern before it is raised for the file name, so content and
    // file of a case belong together.
    const auto content = pattern(c.size, static_cast<std::uint8_t>(n));
    const auto file =
        make_placeholder("verified" + std::to_string(n++), static_cast<std::int64_t>(c.size));
    // Local to the loop body: a root takes one provider at a time, so this one has to be gone
    // before the next case connects.
    auto provider = silent_provider();
    auto first = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
    auto second = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
    ASSERT_TRUE(first && second);
    auto first_read = read_async(*first, 0, 10);
    const SeenCall fetch = fetches_.wait(++seen);
    // All but the last chunk arrive: on disk, yet no reader may have them.
    ASSERT_EQ(sim::Provider::transfer(fetch.keys, 0, std::span(content).first(c.chunk)), 0);
    EXPECT_TRUE(present_ranges(file)->empty());
    EXPECT_FALSE(read_record(file)->full);
    // A second reader of the same missing bytes raises a fetch of its own, which is why the count
    // goes up again.
    auto second_read = read_async(*second, 0, 10);
    fetches_.wait(++seen);
    // A wait of zero length only asks for the state; timeout means the read is still blocked
    // although its ten bytes were sent.
    EXPECT_EQ(first_read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    switch (c.end) {
      case End::Mismatch:
        // Covers the whole file, as a provider would that finds the mismatch after part of the
        // content was handed over.
        ASSERT_EQ(sim::Provider::fail(fetch.keys, 0, static_cast<std::int64_t>(c.size),
                                      STATUS_CLOUD_FILE_VALIDATION_FAILED),
                  0);
        break;
      case End::Deadline: {
        // Past the 60 seconds or so that the silent provider is given; both requests were raised
        // at the same clock time and expire together.
        clock.advance(std::chrono::seconds(61));
        expire_deadlines();
        break;
      }
      case End::Abort:
        // Only the first program gives up. The second one's read stays pending and is used again
        // below.
        EXPECT_EQ(first->abort(), 1u);
        break;
      case End::Disconnect:
        ASSERT_EQ(provider->disconnect(), 0);
        break;
    }
    {
      const auto bytes = first_read.get();
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().code, c.code);
    }
    // The second reader waited for the same bytes. It fails with them, unless only the first
    // reader gave up: then it asks again.
    if (c.end != End::Abort) {
      const auto bytes = second_read.get();
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().code, c.code);
    }
    // Present ranges and the full flag could be right while stale bytes remain in the file, so the
    // data on disk is checked as well.
    EXPECT_TRUE(present_ranges(file)->empty());
    EXPECT_FALSE(read_record(file)->full);
    EXPECT_FALSE(holds_data(file)) << "what the failed fetch wrote stays on disk";

    // The next fetch starts from the first byte and, with the right bytes, serves the reader.
    std::optional<std::future<tl::expected<std::vector<std::uint8_t>, IoError>>> again;
    // Stays 0 after an abort, because the second reader's pending read was for byte 0; the fresh
    // read in the other cases starts at 4096.
    std::uint64_t at_offset = 0;
    if (c.end == End::Abort) {
      again.emplace(std::move(second_read));
    } else {
      // The old provider must go before the new one connects. A plain assignment would connect
      // first, while the root is still taken, and be refused.
      provider.reset();
      provider = silent_provider();
      at_offset = 4096;
      again.emplace(read_async(*second, at_offset, 10));
    }
    const SeenCall retry = fetches_.wait(++seen);
    // Even the read at 4096 makes the fetch start at 0, since nothing of the failed attempt counts
    // as present.
    EXPECT_EQ(retry.fetch.required_file_offset, 0);
    // Sends the file in its chunks: 4 MiB and 2 MiB in the first case, three times 4096 and then
    // 100 bytes in the others.
    for (std::size_t at = 0; at < c.size; at += c.chunk) {
      const auto length = std::min(c.chunk, c.size - at);
      ASSERT_EQ(sim::Provider::transfer(retry.keys, static_cast<std::int64_t>(at),
                                        std::span(content).subspan(at, length)),
                0);
    }
    const auto bytes = again->get();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(*bytes, std::vector<std::uint8_t>(content.begin() + at_offset,
                                                content.begin() + at_offset + 10));
    EXPECT_TRUE(read_record(file)->full);
    EXPECT_EQ(test::read_file(file), std::string(content.begin(), content.end()));
  }
}

// The transfers of a fetch reach the file it was raised for, even when that file is moved
// away meanwhile and another placeholder takes its old name.
TEST_F(CloudFilter, TransfersFollowTheFileTheirRequestStandsFor) {
  const auto content = pattern(2 * 4096 + 10);
  const auto size = static_cast<std::int64_t>(content.size());
  const auto file = make_placeholder("moving.bin", size);
  auto provider = silent_provider();
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto pending = read_async(*program, 0, 10);
  const SeenCall fetch = fetches_.wait();

  // A program moves the file away and the service's next placeholder takes the name.
  std::filesystem::rename(file, path("moved.bin"));
  // It has the same size as the first file, so the transfers would fit it too. A transfer that
  // looked the file up by name would land here without any error.
  const auto newcomer = make_placeholder("moving.bin", size, "yavorn1|org||other");
  transfer_all(fetch.keys, content, 0, size);

  const auto bytes = pending.get();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(content.begin(), content.begin() + 10));
  // The content follows the file to its new name, and the checks after this show that the newcomer
  // got none of it.
  EXPECT_TRUE(read_record(path("moved.bin"))->full);
  EXPECT_EQ(test::read_file(path("moved.bin")), std::string(content.begin(), content.end()));
  EXPECT_FALSE(read_record(newcomer)->full);
  EXPECT_TRUE(present_ranges(newcomer)->empty());
  EXPECT_FALSE(holds_data(newcomer));
  EXPECT_EQ(open_requests(root_), 0u);
}

// A placeholder updated with a new content while its fetch runs never exposes the old bytes
// that fetch brings: the fetch fails and the file stays without data.
TEST_F(CloudFilter, AFetchOvertakenByANewContentExposesNothing) {
  // 8202 bytes, which the test sends as 4096 and then 4106, with the update in between.
  const auto old_content = pattern(2 * 4096 + 10, 1);
  const auto size = static_cast<std::int64_t>(old_content.size());
  const auto file = make_placeholder("updated.bin", size);
  auto provider = silent_provider();
  auto program = sim::Program::open(file, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(program.has_value());
  auto pending = read_async(*program, 0, 10);
  const SeenCall fetch = fetches_.wait();
  ASSERT_EQ(sim::Provider::transfer(fetch.keys, 0, std::span(old_content).first(4096)), 0);

  auto handle = fs::open_with_oplock(file, fs::CF_OPEN_FILE_FLAG_NONE);
  ASSERT_TRUE(handle.has_value());
  const auto identity = bytes_of("yavorn1|org||doc-v2");
  // The new identity stands for a new content, and the dehydrate flag drops what is on disk,
  // including the block just sent.
  ASSERT_EQ(cf_update_placeholder(*handle, nullptr, identity, CF_UPDATE_FLAG_DEHYDRATE), 0);
  // The transfer itself is still accepted. That the content is no longer the one fetched shows in
  // the reader's result.
  ASSERT_EQ(sim::Provider::transfer(fetch.keys, 4096, std::span(old_content).subspan(4096)), 0);

  const auto bytes = pending.get();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().code, 0xD000CF12u);
  // The old bytes cover the whole file, so only the update keeps them from making it full.
  EXPECT_FALSE(read_record(file)->full);
  EXPECT_TRUE(present_ranges(file)->empty());
  EXPECT_FALSE(holds_data(file));
  EXPECT_EQ(open_requests(root_), 0u);
}

// What a delete or rename callback showed.
struct Notified {
  CfOperationInfo keys;
  std::string path;
  std::uint32_t flags = 0;
  // The new path of a rename; empty for a delete.
  std::string target;
  std::optional<CfProcessInfo> process;
};

TEST_F(CloudFilter, ShellDeletesAndRenamesWaitForTheProvidersAnswer) {
  std::filesystem::create_directories(dir_.path() / "outside");
  const std::int32_t refuse = STATUS_CLOUD_FILE_ACCESS_DENIED;
  struct Case {
    const char* name;
    bool rename;
    bool folder;
    // Says where a rename leads. For a delete the path is still worked out, but only to check that
    // nothing turned up there.
    bool into_the_root;
    std::int32_t answer;
    std::uint32_t flags;
  };
  // For a folder the directory flag is added. For a move out of the root the target flag is
  // missing and the source flag alone remains.
  const Case cases[] = {
      {"delete a file", false, false, true, 0, 0},
      {"delete a folder", false, true, true, 0, CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY},
      {"refused delete", false, false, true, refuse, 0},
      {"rename within the root", true, false, true, 0,
       CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE},
      {"move out of the root", true, false, false, 0, CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE},
      {"refused folder rename", true, true, true, refuse,
       CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE |
           CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY},
  };
  // Set by the test thread before each operation and read by the callback on another thread, hence
  // atomic. Like the mailbox, it is declared before the provider, so it outlives it.
  std::atomic<std::int32_t> answer{0};
  Mailbox<Notified> notified;
  sim::Provider::Handlers h;
  h.notify_delete = [&](const CfCallbackInfo& info, const CfCallbackParameters::Delete& p) {
    Notified n{sim::Provider::keys_of(info), info.normalized_path, p.flags, {}, {}};
    if (info.process_info != nullptr) n.process = *info.process_info;
    // Recorded before the answer goes out, so the entry is there when the shell's call returns.
    notified.put(n);
    EXPECT_EQ(sim::Provider::acknowledge(n.keys, CF_OPERATION_TYPE_ACK_DELETE, answer.load()), 0);
  };
  h.notify_rename = [&](const CfCallbackInfo& info, const CfCallbackParameters::Rename& p) {
    Notified n{sim::Provider::keys_of(info), info.normalized_path, p.flags, p.target_path, {}};
    if (info.process_info != nullptr) n.process = *info.process_info;
    notified.put(n);
    EXPECT_EQ(sim::Provider::acknowledge(n.keys, CF_OPERATION_TYPE_ACK_RENAME, answer.load()), 0);
  };
  auto provider = sim::Provider::connect(root_, std::move(h));
  ASSERT_TRUE(provider.has_value());
  const sim::Shell shell;
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    // The running count makes the names differ, so a refused item that stays behind does not get
    // in the way of later cases.
    const std::string name = "item" + std::to_string(count);
    const auto item = c.folder ? make_placeholder_folder(name) : make_placeholder(name, 10);
    const std::string target =
        c.into_the_root ? path(name + ".moved") : (dir_.path() / "outside" / name).string();
    // Blocks until the provider has answered. The handler answers from its own callback, so the
    // call can be made on this thread.
    const auto done = c.rename ? shell.rename(item, target) : shell.remove(item);
    const Notified n = notified.wait(++count);
    EXPECT_EQ(n.path, item);
    EXPECT_EQ(n.flags, c.flags);
    ASSERT_TRUE(n.process.has_value());
    EXPECT_EQ(n.process->process_id, 4u);
    EXPECT_EQ(n.process->image_path, "/usr/bin/sim-shell");
    if (c.rename) {
      EXPECT_EQ(n.target, target);
    }
    if (c.answer != 0) {
      ASSERT_FALSE(done.has_value());
      // The shell's error is the provider's refusal in its HRESULT form, and the item must still
      // be where it was.
      EXPECT_EQ(done.error(), hresult_from_nt(c.answer));
      EXPECT_TRUE(std::filesystem::exists(item));
    } else {
      EXPECT_TRUE(done.has_value());
      EXPECT_FALSE(std::filesystem::exists(item));
      // True only for a rename that went through; after a delete nothing may exist at the target.
      EXPECT_EQ(std::filesystem::exists(target), c.rename);
    }
  }
  EXPECT_EQ(open_requests(root_), 0u);
}

TEST_F(CloudFilter, ShellDeleteBlocksUntilTheAcknowledgement) {
  const auto file = make_placeholder("held.bin", 10);
  Mailbox<CfOperationInfo> notified;
  sim::Provider::Handlers h;
  // The provider answers later, from another thread.
  h.notify_delete = [&](const CfCallbackInfo& info, const CfCallbackParameters::Delete&) {
    // Hands out the keys and returns without an answer, so the return of the callback must not be
    // taken as consent.
    notified.put(sim::Provider::keys_of(info));
  };
  auto provider = sim::Provider::connect(root_, std::move(h));
  ASSERT_TRUE(provider.has_value());
  const sim::Shell shell;
  auto removing = std::async(std::launch::async, [&] { return shell.remove(file); });
  const CfOperationInfo keys = notified.wait();
  // Looked at after the provider was asked, so a delete still pending here is waiting for the
  // answer and not merely late to start.
  EXPECT_EQ(removing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(open_requests(root_), 1u);
  // An answer of the wrong kind is refused and changes nothing.
  EXPECT_EQ(sim::Provider::acknowledge(keys, CF_OPERATION_TYPE_ACK_RENAME, 0), E_INVALIDARG);
  EXPECT_EQ(removing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(sim::Provider::acknowledge(keys, CF_OPERATION_TYPE_ACK_DELETE, 0), 0);
  // The right kind of answer releases the shell, and the file is gone by the time its call
  // returns.
  EXPECT_TRUE(removing.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  // Answered once: a second answer finds no request.
  EXPECT_EQ(sim::Provider::acknowledge(keys, CF_OPERATION_TYPE_ACK_DELETE, 0),
            static_cast<std::int32_t>(0xD000CF0Bu));
}

TEST_F(CloudFilter, OnlyTheShellsChangesToPlaceholdersRaiseCallbacks) {
  Mailbox<std::string> notified;
  sim::Provider::Handlers h;
  // Both handlers refuse whatever they are asked. An operation that wrongly went through the
  // provider would fail and also leave an entry in the mailbox.
  h.notify_delete = [&](const CfCallbackInfo& info, const CfCallbackParameters::Delete&) {
    notified.put(info.normalized_path);
    sim::Provider::acknowledge(sim::Provider::keys_of(info), CF_OPERATION_TYPE_ACK_DELETE,
                               STATUS_CLOUD_FILE_ACCESS_DENIED);
  };
  h.notify_rename = [&](const CfCallbackInfo& info, const CfCallbackParameters::Rename&) {
    notified.put(info.normalized_path);
    sim::Provider::acknowledge(sim::Provider::keys_of(info), CF_OPERATION_TYPE_ACK_RENAME,
                               STATUS_CLOUD_FILE_ACCESS_DENIED);
  };
  auto provider = sim::Provider::connect(root_, std::move(h));
  ASSERT_TRUE(provider.has_value());
  const sim::Shell shell;

  // The agent's own deletes and renames go through without asking the provider.
  const auto own = make_placeholder("own.bin", 10);
  ASSERT_TRUE(fs::move(own, path("own-renamed.bin"), false).has_value());
  ASSERT_TRUE(fs::delete_file(path("own-renamed.bin")).has_value());

  // An ordinary file is no placeholder: nobody is asked.
  ASSERT_TRUE(shell.create_file(path("plain.txt"), bytes_of("plain")).has_value());
  ASSERT_TRUE(shell.rename(path("plain.txt"), path("plain2.txt")).has_value());
  ASSERT_TRUE(shell.remove(path("plain2.txt")).has_value());

  // A read-only placeholder is refused before anyone is asked.
  const auto locked = make_placeholder("locked.bin", 10);
  const auto attributes = fs::get_attributes(locked);
  ASSERT_TRUE(attributes.has_value());
  // Adds the flag to the attributes read before, so that the others are kept.
  ASSERT_TRUE(fs::set_attributes(locked, *attributes | fs::FILE_ATTRIBUTE_READONLY).has_value());
  // This code differs from the one a provider's refusal gives, so the two kinds of refusal cannot
  // be mistaken for each other.
  EXPECT_EQ(shell.remove(locked).error(), E_ACCESSDENIED);
  EXPECT_EQ(shell.rename(locked, path("locked2.bin")).error(), E_ACCESSDENIED);
  // Covers everything so far: the agent's own changes, the ordinary file and the read-only
  // placeholder.
  EXPECT_EQ(notified.size(), 0u);

  // The shell's delete of a placeholder is what asks.
  const auto asked = make_placeholder("asked.bin", 10);
  EXPECT_EQ(shell.remove(asked).error(), hresult_from_nt(STATUS_CLOUD_FILE_ACCESS_DENIED));
  EXPECT_EQ(notified.wait(), asked);
  EXPECT_EQ(notified.size(), 1u);
}

// The shell deletes a link as a link and never goes down through a link or a mount point.
TEST_F(CloudFilter, AShellTreeDeleteStopsAtLinksAndMountPoints) {
  const std::string outside = (dir_.path() / "outside").string();
  test::write_file(outside + "/kept.txt", "kept");
  test::write_file(path("tree/a.txt"), "a");
  // One link to a folder and one to a file, both leading outside the tree, so following either
  // would hit kept.txt.
  std::filesystem::create_directory_symlink(outside, path("tree/folder-link"));
  std::filesystem::create_symlink(outside + "/kept.txt", path("tree/file-link"));
  const sim::Shell shell;
  ASSERT_TRUE(shell.remove_tree(path("tree")).has_value());
  // symlink_status does not follow links, so a link left behind under this name would count as
  // existing even if its target were gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path("tree"))));
  EXPECT_EQ(test::read_file(outside + "/kept.txt"), "kept");

  std::filesystem::create_directories(path("mounted"));
  test::BindMount mount(outside, path("mounted"));
  // Mounting may need rights the test does not have. The link checks above have run by then, and
  // only the mount part is skipped.
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  // A mount point is reported as in use, and the files seen through it must survive the refused
  // delete.
  EXPECT_EQ(shell.remove_tree(path("mounted")).error(),
            hresult_from_win32(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(test::read_file(outside + "/kept.txt"), "kept");
}

TEST_F(CloudFilter, CallbacksOfDifferentRequestsRunSideBySide) {
  // Each fetch waits for the other: both get past only when they run at the same time.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int together = 0;
  sim::Provider::Handlers h;
  h.fetch_data = [&](const CfCallbackInfo& info, const CfCallbackParameters::FetchData& p) {
    {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // If callbacks ran one after the other, the first would give up after 20 seconds and the
      // second would find both arrived at once, making together 1. Only a parallel run gives 2,
      // and the limit keeps a failure from hanging.
      if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; })) ++together;
    }
    // Sent after the lock is released and whether or not the other callback came, so both reads
    // end in either case.
    transfer_all(sim::Provider::keys_of(info), pattern(4096), p.required_file_offset,
                 p.required_length);
  };
  auto provider = sim::Provider::connect(root_, std::move(h));
  ASSERT_TRUE(provider.has_value());
  const auto a = make_placeholder("a.bin", 4096);
  const auto b = make_placeholder("b.bin", 4096);
  auto pa = sim::Program::open(a, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  auto pb = sim::Program::open(b, fs::GENERIC_READ, fs::FILE_SHARE_READ);
  ASSERT_TRUE(pa && pb);
  auto ra = read_async(*pa, 0, 10);
  auto rb = read_async(*pb, 0, 10);
  EXPECT_TRUE(ra.get().has_value());
  EXPECT_TRUE(rb.get().has_value());
  // The handlers change the counter under this mutex, so it is read under it too.
  std::lock_guard guard(mu);
  EXPECT_EQ(together, 2);
}

// A read handed over with its descriptor waits on its own thread: its fetch is called back
// there, with nothing to wake. Any other requester's fetch runs on a dispatcher.
TEST_F(CloudFilter, AFetchOfAHandedOverReadIsCalledBackOnTheReadersThread) {
  const auto content = pattern(4096 + 300);
  auto provider = serving_provider(content);
  ASSERT_TRUE(provider);
  std::size_t fetches = 0;
  for (const bool handed_over : {true, false}) {
    SCOPED_TRACE(handed_over);
    const auto file = make_placeholder(handed_over ? "handed.bin" : "other.bin",
                                       static_cast<std::int64_t>(content.size()));
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Starts at a value other than the expected 0, so the check depends on what raise_fetch
    // returns.
    std::int32_t status = -1;
    {
      // Empty for the plain case. The inner block ends the hand-over before the descriptor is
      // closed, so it never refers to a closed one.
      std::optional<TransferDescriptorScope> through;
      if (handed_over) through.emplace(fd);
      // The largest possible length stands for everything from offset 0 on; the file must be full
      // afterwards.
      status = raise_fetch(file, 0, std::numeric_limits<std::uint64_t>::max(), 0);
    }
    ::close(fd);
    EXPECT_EQ(status, 0);
    const SeenCall fetch = fetches_.wait(++fetches);
    // Compares two truths: the callback ran on this thread exactly when the descriptor was handed
    // over.
    EXPECT_EQ(fetch.thread == std::this_thread::get_id(), handed_over);
    EXPECT_TRUE(read_record(file)->full);
    EXPECT_EQ(test::read_file(file), std::string(content.begin(), content.end()));
  }
  EXPECT_EQ(open_requests(root_), 0u);
}

TEST_F(CloudFilter, InjectedFaultsFailTheCalls) {
  // The fault is used up by the next call of that name: the connection right after it is refused,
  // and the one after that succeeds.
  sim::inject_fault("CfConnectSyncRoot", E_ACCESSDENIED);
  auto refused = sim::Provider::connect(root_, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), E_ACCESSDENIED);
  auto provider = silent_provider();
  sim::inject_fault("CfExecute", E_FAIL);
  sim::inject_fault("CfReportProviderProgress", E_OUTOFMEMORY);
  // The keys are empty and name no request. The injected code comes back all the same, and not the
  // one for an unknown request.
  EXPECT_EQ(sim::Provider::acknowledge({}, CF_OPERATION_TYPE_ACK_DELETE, 0), E_FAIL);
  EXPECT_EQ(cf_report_provider_progress(provider->key(), 1, 1, 1), E_OUTOFMEMORY);
}

}
}  // namespace yavorn::host
