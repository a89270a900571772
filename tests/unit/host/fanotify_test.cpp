#include "host/reads/fanotify.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "host/cloud/placeholders.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/fs.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/reads/reads_wire.h"
#include "log/log.h"
#include "root_fixture.h"
#include "support/canary.h"
#include "support/reads_service.h"
#include "support/sim.h"
#include "support/swapper.h"

namespace yavorn::host {
namespace {

using test_support::Mailbox;
using test_support::pattern;

constexpr uid_t kNobody = 65534;
constexpr const char* kCat = "/bin/cat";

using test::finish;
using test::Reader;
using test::start_cat;
using test::start_program;
using ReadResult = test::Read;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The mode a new file of this process gets.
mode_t umasked(mode_t mode) {
  return mode & ~record::current_umask();
}

// Waits for a condition another thread or process brings about.
bool eventually(const std::function<bool()>& holds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the process `pid` holds a descriptor of the file whose status is `file`.
bool holds_open(pid_t pid, const struct stat& file) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino)
      return true;
  }
  return false;
}

// What a FETCH_DATA showed the provider.
struct Fetch {
  CfOperationInfo keys;
  std::string path;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::uint32_t pid = 0;
  std::string image;
};

// Makes the temp folders of the fixture under the build directory: tmpfs (where /tmp may
// be) takes no pre-content marks.
class TempInBuildDir {
 protected:
  TempInBuildDir() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", YAVORN_TEST_BUILD_DIR, 1);
  }
  void restore_tmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The agent's listener (this process) beside a reads service of its own, on its own socket.
class Fanotify : public TempInBuildDir, public test_support::RootFixture {
 protected:
  static constexpr std::size_t kWaiters = 2;

  Fanotify() { restore_tmpdir(); }

  void SetUp() override {
    RootFixture::SetUp();
    if (auto why = test::pre_content_unavailable(dir_.path())) GTEST_SKIP() << *why;
    // Readers of another user reach the root.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    std::filesystem::create_directory(dir_.path() / "run");
    service_ = std::make_unique<test::ReadsService>(test::ReadsService::Config{
        dir_.path() / "run" / "reads.sock", dir_.path() / "service-state", {}});
    ASSERT_TRUE(service_->start()) << service_->errors();
    if (const char* before = ::getenv(reads_wire::kSocketVariable)) socket_before_ = before;
    ::setenv(reads_wire::kSocketVariable, (dir_.path() / "run" / "reads.sock").c_str(), 1);
    ASSERT_EQ(start_listener(), std::nullopt);
  }

  void TearDown() override {
    fanotify::stop();
    service_.reset();
    // The program's own socket, never the machine's, for the tests after this one.
    if (socket_before_) {
      ::setenv(reads_wire::kSocketVariable, socket_before_->c_str(), 1);
    } else {
      ::unsetenv(reads_wire::kSocketVariable);
    }
    provider_.reset();
    RootFixture::TearDown();
  }

  std::optional<std::string> start_listener() {
    return fanotify::start(fanotify::Options{kWaiters, dir_.path().string()});
  }

  // A provider that records every fetch; `answer` (when set) answers it on the dispatcher.
  void connect(std::function<void(const Fetch&)> answer) {
    sim::Provider::Handlers h;
    h.fetch_data = [this, answer = std::move(answer)](const CfCallbackInfo& info,
                                                      const CfCallbackParameters::FetchData& p) {
      Fetch f;
      f.keys = sim::Provider::keys_of(info);
      f.path = info.normalized_path;
      f.offset = p.required_file_offset;
      f.length = p.required_length;
      if (info.process_info != nullptr) {
        f.pid = info.process_info->process_id;
        f.image = info.process_info->image_path;
      }
      fetches_.put(f);
      if (answer) answer(f);
    };
    auto provider = sim::Provider::connect(root_, std::move(h));
    ASSERT_TRUE(provider.has_value());
    provider_ = std::move(*provider);
  }

  // Answers a fetch with the bytes kept for its file.
  void transfer(const Fetch& f) {
    const std::vector<std::uint8_t> bytes = bytes_of(f.path);
    for (std::int64_t at = f.offset; at < f.offset + f.length; at += 4096) {
      const auto n = std::min<std::int64_t>(4096, f.offset + f.length - at);
      ASSERT_EQ(sim::Provider::transfer(f.keys, at, std::span(bytes).subspan(at, n)), 0);
    }
  }

  // An online-only file whose bytes the provider serves.
  std::string online_only(const std::string& name, std::size_t size, std::uint8_t seed = 7) {
    const std::string p = make_placeholder(name, static_cast<std::int64_t>(size));
    std::lock_guard lock(content_mutex_);
    content_[p] = pattern(size, seed);
    return p;
  }

  // The bytes kept for a file, for the dispatcher threads: the test's thread adds files while
  // a fetch is answered.
  std::vector<std::uint8_t> bytes_of(const std::string& path) const {
    std::lock_guard lock(content_mutex_);
    return content_.at(path);
  }

  // Written by the test's thread only; read by it and, under the lock, by the dispatchers.
  mutable std::mutex content_mutex_;
  std::map<std::string, std::vector<std::uint8_t>> content_;
  Mailbox<Fetch> fetches_;
  std::unique_ptr<sim::Provider> provider_;
  std::unique_ptr<test::ReadsService> service_;
  std::optional<std::string> socket_before_;
};

// Root and another user alike read the provider's bytes, as themselves.
TEST_F(Fanotify, AnotherProgramReadsTheProvidersBytes) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string cat = std::filesystem::canonical(kCat).string();
  for (const uid_t uid : {uid_t{0}, kNobody}) {
    SCOPED_TRACE(uid);
    const std::string p = online_only("doc-" + std::to_string(uid) + ".bin", 10000);
    // Readable once marked, while none of its bytes are here.
    EXPECT_EQ(mode_of(p), umasked(0666));
    const std::size_t before = fetches_.size();

    Reader reader = start_cat(p, uid);
    const pid_t pid = reader.pid;
    const ReadResult r = finish(reader);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, text_of(content_[p]));
    ASSERT_EQ(fetches_.size(), before + 1);
    const Fetch f = fetches_.wait(before + 1);
    EXPECT_EQ(f.path, p);
    // The service never tells another process's pid.
    EXPECT_NE(f.pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(f.pid, 0u);
    EXPECT_NE(f.image, cat);
    const auto state = read_record(p);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->full);
    EXPECT_EQ(mode_of(p), umasked(0666));
    // Full now: its mark is gone and a second read goes by the listener.
    const fanotify::Stats seen = fanotify::stats();
    EXPECT_EQ(finish(start_cat(p, uid)).out, text_of(content_[p]));
    EXPECT_EQ(fanotify::stats().allowed_at_once, seen.allowed_at_once);
    EXPECT_EQ(fetches_.size(), before + 1);
  }
}

// The threads that take the service's events and fetch for a waiting reader run with the
// short time slice.
TEST_F(Fanotify, TheListenersThreadsRunWithTheShortSlice) {
  const auto own = test::scheduler_slice("/proc/thread-self/sched");
  if (!own) GTEST_SKIP() << "the kernel does not tell a thread's slice";
  if (*own == reads_wire::kShortSliceNs) GTEST_SKIP() << "the default slice is the short one";
  connect([this](const Fetch& f) { transfer(f); });
  const std::string p = online_only("sliced.bin", 5000);
  const ReadResult r = finish(start_cat(p, 0));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The listener's threads, by their name; only named once they asked for their slice.
  std::map<std::string, std::optional<std::uint64_t>> slices;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "yavorn-reads-ag") {
      slices[task.path().filename().string()] = test::scheduler_slice(task.path() / "sched");
    }
  }
  // At least the one that read the event and fetched; the one that took the socket over may
  // not have started yet.
  EXPECT_GE(slices.size(), 1u);
  for (const auto& [tid, slice] : slices) EXPECT_EQ(slice, reads_wire::kShortSliceNs) << tid;
}

// The kernel names an unlinked file by its last path and " (deleted)". A document whose own
// name ends so is still linked, and a read of it gets the provider's bytes like any other.
TEST_F(Fanotify, AFileNamedAsTheKernelNamesAnUnlinkedOneIsReadAsAnyOther) {
  connect([this](const Fetch& f) { transfer(f); });
  for (const char* name : {"notes (deleted)", "folder (deleted)/plan.bin"}) {
    SCOPED_TRACE(name);
    if (std::string_view(name).starts_with("folder")) {
      std::filesystem::create_directories(root_ + "/folder (deleted)");
    }
    const std::string p = online_only(name, 10000);
    const ReadResult r = finish(start_cat(p, 0));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 10000u);
    EXPECT_TRUE(r.out == text_of(content_[p]));
  }
  // A file unlinked while a reader holds it is named by the other file's name: that name is
  // not its path, and the other file's bytes never go into it.
  const std::string twin = online_only("twin", 10000, 1);
  const std::string other = online_only("twin (deleted)", 10000, 2);
  const ReadResult r = finish(start_program(
      {"/bin/sh", "-c", "exec 3<\"$0\" && rm -f \"$0\" && exec /bin/cat <&3", twin}, 0));
  EXPECT_FALSE(r.out == text_of(content_[other]));
  EXPECT_TRUE(r.out.empty() || r.out == text_of(content_[twin])) << r.err;
}

// A provider that fails, or none at all: the reader gets EIO, never zeros, and the file
// stays online-only.
TEST_F(Fanotify, AFailedFetchDeniesTheReadWithEio) {
  struct Case {
    const char* name;
    bool provider;
  };
  for (const Case c : {Case{"failing", true}, Case{"absent", false}}) {
    SCOPED_TRACE(c.name);
    if (c.provider) {
      connect([](const Fetch& f) {
        sim::Provider::fail(f.keys, f.offset, f.length, STATUS_CLOUD_FILE_UNSUCCESSFUL);
      });
    } else {
      provider_.reset();
    }
    const std::string p = online_only(std::string(c.name) + ".bin", 5000);

    const ReadResult r = finish(start_cat(p, kNobody));

    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes read";
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    const auto state = read_record(p);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->full);
    EXPECT_EQ(state->on_disk_size, 0u);
    // A second reader is denied the same way.
    EXPECT_NE(finish(start_cat(p, 0)).err.find("Input/output error"), std::string::npos);
  }
}

// A provider that never answers: the request's deadline ends the wait with EIO.
TEST_F(Fanotify, ADeadlineDeniesTheReadWithEio) {
  connect(nullptr);
  const std::string p = online_only("silent.bin", 5000);
  Reader reader = start_cat(p, kNobody);
  fetches_.wait(1);
  const auto later =
      std::chrono::steady_clock::now() + CF_REQUEST_TIMEOUT + std::chrono::seconds(1);
  set_deadline_clock([later] { return later; });
  expire_deadlines();

  const ReadResult r = finish(reader);

  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes read";
  EXPECT_FALSE(read_record(p)->full);
}

// More readers than waiter threads: the waiters fetch two files at a time, the rest wait
// in the listener, readers of one file share its fetch, and every reader gets its bytes.
TEST_F(Fanotify, MoreReadersThanWaitersAllGetTheirs) {
  connect(nullptr);
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(online_only("many-" + std::to_string(i) + ".bin", 9000 + i * 4096,
                                static_cast<std::uint8_t>(i)));
  }
  std::vector<std::pair<std::string, Reader>> readers;
  for (const std::string& p : files) readers.emplace_back(p, start_cat(p, kNobody));
  readers.emplace_back(files[0], start_cat(files[0], 0));
  readers.emplace_back(files[0], start_cat(files[0], kNobody));

  ASSERT_TRUE(eventually([] {
    const fanotify::Stats s = fanotify::stats();
    return s.pending_events == 7 && s.queued_files == 3 && s.running_waiters == kWaiters;
  }));
  fetches_.wait(kWaiters);
  EXPECT_EQ(fetches_.size(), kWaiters);

  // Answer each fetch as it comes; never more than the waiters are open at once.
  for (std::size_t n = 1; n <= files.size(); ++n) {
    const Fetch f = fetches_.wait(n);
    EXPECT_LE(fetches_.size(), n + kWaiters - 1);
    transfer(f);
  }
  for (auto& [path, reader] : readers) {
    const ReadResult r = finish(reader);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, text_of(content_[path])) << path;
  }
  EXPECT_EQ(fetches_.size(), files.size());
}

// A read of bytes already on disk is allowed at once; one past them fetches the rest.
TEST_F(Fanotify, OnlyMissingBytesRaiseAFetch) {
  connect([this](const Fetch& f) { transfer(f); });
  struct Case {
    int block;
    std::size_t fetches;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{3, 1}}) {
    SCOPED_TRACE(c.block);
    const std::string p = online_only("part-" + std::to_string(c.block) + ".bin", 20000);
    ASSERT_EQ(write_transfer(p, 0, std::span(content_[p]).first(8192)), S_OK);
    const std::size_t before = fetches_.size();

    const ReadResult r = finish(start_program({"/bin/dd", "if=" + p, "bs=4096", "count=1",
                                               "skip=" + std::to_string(c.block), "status=none"},
                                              kNobody));

    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto at = static_cast<std::size_t>(c.block) * 4096;
    EXPECT_EQ(r.out, text_of(content_[p]).substr(at, 4096));
    EXPECT_EQ(fetches_.size() - before, c.fetches);
    EXPECT_EQ(read_record(p)->full, c.fetches > 0);
  }
}

// A program that empties an online-only file and writes it anew (a shell's "> file") leaves
// a complete file of its own bytes, not one whose new bytes count as missing.
TEST_F(Fanotify, AnEmptiedFileHoldsWhatTheProgramWrote) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string p = online_only("rewritten.txt", 10000);

  const ReadResult r =
      finish(start_program({"/bin/sh", "-c", "printf 'written here' > \"$0\"", p}, 0));

  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto state = read_record(p);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->kind, RecordKind::Placeholder);
  EXPECT_TRUE(state->full) << "every byte is on disk";
  EXPECT_FALSE(state->in_sync);
  EXPECT_EQ(state->logical_size, 12u);
  EXPECT_EQ(mode_of(p), umasked(0666));
  EXPECT_EQ(finish(start_cat(p, kNobody)).out, "written here");
}

// A waiter busy with one file does not hold up the next file while waiters are free.
TEST_F(Fanotify, ASecondFileIsFetchedWhileTheFirstWaits) {
  connect(nullptr);
  const std::string first = online_only("first.bin", 4096, 1);
  const std::string second = online_only("second.bin", 4096, 2);
  Reader a = start_cat(first, kNobody);
  const Fetch fa = fetches_.wait(1);
  Reader b = start_cat(second, kNobody);
  const Fetch fb = fetches_.wait(2);
  ASSERT_EQ(fetches_.size(), 2u);
  EXPECT_EQ(fb.path, second);

  transfer(fb);
  EXPECT_EQ(finish(b).out, text_of(content_[second]));
  transfer(fa);
  EXPECT_EQ(finish(a).out, text_of(content_[first]));
}

// The thread that reads an access's event fetches its file itself and, as another thread of
// the pool waits on the service's socket already, wakes or starts none for it: a program's
// first read waits for no hand-over between threads. The pool starts with two threads, and
// idle ones end down to two, never one, so the first read after a quiet while finds its
// second thread there too. (The next access during a fetch is still read: the test above.)
TEST_F(Fanotify, AFetchWakesOrStartsNoOtherThread) {
  // Idle threads end at their first quiet wake-up.
  fanotify::stop();
  ASSERT_EQ(fanotify::start(
                fanotify::Options{kWaiters, dir_.path().string(), std::chrono::milliseconds(1)}),
            std::nullopt);
  // Shared with the provider's handler, which can still be unlocking when the last reader is
  // done and this body returns: the listener's stop in TearDown is what waits for it.
  struct Held {
    std::mutex mutex;
    std::set<std::string> paths;
  };
  const auto held = std::make_shared<Held>();
  connect([this, held](const Fetch& f) {
    std::lock_guard lock(held->mutex);
    if (!held->paths.contains(f.path)) transfer(f);
  });
  EXPECT_EQ(fanotify::stats().threads, 2u);
  const auto lone_read = [&](const std::string& name, std::uint8_t seed) {
    SCOPED_TRACE(name);
    const std::string p = online_only(name, 4096, seed);
    const fanotify::Stats before = fanotify::stats();
    EXPECT_EQ(finish(start_cat(p, kNobody)).out, text_of(content_[p]));
    const fanotify::Stats after = fanotify::stats();
    EXPECT_EQ(after.fetches_raised, before.fetches_raised + 1);
    EXPECT_EQ(after.threads_woken_for_a_fetch, before.threads_woken_for_a_fetch);
  };
  for (std::uint8_t seed = 1; seed < 4; ++seed) lone_read("lone-" + std::to_string(seed), seed);

  // Two fetches held at once take more threads; once idle, the pool is back to two.
  const std::string a = root_ + "/held-a.bin";
  const std::string b = root_ + "/held-b.bin";
  {
    std::lock_guard lock(held->mutex);
    held->paths = {a, b};
  }
  ASSERT_EQ(online_only("held-a.bin", 4096, 5), a);
  ASSERT_EQ(online_only("held-b.bin", 4096, 6), b);
  const std::size_t fetched = fetches_.size();
  Reader ra = start_cat(a, kNobody);
  const Fetch fa = fetches_.wait(fetched + 1);
  Reader rb = start_cat(b, kNobody);
  const Fetch fb = fetches_.wait(fetched + 2);
  EXPECT_GT(fanotify::stats().threads, 2u);
  transfer(fa);
  transfer(fb);
  EXPECT_EQ(finish(ra).out, text_of(content_[a]));
  EXPECT_EQ(finish(rb).out, text_of(content_[b]));
  ASSERT_TRUE(eventually([] { return fanotify::stats().threads == 2; }));
  lone_read("after-a-quiet-while", 7);
}

// The agent's own reads are answered at once and raise nothing.
TEST_F(Fanotify, OwnReadsAreNotHeld) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string p = online_only("own.bin", 8192);
  const std::uint64_t events = fanotify::stats().events;

  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(8192, 'x');
  EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 0), 8192);
  ::close(fd);

  EXPECT_EQ(buffer, std::vector<char>(8192, '\0'));
  // The service let it through without handing it here.
  EXPECT_EQ(fanotify::stats().events, events);
  EXPECT_EQ(fetches_.size(), 0u);
  EXPECT_FALSE(read_record(p)->full);
}

// A dehydrated file is marked again: another program's read fetches it anew.
TEST_F(Fanotify, ADehydratedFileIsFetchedAgain) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string p = online_only("again.bin", 12000);
  ASSERT_EQ(finish(start_cat(p, kNobody)).out, text_of(content_[p]));
  // The reader goes on once its accesses are answered; the listener and the service close
  // their descriptors of those accesses just after. Until then the file is open elsewhere, and
  // the dehydration's lease refuses it as in use.
  struct stat file {};
  ASSERT_EQ(::stat(p.c_str(), &file), 0);
  ASSERT_TRUE(eventually(
      [&] { return !holds_open(::getpid(), file) && !holds_open(service_->pid(), file); }));
  {
    auto handle = fs::open_with_oplock(p, fs::CF_OPEN_FILE_FLAG_NONE);
    ASSERT_TRUE(handle.has_value());
    ASSERT_EQ(cf_dehydrate_placeholder(*handle, 0, -1, 0), S_OK);
  }
  ASSERT_FALSE(read_record(p)->full);
  EXPECT_EQ(mode_of(p), umasked(0666));

  const ReadResult r = finish(start_cat(p, kNobody));

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text_of(content_[p]));
  EXPECT_EQ(fetches_.size(), 2u);
}

// After a stop the service keeps the marks: root and another user get EIO, never zeros; the
// modes stay as they are, and a full file reads as usual.
TEST_F(Fanotify, AfterAStopReadersGetEioNeverZeros) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string waiting = online_only("waiting.bin", 4096);
  const std::string full = online_only("full.bin", 4096);
  ASSERT_EQ(finish(start_cat(full, kNobody)).exit_code, 0);

  fanotify::stop();

  EXPECT_EQ(mode_of(waiting), umasked(0666));
  for (const uid_t uid : {uid_t{0}, kNobody}) {
    SCOPED_TRACE(uid);
    const ReadResult r = finish(start_cat(waiting, uid));
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes read";
  }
  EXPECT_EQ(finish(start_cat(full, kNobody)).out, text_of(content_[full]));
  EXPECT_EQ(fetches_.size(), 1u);
}

// A reader still waiting for its fetch when the listener stops gets EIO, not zeros.
TEST_F(Fanotify, StopDeniesAWaitingReader) {
  connect(nullptr);
  const std::string p = online_only("slow.bin", 4096);
  Reader reader = start_cat(p, kNobody);
  fetches_.wait(1);
  ASSERT_TRUE(eventually([] { return fanotify::stats().pending_events == 1; }));

  fanotify::stop();

  const ReadResult r = finish(reader);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes read";
  EXPECT_FALSE(read_record(p)->full);
}

// Files of an earlier run: settled to mode 0 while the listener is off (also one a run
// that ended without stopping left readable), marked and opened up once it runs.
TEST_F(Fanotify, SettleMakesEarlierFilesAgreeWithTheListener) {
  connect([this](const Fetch& f) { transfer(f); });
  fanotify::stop();
  const std::string made = online_only("made-off.bin", 6000);
  const std::string left = online_only("left-open.bin", 6000);
  ASSERT_EQ(mode_of(made), 0u);
  ASSERT_EQ(::chmod(left.c_str(), 0444), 0);

  EXPECT_EQ(fanotify::settle(root_), 1u);
  EXPECT_EQ(mode_of(left), 0u);

  ASSERT_FALSE(start_listener().has_value());
  EXPECT_EQ(fanotify::settle(root_), 2u);
  for (const std::string& p : {made, left}) {
    EXPECT_EQ(mode_of(p), umasked(0666)) << p;
    const ReadResult r = finish(start_cat(p, kNobody));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, text_of(content_[p])) << p;
  }
  EXPECT_EQ(fanotify::settle(root_), 0u);
}

// A settle walk has the service mark its files in one request and reads the answer file by
// file: the one past the service's mark limit stays closed, the others open up.
TEST_F(Fanotify, ASettleOpensTheFilesTheServiceMarksAndNoOther) {
  connect([this](const Fetch& f) { transfer(f); });
  fanotify::stop();
  service_.reset();
  service_ = std::make_unique<test::ReadsService>(test::ReadsService::Config{
      dir_.path() / "run" / "reads.sock", dir_.path() / "limited-state", {"--max-marks", "2"}});
  ASSERT_TRUE(service_->start()) << service_->errors();
  const std::vector<std::string> files = {online_only("first.bin", 6000),
                                          online_only("second.bin", 6000, 8),
                                          online_only("third.bin", 6000, 9)};

  ASSERT_FALSE(start_listener().has_value());
  EXPECT_EQ(fanotify::settle(root_), 2u);
  std::size_t closed = 0;
  for (const std::string& p : files) {
    if (mode_of(p) == 0u) {
      ++closed;
      continue;
    }
    EXPECT_EQ(mode_of(p), umasked(0666)) << p;
    const ReadResult r = finish(start_cat(p, kNobody));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, text_of(content_[p])) << p;
  }
  EXPECT_EQ(closed, 1u) << "the file past the limit opened up, or a marked one stayed closed";
}

// A file system that refuses the mark (tmpfs here): the file is never named, so no reader,
// root included, can read its holes as zeros; each file left out is told once, with its path
// and the reason.
TEST_F(Fanotify, ARefusedMarkLeavesTheFileUnnamed) {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  if (!std::filesystem::is_directory(shm, ec)) GTEST_SKIP() << "no /dev/shm here";
  const std::filesystem::path base = shm / ("yavorn-fanotify-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "root");
  ::chmod(base.c_str(), 0755);
  ::chmod((base / "root").c_str(), 0755);
  sync_roots::SyncRootRecord shm_root;
  shm_root.id = id_ + "-shm";
  shm_root.path = (base / "root").string();
  shm_root.display_name = "shm";
  ASSERT_EQ(sync_roots::register_root(shm_root), 0);

  test::TempDir logs;
  log::OpenError log_error;
  log::WriterGuard guard = log::open_writer({.folder = logs.path()}, log_error);
  ASSERT_TRUE(guard);
  log::install(log::Filter{}, guard);
  std::vector<PlaceholderCreateInfo> entries(2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].relative_file_name = "doc" + std::to_string(i) + ".bin";
    entries[i].fs_metadata.file_attributes = 0x80;
    entries[i].fs_metadata.file_size = 5000;
    entries[i].file_identity = test_support::bytes_of("yavorn1|org||shm" + std::to_string(i));
  }
  std::uint32_t processed = 0;
  cf_create_placeholders(shm_root.path, entries, 0, &processed);
  log::uninstall();
  guard.release();
  const std::string p = shm_root.path + "/doc0.bin";
  const bool named = std::filesystem::exists(p, ec);
  const bool second_named = std::filesystem::exists(shm_root.path + "/doc1.bin", ec);
  // What the root still holds: the files built there and let go leave nothing behind.
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(shm_root.path, ec)) {
    static_cast<void>(entry);
    ++left;
  }

  sync_roots::unregister_root(shm_root.id);
  std::filesystem::remove_all(base, ec);
  std::string logged;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) {
    logged += test::read_file(file.path());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(entries[i].result, S_OK);
    const std::string line =
        "WARN yavorn_sync::host::placeholders: the reads service refused to "
        "mark an online-only file; it is left out until a later pass path=\"" +
        shm_root.path + "/doc" + std::to_string(i) + ".bin\" error=";
    const std::size_t at = logged.find(line);
    EXPECT_NE(at, std::string::npos) << logged;
    if (at != std::string::npos) {
      EXPECT_EQ(logged.find(line, at + 1), std::string::npos) << logged;
    }
  }
  EXPECT_FALSE(named);
  EXPECT_FALSE(second_named);
  EXPECT_EQ(left, 0u);
}

// A service lost for longer than the grace time: every incomplete file is closed up (root
// would read zeros from it once nothing holds the group), and opened again once the service
// is back, with the group it stored, and has confirmed the mark.
TEST_F(Fanotify, ALostServiceClosesTheFilesUpUntilItIsBack) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string p = online_only("lost.bin", 5000);
  ASSERT_EQ(mode_of(p), umasked(0666));
  const int group = ::dup(service_->stored_group());
  ASSERT_GE(group, 0);

  service_->stop(SIGKILL);

  EXPECT_TRUE(eventually([&] { return mode_of(p) == 0; }));
  EXPECT_FALSE(fanotify::stats().connected);
  ASSERT_TRUE(service_->start(group)) << service_->errors();
  ::close(group);
  EXPECT_TRUE(eventually([&] { return mode_of(p) == umasked(0666); }));
  const ReadResult r = finish(start_cat(p, kNobody));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text_of(content_[p]));
}

// A socket the reading thread cannot poll (the call fails outright, as for a lack of memory)
// is dropped and connected again: some thread reads the service on, and an online-only file
// is read as before, its mark kept by the service meanwhile.
TEST_F(Fanotify, ASocketThatCannotBePolledIsConnectedAgainAndReadsGoOn) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string p = online_only("unpolled.bin", 7000);
  ASSERT_EQ(mode_of(p), umasked(0666));
  const std::uint64_t sessions = fanotify::stats().sessions;
  ASSERT_EQ(sessions, 1u);

  faults::inject("poll of the reads socket", ENOMEM);

  EXPECT_TRUE(eventually([] { return faults::pending("poll of the reads socket") == 0; }));
  ASSERT_TRUE(eventually([&] {
    const fanotify::Stats now = fanotify::stats();
    return now.sessions == sessions + 1 && now.connected;
  })) << "no thread connected again";
  const ReadResult r = finish(start_cat(p, kNobody));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text_of(content_[p]));
  EXPECT_TRUE(read_record(p)->full);
}

// The marks the service keeps in its journals: each mark line less each unmark line.
std::ptrdiff_t journaled_marks(const std::filesystem::path& state_dir) {
  std::ptrdiff_t marks = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("mark ")) ++marks;
      if (line.starts_with("unmark ")) --marks;
    }
  }
  return marks;
}

// A file whose name another program took before it was named is let go, and the service holds
// no mark of it: a creation tried again at each pass never adds up marks of files nobody can
// reach (the service's limit of marks would refuse later files' marks).
TEST_F(Fanotify, AFileThatCannotBeNamedLeavesNoMarkBehind) {
  const std::string taken = root_ + "/taken.bin";
  test::write_file(taken, "the user's own");
  const std::ptrdiff_t journal_before = journaled_marks(dir_.path() / "service-state");
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    std::vector<PlaceholderCreateInfo> entries(1);
    entries[0].relative_file_name = "taken.bin";
    entries[0].fs_metadata.file_attributes = 0x80;
    entries[0].fs_metadata.file_size = 5000;
    entries[0].file_identity = test_support::bytes_of("yavorn1|org||taken");
    std::uint32_t processed = 0;
    cf_create_placeholders(root_, entries, 0, &processed);
    EXPECT_EQ(entries[0].result, hresult_from_win32(ERROR_ALREADY_EXISTS));
  }
  EXPECT_EQ(test::read_file(taken), "the user's own");
  // Dropped without waiting: the journal takes the line at the service's next round.
  EXPECT_TRUE(eventually([&] {
    return journaled_marks(dir_.path() / "service-state") == journal_before;
  })) << journaled_marks(dir_.path() / "service-state")
      << " marks kept, " << journal_before << " before";
  // A file named there since is marked and read as any other.
  connect([this](const Fetch& f) { transfer(f); });
  ASSERT_EQ(::unlink(taken.c_str()), 0);
  const std::string p = online_only("taken.bin", 5000);
  const ReadResult r = finish(start_cat(p, kNobody));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text_of(content_[p]));
}

// The bytes of a fetch raised by a read go through the descriptor the service handed over
// with it, whose writes raise no event: none waits for the service to allow the agent's own
// access, and no watcher sees them (a write of the agent's own descriptor would be seen).
TEST_F(Fanotify, AFetchWritesThroughTheDescriptorOfTheRead) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string p = online_only("through.bin", 3 * 4096 + 100);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, p.c_str(), IN_MODIFY), 0);

  const ReadResult r = finish(start_cat(p, kNobody));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text_of(content_[p]));
  EXPECT_TRUE(read_record(p)->full);
  alignas(inotify_event) char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0)
      << "the transfer wrote through its own descriptor";

  // The watch sees a write of anyone else's descriptor.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), 1);
  ::close(fd);
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
}

// A reader goes on once the bytes it waits for are durable and recorded, while the provider's
// callback still runs after its last transfer (as the agent's records what it fetched).
TEST_F(Fanotify, TheReaderGoesOnWhileTheProviderEndsItsCallback) {
  std::mutex mu;
  std::condition_variable changed;
  bool reader_done = false;
  // Whether the callback saw the reader done before it returned; none until it returns.
  std::optional<bool> outlived_the_read;
  connect([&](const Fetch& f) {
    transfer(f);
    std::unique_lock lock(mu);
    const bool done = changed.wait_for(lock, std::chrono::seconds(20), [&] { return reader_done; });
    outlived_the_read = done;
    changed.notify_all();
  });
  const std::string p = online_only("early.bin", 6000);

  const ReadResult r = finish(start_cat(p, kNobody));
  std::unique_lock lock(mu);
  reader_done = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(40),
                               [&] { return outlived_the_read.has_value(); }));

  EXPECT_TRUE(*outlived_the_read) << "the reader waited for the end of the callback";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text_of(content_[p]));
  EXPECT_TRUE(read_record(p)->full);
}

// While reads are served, an online-only file carries the write bits its document gives,
// as it will once complete: a document turned view-only loses them, and gets them back.
TEST_F(Fanotify, AnOnlineOnlyFileCarriesTheWriteBitsOfItsDocument) {
  connect([this](const Fetch& f) { transfer(f); });
  const std::string p = online_only("writable.bin", 5000);
  EXPECT_EQ(mode_of(p), umasked(0666));
  struct Case {
    std::uint32_t attributes;
    mode_t mode;
  };
  for (const Case& c : {Case{fs::FILE_ATTRIBUTE_READONLY, umasked(0444)},
                        Case{fs::FILE_ATTRIBUTE_NORMAL, umasked(0666)}}) {
    SCOPED_TRACE(c.attributes);
    auto handle = fs::open_with_oplock(p, fs::CF_OPEN_FILE_FLAG_NONE);
    ASSERT_TRUE(handle.has_value());
    FsMetadata m;
    m.creation_time = 133500000000000000;
    m.last_write_time = 133500000000000000;
    m.file_attributes = c.attributes;
    m.file_size = 5000;
    ASSERT_EQ(cf_update_placeholder(*handle, &m, {}, CF_UPDATE_FLAG_MARK_IN_SYNC), S_OK);
    EXPECT_EQ(mode_of(p), c.mode);
    EXPECT_FALSE(read_record(p)->full);
  }
  // Its bytes come all the same, and the complete file keeps the document's mode.
  const ReadResult r = finish(start_cat(p, kNobody));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text_of(content_[p]));
  EXPECT_EQ(mode_of(p), umasked(0666));
}

// A service socket of the test's own, listening at `path`; -1 when it cannot be made.
int listen_at(const std::filesystem::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The service played by the test: it answers what the test says, when the test says.
class PlayedService {
 public:
  explicit PlayedService(const std::filesystem::path& socket)
      : listener_(listen_at(socket)), ok_(listener_ >= 0) {}
  ~PlayedService() {
    if (conn_ >= 0) ::close(conn_);
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }

  // Takes the agent's next connection and answers its registration with `marks` held, as a
  // service that takes a batch of marks.
  bool accept_registration(std::uint64_t marks) {
    if (conn_ >= 0) ::close(conn_);
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const auto m = next();
    if (!m || m->type != reads_wire::Type::Register) return false;
    return reply(m->id, 0, marks, reads_wire::kTakesMarks);
  }
  // Cuts the agent off, as a service that ends does.
  void cut() {
    ::close(conn_);
    conn_ = -1;
  }
  // The agent's next message (its descriptor closed), or none within the deadline.
  std::optional<reads_wire::Message> next(
      std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto limit = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < limit) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      reads_wire::Message m;
      int fd = -1;
      const auto got = reads_wire::receive(conn_, m, fd);
      if (fd >= 0) ::close(fd);
      if (got == reads_wire::Received::Again) continue;
      if (got != reads_wire::Received::Ok) return std::nullopt;
      return m;
    }
    return std::nullopt;
  }
  bool reply(std::uint64_t id, int status, std::uint64_t count, std::uint32_t flags = 0) {
    reads_wire::Message r;
    r.type = reads_wire::Type::Reply;
    r.id = id;
    r.status = status;
    r.count = count;
    r.flags = flags;
    return reads_wire::send(conn_, r);
  }
  // Answers a batch of marks, one status per file.
  bool marked(std::uint64_t id, const std::vector<std::int32_t>& statuses) {
    reads_wire::Message r;
    r.type = reads_wire::Type::Marked;
    r.id = id;
    r.count = statuses.size();
    return reads_wire::send_packet(conn_, r, {}, statuses);
  }
  // Hands the agent an access to the file `fd` is open on.
  bool event(std::uint64_t id, int fd) {
    reads_wire::Message m;
    m.type = reads_wire::Type::Event;
    m.id = id;
    return reads_wire::send(conn_, m, fd);
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  bool ok_ = false;
};

// The walk that opens the files up again after the service came back asks the service
// about each file; accesses are answered meanwhile, not after the walk.
TEST_F(Fanotify, AccessesAreAnsweredWhileTheFilesAreOpenedUpAgain) {
  fanotify::stop();
  const std::string waiting = online_only("waiting.bin", 5000);
  const std::string complete = (std::filesystem::path(root_) / "complete.txt").string();
  test::write_file(complete, "all here");
  const std::filesystem::path socket = dir_.path() / "run" / "played.sock";
  PlayedService played(socket);
  ASSERT_TRUE(played.ok());
  ::setenv(reads_wire::kSocketVariable, socket.c_str(), 1);
  std::optional<std::string> started = std::string("not started");
  std::thread starting([&] { started = start_listener(); });
  const bool registered = played.accept_registration(1);
  starting.join();
  ASSERT_TRUE(registered);
  ASSERT_EQ(started, std::nullopt);

  // The service goes and comes back: the files are marked again, in one request.
  played.cut();
  ASSERT_TRUE(played.accept_registration(1));
  std::optional<reads_wire::Message> asked = played.next();
  ASSERT_TRUE(asked.has_value());
  ASSERT_EQ(asked->type, reads_wire::Type::Marks);
  ASSERT_EQ(asked->count, 1u);

  // The mark is not answered yet; an access comes in.
  const int fd = ::open(complete.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(played.event(77, fd));
  ::close(fd);
  std::optional<reads_wire::Message> answer;
  for (auto m = played.next(std::chrono::seconds(15)); m;
       m = played.next(std::chrono::seconds(15))) {
    if (m->type == reads_wire::Type::Answer) {
      answer = m;
      break;
    }
  }
  ASSERT_TRUE(answer.has_value()) << "the access waited for the walk";
  EXPECT_EQ(answer->id, 77u);
  EXPECT_EQ(answer->status, 0);

  ASSERT_TRUE(played.marked(asked->id, {0}));
  EXPECT_TRUE(eventually([&] { return mode_of(waiting) == umasked(0666); }));
  fanotify::stop();
  ::setenv(reads_wire::kSocketVariable, (dir_.path() / "run" / "reads.sock").c_str(), 1);
}

// Past the service's mark limit a file stays unreadable (root could read zeros from it),
// with one WARN that tells the count.
TEST_F(Fanotify, PastTheMarkLimitAFileStaysUnreadable) {
  fanotify::stop();
  service_.reset();
  service_ = std::make_unique<test::ReadsService>(test::ReadsService::Config{
      dir_.path() / "run" / "reads.sock", dir_.path() / "limited-state", {"--max-marks", "1"}});
  ASSERT_TRUE(service_->start()) << service_->errors();
  ASSERT_EQ(start_listener(), std::nullopt);
  test::TempDir logs;
  log::OpenError log_error;
  log::WriterGuard guard = log::open_writer({.folder = logs.path()}, log_error);
  ASSERT_TRUE(guard);
  log::install(log::Filter{}, guard);

  const std::string first = online_only("first.bin", 5000);
  std::vector<PlaceholderCreateInfo> entries(2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].relative_file_name = i == 0 ? "second.bin" : "third.bin";
    entries[i].fs_metadata.file_attributes = 0x80;
    entries[i].fs_metadata.file_size = 5000;
    entries[i].file_identity = test_support::bytes_of("yavorn1|org||past" + std::to_string(i));
  }
  std::uint32_t processed = 0;
  cf_create_placeholders(root_, entries, 0, &processed);
  const std::string second = root_ + "/second.bin";
  const std::string third = root_ + "/third.bin";
  EXPECT_NE(entries[0].result, S_OK);
  EXPECT_NE(entries[1].result, S_OK);

  log::uninstall();
  guard.release();
  EXPECT_EQ(mode_of(first), umasked(0666));
  // Past the limit a file is not named at all: root would read its holes as zeros.
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_FALSE(std::filesystem::exists(third));
  std::string logged;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) {
    logged += test::read_file(file.path());
  }
  for (const std::string& p : {second, third}) {
    const std::string warning = "it is left out until a later pass path=\"" + p + "\" error=\"" +
                                std::strerror(EDQUOT) + "\"";
    const std::size_t at = logged.find(warning);
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, at + 1), std::string::npos) << logged;
  }
  // A file already named whose mark the full service refuses is told with the limit.
  // Deleted by the agent, its mark goes: the limit leaves room for one more.
  ASSERT_TRUE(fs::delete_file(first).has_value());
  fanotify::stop();
  const std::string named = online_only("named.bin", 5000);
  const std::string also = online_only("also-named.bin", 5000);
  ASSERT_EQ(mode_of(named), 0u);
  log::WriterGuard again = log::open_writer({.folder = logs.path()}, log_error);
  ASSERT_TRUE(again);
  log::install(log::Filter{}, again);
  ASSERT_EQ(start_listener(), std::nullopt);
  fanotify::settle(root_);
  fanotify::settle(root_);
  log::uninstall();
  again.release();
  logged.clear();
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) {
    logged += test::read_file(file.path());
  }
  EXPECT_EQ(mode_of(named) == 0u, mode_of(also) != 0u) << "one of them is marked, not both";
  const std::string warning = "the reads service holds as many marks as it allows";
  const std::size_t at = logged.find(warning);
  ASSERT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find(warning, at + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("root can read zeros from it"), std::string::npos) << logged;
  EXPECT_NE(logged.find("marks=1"), std::string::npos) << logged;
}

// A root agent trusts a socket only in a folder only root may change, and only when root
// serves it: an impostor learns nothing, not even the roots folder.
TEST_F(Fanotify, AnImpostorSocketIsRefused) {
  fanotify::stop();
  const std::filesystem::path open_folder = dir_.path() / "open";
  std::filesystem::create_directory(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  struct Case {
    const char* name;
    std::filesystem::path socket;
    uid_t listener;
    const char* said;
  };
  const Case cases[] = {
      {"served by another uid", dir_.path() / "run" / "impostor.sock", kNobody,
       "not served by root"},
      {"in a folder others may change", open_folder / "reads.sock", 0,
       "not in a folder only root may change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, c.socket.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The peer's credentials are the listener's at listen().
    ASSERT_EQ(test::as_uid(c.listener, [&] { return ::listen(s, 8); }), 0);
    ::setenv(reads_wire::kSocketVariable, c.socket.c_str(), 1);

    const std::optional<std::string> refused = start_listener();
    fanotify::stop();

    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find(c.said), std::string::npos) << *refused;
    std::size_t received = 0;
    for (int fd; (fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      char buffer[256];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        received += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
    EXPECT_EQ(received, 0u);
    ::close(s);
  }
}

// A service of the test's own: it registers the agent, hands it an access to a file whose
// bytes are all there, and keeps what the agent sends back. A service that says it takes an
// answer dropping the mark gets one message, with the file; an older one gets the answer
// first, then the unmark.
TEST(FanotifyAnswers, AnAccessOfACompleteFileIsAllowedBeforeItsMarkIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent takes only a root service";
  struct SentBack {
    reads_wire::Message message;
    // The inode of the descriptor that came with it; 0 when none did.
    ino_t file = 0;
  };
  struct Case {
    const char* name;
    std::uint32_t service_flags;
    std::size_t messages;
  };
  const Case cases[] = {
      {"a service that takes both in one message", reads_wire::kTakesDropMark, 1},
      {"an older service", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::filesystem::path socket = dir.path() / "reads.sock";
    const std::filesystem::path file = dir.path() / "complete.txt";
    test::write_file(file, "every byte is here");
    struct stat named {};
    ASSERT_EQ(::stat(file.c_str(), &named), 0);
    const int listening = listen_at(socket);
    ASSERT_GE(listening, 0);

    constexpr std::uint64_t kEvent = 77;
    std::vector<SentBack> sent_back;
    std::thread service([&] {
      pollfd incoming{listening, POLLIN, 0};
      const int agent = ::poll(&incoming, 1, 20000) == 1
                            ? ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC)
                            : -1;
      // One connection only: the agent's next attempt, once this one ends, is refused rather
      // than left waiting for a reply.
      ::close(listening);
      if (agent < 0) return;
      const auto next = [&](SentBack& got) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
          pollfd p{agent, POLLIN, 0};
          ::poll(&p, 1, 100);
          int fd = -1;
          const reads_wire::Received r = reads_wire::receive(agent, got.message, fd);
          if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0) got.file = st.st_ino;
            ::close(fd);
          }
          if (r == reads_wire::Received::Ok) return true;
          if (r != reads_wire::Received::Again) return false;
        }
        return false;
      };
      SentBack m;
      if (next(m) && m.message.type == reads_wire::Type::Register) {
        reads_wire::Message reply;
        reply.type = reads_wire::Type::Reply;
        reply.count = 1;
        reply.flags = c.service_flags;
        reads_wire::send(agent, reply);
        const int access = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        reads_wire::Message event;
        event.type = reads_wire::Type::Event;
        event.id = kEvent;
        reads_wire::send(agent, event, access);
        ::close(access);
        for (SentBack got; sent_back.size() < c.messages && next(got); got = SentBack{}) {
          sent_back.push_back(got);
        }
      }
      ::close(agent);
    });

    std::optional<std::string> socket_before;
    if (const char* before = ::getenv(reads_wire::kSocketVariable)) socket_before = before;
    ::setenv(reads_wire::kSocketVariable, socket.c_str(), 1);
    const std::optional<std::string> off =
        fanotify::start(fanotify::Options{2, (dir.path() / "roots").string()});
    service.join();
    fanotify::stop();
    if (socket_before) {
      ::setenv(reads_wire::kSocketVariable, socket_before->c_str(), 1);
    } else {
      ::unsetenv(reads_wire::kSocketVariable);
    }

    ASSERT_EQ(off, std::nullopt);
    ASSERT_EQ(sent_back.size(), c.messages);
    const reads_wire::Message& answer = sent_back[0].message;
    EXPECT_EQ(answer.type, reads_wire::Type::Answer);
    EXPECT_EQ(answer.id, kEvent);
    EXPECT_EQ(answer.status, 0);
    if (c.messages == 1) {
      EXPECT_EQ(answer.flags & reads_wire::kDropMark, reads_wire::kDropMark);
      EXPECT_EQ(sent_back[0].file, named.st_ino);
    } else {
      EXPECT_EQ(answer.flags, 0u);
      EXPECT_EQ(sent_back[0].file, 0u);
      EXPECT_EQ(sent_back[1].message.type, reads_wire::Type::Unmark);
      EXPECT_EQ(sent_back[1].file, named.st_ino);
    }
  }
}

// A service of the test's own that knows no batch of marks, as one from before batches: it
// registers the agent and marks files one by one, and cuts off a client that sends a batch.
// The agent still opens its incomplete files on such a service, asking file by file, and is
// never cut off for it.
class FanotifyServiceWithoutBatches : public test_support::RootFixture {};

TEST_F(FanotifyServiceWithoutBatches, IncompleteFilesOpenFileByFileAndTheAgentStaysConnected) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent takes only a root service";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Made while nothing listens: no mark, so no read permission yet.
  const std::string files[] = {make_placeholder("a.bin", 5000), make_placeholder("b.bin", 7000)};
  for (const std::string& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0u) << f;
  }
  const std::filesystem::path socket = dir_.path() / "reads.sock";
  const int listening = listen_at(socket);
  ASSERT_GE(listening, 0);

  std::mutex mu;
  std::set<ino_t> marked;
  int connections = 0;
  int cut_off = 0;
  std::atomic<bool> done{false};
  std::thread service([&] {
    std::vector<int> agents;
    while (!done.load()) {
      std::vector<pollfd> fds{{listening, POLLIN, 0}};
      for (const int a : agents) fds.push_back({a, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 100);
      if ((fds[0].revents & POLLIN) != 0) {
        const int a = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (a >= 0) {
          agents.push_back(a);
          std::lock_guard lock(mu);
          ++connections;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const int agent = fds[i].fd;
        reads_wire::Packet packet;
        const reads_wire::Received got = reads_wire::receive_packet(agent, packet);
        if (got == reads_wire::Received::Again) continue;
        for (const int fd : packet.fds) {
          if (packet.message.type == reads_wire::Type::Mark) {
            struct stat st {};
            if (::fstat(fd, &st) == 0) {
              std::lock_guard lock(mu);
              marked.insert(st.st_ino);
            }
          }
          ::close(fd);
        }
        const reads_wire::Type type = packet.message.type;
        if (got != reads_wire::Received::Ok || type == reads_wire::Type::Marks) {
          if (got == reads_wire::Received::Ok) {
            std::lock_guard lock(mu);
            ++cut_off;
          }
          ::close(agent);
          std::erase(agents, agent);
          continue;
        }
        if (type == reads_wire::Type::Register || type == reads_wire::Type::Mark ||
            type == reads_wire::Type::Unmark) {
          reads_wire::Message reply;
          reply.type = reads_wire::Type::Reply;
          reply.id = packet.message.id;
          reply.count = 1;
          if (type == reads_wire::Type::Register) reply.flags = reads_wire::kTakesDropMark;
          reads_wire::send(agent, reply);
        }
      }
    }
    for (const int a : agents) ::close(a);
  });

  std::optional<std::string> socket_before;
  if (const char* before = ::getenv(reads_wire::kSocketVariable)) socket_before = before;
  ::setenv(reads_wire::kSocketVariable, socket.c_str(), 1);
  const std::optional<std::string> off =
      fanotify::start(fanotify::Options{2, dir_.path().string()});
  // Connected, the agent opens up the files its service confirms marks for.
  const std::size_t opened = off ? 0 : fanotify::settle(root_);
  // Read while connected: such a service keeps no group, so a stop closes the files up.
  std::vector<mode_t> modes;
  for (const std::string& f : files) {
    struct stat st {};
    modes.push_back(::stat(f.c_str(), &st) == 0 ? st.st_mode : 0);
  }
  fanotify::stop();
  done = true;
  service.join();
  ::close(listening);
  if (socket_before) {
    ::setenv(reads_wire::kSocketVariable, socket_before->c_str(), 1);
  } else {
    ::unsetenv(reads_wire::kSocketVariable);
  }

  ASSERT_EQ(off, std::nullopt);
  EXPECT_EQ(opened, 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(cut_off, 0);
  EXPECT_EQ(connections, 1);
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const std::string& f = files[i];
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_NE(modes[i] & 0444, 0u) << f;
    EXPECT_TRUE(marked.contains(st.st_ino)) << f;
    EXPECT_EQ(st.st_mode & 0777, 0u) << f << ": left readable by a stop without a descriptor store";
  }
}

// An ordinary user owns the drive (the agent runs as root) and races the listener: whatever it
// swaps, root's file keeps its bytes, mode and owner.
class FanotifyHostileUser : public Fanotify {
 protected:
  void SetUp() override {
    Fanotify::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!test::swapper_available()) GTEST_SKIP() << "needs setpriv and perl";
    uid_ = test::unused_uid();
    ASSERT_EQ(::chown(root_.c_str(), uid_, uid_), 0);
  }

  // Root's file, found by its inode wherever the swaps left it among `names`, is unchanged.
  static void expect_untouched(const std::vector<std::string>& names, ino_t canary) {
    int found = 0;
    for (const std::string& name : names) {
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0 || st.st_ino != canary) continue;
      ++found;
      const test::Canary seen = test::canary_at(name);
      EXPECT_EQ(seen.bytes, "root's own bytes") << name;
      EXPECT_EQ(seen.mode & 07777, 0555u) << name << ": " << std::oct << (seen.mode & 07777);
      EXPECT_EQ(seen.owner, 0u) << name;
    }
    EXPECT_EQ(found, 1);
  }

  uid_t uid_ = 0;
};

// The walk that settles the incomplete files' modes reads, marks and changes each file as one
// item: the user swapping a withheld file's name with root's file in the drive never has root's
// file opened up (the service there) or closed up (no service).
TEST_F(FanotifyHostileUser, SettlingNeverChangesAFileSwappedIntoAPlaceholdersName) {
  const std::string file = online_only("withheld.bin", 4096);
  const std::string canary = path("canary");
  test::write_file(canary, "root's own bytes");
  ASSERT_EQ(::chmod(canary.c_str(), 0555), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(canary.c_str(), &st), 0);
  const ino_t canary_ino = st.st_ino;
  // The placeholder itself, wherever its name goes, for putting back the mode the walk mends.
  const int held = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string held_path = "/proc/self/fd/" + std::to_string(held);
  struct Case {
    const char* name;
    bool listening;
    mode_t before;
  };
  for (const Case& c : {Case{"the service there", true, 0}, Case{"no service", false, 0644}}) {
    SCOPED_TRACE(c.name);
    if (!c.listening) fanotify::stop();
    test::Swapper swapper(uid_, file, canary, 100'000'000);
    for (int round = 0; round < 300 && swapper.running(); ++round) {
      ASSERT_EQ(::chmod(held_path.c_str(), c.before), 0);
      fanotify::settle(root_);
    }
    EXPECT_TRUE(swapper.running()) << "the user gave up early";
    swapper.stop();
    expect_untouched({file, canary}, canary_ino);
  }
  ::close(held);
}

// The roots folder is registered only where its path leads without a link the user planted on
// the way: through one, the service would take root's folder for this agent's and cut off the
// agent whose folder it is.
TEST_F(FanotifyHostileUser, TheRootsFolderIsNeverRegisteredThroughALinkPlantedOnTheWay) {
  fanotify::stop();
  const std::filesystem::path home = dir_.path() / "home";
  const std::filesystem::path theirs = dir_.path() / "theirs";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), uid_, uid_), 0);
  std::filesystem::create_directories(theirs / "Roots");
  ASSERT_EQ(::chmod((theirs / "Roots").c_str(), 0755), 0);
  const std::string canary = (theirs / "Roots" / "file").string();
  test::write_file(canary, "root's own bytes");
  ASSERT_EQ(::chmod(canary.c_str(), 0555), 0);
  const std::filesystem::path link = home / "q";
  std::filesystem::create_directory_symlink(theirs, link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);

  // Another agent of root's, registered with its roots folder; it asks the service something
  // only a registered agent gets an answer to.
  const std::filesystem::path socket = dir_.path() / "run" / "reads.sock";
  const int other = test::connect_as(socket, 0);
  ASSERT_GE(other, 0);
  const auto ask = [other](reads_wire::Type type, const std::filesystem::path& item,
                           int flags) -> std::optional<reads_wire::Message> {
    const int fd = ::open(item.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    reads_wire::Message m;
    m.type = type;
    m.id = 5;
    const bool sent = reads_wire::send(other, m, fd);
    ::close(fd);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent && std::chrono::steady_clock::now() < limit) {
      pollfd p{other, POLLIN, 0};
      ::poll(&p, 1, 100);
      reads_wire::Message r;
      int got_fd = -1;
      const reads_wire::Received got = reads_wire::receive(other, r, got_fd);
      if (got_fd >= 0) ::close(got_fd);
      if (got == reads_wire::Received::Again) continue;
      if (got != reads_wire::Received::Ok) break;
      return r;
    }
    return std::nullopt;
  };
  const auto registered = ask(reads_wire::Type::Register, theirs / "Roots", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(registered.has_value());
  ASSERT_EQ(registered->status, 0);

  const std::optional<std::string> refused =
      fanotify::start(fanotify::Options{kWaiters, (link / "Roots").string()});
  const bool connected = fanotify::stats().connected;
  fanotify::stop();

  EXPECT_TRUE(refused && refused->find("cannot open the roots folder") != std::string::npos)
      << refused.value_or("started");
  EXPECT_FALSE(connected);
  // The other agent still holds its folder: the service answers it (nothing to unmark).
  const auto answered = ask(reads_wire::Type::Unmark, canary, O_RDONLY);
  ASSERT_TRUE(answered.has_value()) << "the other agent was cut off";
  EXPECT_EQ(answered->status, ENOENT);
  ::close(other);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  const test::Canary seen = test::canary_at(canary);
  EXPECT_EQ(seen.bytes, "root's own bytes");
  EXPECT_EQ(seen.mode & 07777, 0555u);
  EXPECT_EQ(seen.owner, 0u);
}

}  // namespace
}  // namespace yavorn::host

namespace yavorn::host {
namespace {

// A reads service of the test's own, on a thread: it registers the agent with the flags the
// test sets, answers marks with the status the test sets (0: marked), may hold a batch's answer
// until the test lets it go, may cut each connection right after its registration, and keeps
// what the agent asked.
class ScriptedReads {
 public:
  explicit ScriptedReads(const std::filesystem::path& socket) : listening_(listen_at(socket)) {
    if (listening_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedReads() {
    done_ = true;
    {
      std::lock_guard lock(mu_);
      hold_marks_ = false;
    }
    released_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listening_ >= 0) ::close(listening_);
  }
  bool ok() const { return listening_ >= 0; }

  std::atomic<std::uint32_t> flags{reads_wire::kTakesDropMark | reads_wire::kTakesMarks |
                                   reads_wire::kHasDescriptorStore};
  // The status of every mark; 0 marks.
  std::atomic<int> refuse{0};
  // Each connection is cut as soon as its registration is answered.
  std::atomic<bool> cut_after_register{false};
  // A batch of kFullBatch marks is answered only once the next batch has come (a smaller one
  // at once, after the one held): an agent that waits for each answer before it asks the next
  // batch gets none.
  static constexpr std::size_t kFullBatch = 128;
  std::atomic<bool> answer_full_batches_with_the_next{false};
  // The batch (counted from 1) and the file in it whose mark is refused with EPERM; 0: none.
  std::atomic<std::size_t> refused_batch{0};
  std::atomic<std::size_t> refused_file{0};

  // Holds the answers to batches of marks until `release_marks`.
  void hold_marks() {
    std::lock_guard lock(mu_);
    hold_marks_ = true;
  }
  void release_marks() {
    {
      std::lock_guard lock(mu_);
      hold_marks_ = false;
    }
    released_.notify_all();
  }
  // Batches of marks asked so far.
  std::size_t batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<ino_t> unmarked() const {
    std::lock_guard lock(mu_);
    return unmarked_;
  }
  std::vector<ino_t> unregistered() const {
    std::lock_guard lock(mu_);
    return unregistered_;
  }
  // Cuts the connection there is now, as a service that ends does.
  void cut() { cut_now_ = true; }

 private:
  void serve() {
    std::vector<int> agents;
    while (!done_.load()) {
      if (cut_now_.exchange(false)) {
        for (const int a : agents) ::close(a);
        agents.clear();
      }
      std::vector<pollfd> fds{{listening_, POLLIN, 0}};
      for (const int a : agents) fds.push_back({a, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      if ((fds[0].revents & POLLIN) != 0) {
        const int a = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (a >= 0) agents.push_back(a);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const int agent = fds[i].fd;
        reads_wire::Packet packet;
        const reads_wire::Received got = reads_wire::receive_packet(agent, packet);
        if (got == reads_wire::Received::Again) continue;
        if (got != reads_wire::Received::Ok) {
          ::close(agent);
          std::erase(agents, agent);
          continue;
        }
        if (!answer(agent, packet)) {
          ::close(agent);
          std::erase(agents, agent);
        }
      }
    }
    for (const int a : agents) ::close(a);
  }

  // Answers one packet; false when the connection is to go.
  bool answer(int agent, reads_wire::Packet& packet) {
    const reads_wire::Message& m = packet.message;
    std::vector<ino_t> inodes;
    for (const int fd : packet.fds) {
      struct stat st {};
      inodes.push_back(::fstat(fd, &st) == 0 ? st.st_ino : 0);
      ::close(fd);
    }
    reads_wire::Message r;
    r.type = reads_wire::Type::Reply;
    r.id = m.id;
    switch (m.type) {
      case reads_wire::Type::Register:
        r.count = 1;
        r.flags = flags.load();
        reads_wire::send(agent, r);
        return !cut_after_register.load();
      case reads_wire::Type::Mark:
        r.status = refuse.load();
        return reads_wire::send(agent, r);
      case reads_wire::Type::Marks: {
        std::size_t batch = 0;
        {
          std::unique_lock lock(mu_);
          batch = ++batches_;
          released_.wait(lock, [&] { return !hold_marks_ || done_.load(); });
        }
        reads_wire::Message marked;
        marked.type = reads_wire::Type::Marked;
        marked.id = m.id;
        marked.count = inodes.size();
        std::vector<std::int32_t> statuses(inodes.size(), refuse.load());
        if (batch == refused_batch.load() && refused_file.load() < statuses.size()) {
          statuses[refused_file.load()] = EPERM;
        }
        if (!answer_full_batches_with_the_next.load()) {
          return reads_wire::send_packet(agent, marked, {}, statuses);
        }
        if (held_batch_ && !reads_wire::send_packet(agent, held_batch_->first, {},
                                                    held_batch_->second)) {
          return false;
        }
        held_batch_.reset();
        if (inodes.size() == kFullBatch) {
          held_batch_.emplace(marked, std::move(statuses));
          return true;
        }
        return reads_wire::send_packet(agent, marked, {}, statuses);
      }
      case reads_wire::Type::Unmark: {
        std::lock_guard lock(mu_);
        unmarked_.insert(unmarked_.end(), inodes.begin(), inodes.end());
        return true;
      }
      case reads_wire::Type::Unregister: {
        {
          std::lock_guard lock(mu_);
          unregistered_.insert(unregistered_.end(), inodes.begin(), inodes.end());
        }
        return reads_wire::send(agent, r);
      }
      default:
        return true;
    }
  }

  int listening_ = -1;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> cut_now_{false};
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool hold_marks_ = false;
  std::size_t batches_ = 0;
  // A full batch's answer, held until the next batch comes (serve's thread only).
  std::optional<std::pair<reads_wire::Message, std::vector<std::int32_t>>> held_batch_;
  std::vector<ino_t> unmarked_;
  std::vector<ino_t> unregistered_;
};

// What the log said, read back.
class CapturedLog {
 public:
  CapturedLog() {
    log::OpenError error;
    guard_ = log::open_writer({.folder = dir_.path()}, error);
    if (guard_) log::install(log::Filter{}, guard_);
  }
  ~CapturedLog() { stop(); }
  bool ok() const { return static_cast<bool>(guard_); }
  // Stops capturing; the text written.
  std::string text() {
    stop();
    std::string logged;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
      logged += test::read_file(file.path());
    }
    return logged;
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

 private:
  void stop() {
    if (!guard_) return;
    log::uninstall();
    guard_.release();
  }
  test::TempDir dir_;
  log::WriterGuard guard_;
};

// The agent's listener against a scripted service on a socket of the test's own.
class FanotifyScripted : public test_support::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the agent takes only a root service";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    socket_ = dir_.path() / "scripted.sock";
    service_ = std::make_unique<ScriptedReads>(socket_);
    ASSERT_TRUE(service_->ok());
    if (const char* before = ::getenv(reads_wire::kSocketVariable)) socket_before_ = before;
    ::setenv(reads_wire::kSocketVariable, socket_.c_str(), 1);
  }
  void TearDown() override {
    fanotify::stop();
    service_.reset();
    if (socket_before_) {
      ::setenv(reads_wire::kSocketVariable, socket_before_->c_str(), 1);
    } else {
      ::unsetenv(reads_wire::kSocketVariable);
    }
    RootFixture::TearDown();
  }
  std::optional<std::string> start_listener() {
    return fanotify::start(fanotify::Options{2, dir_.path().string()});
  }
  std::vector<PlaceholderCreateInfo> create(const std::vector<std::string>& names) {
    std::vector<PlaceholderCreateInfo> entries(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      entries[i].relative_file_name = names[i];
      entries[i].fs_metadata.file_attributes = 0x80;
      entries[i].fs_metadata.file_size = 5000;
      entries[i].file_identity = test_support::bytes_of("yavorn1|org||" + names[i]);
    }
    std::uint32_t processed = 0;
    cf_create_placeholders(root_, entries, 0, &processed);
    return entries;
  }

  std::filesystem::path socket_;
  std::unique_ptr<ScriptedReads> service_;
  std::optional<std::string> socket_before_;
};

// A listener that stops leaves no marker behind: what is made afterwards (another test, a
// listener started later) is never handed to the one that is gone.
TEST_F(FanotifyScripted, AStoppedListenerLeavesNoMarkerInstalled) {
  ASSERT_EQ(start_listener(), std::nullopt);
  ASSERT_TRUE(read_marks::installed());
  fanotify::stop();
  EXPECT_FALSE(read_marks::installed());
  EXPECT_EQ(read_marks::batch_marker(), nullptr);
  // A marker of another part keeps the answer it gives: the one of the stopped listener is gone.
  read_marks::install([](int, std::uint32_t mode) { return mode; });
  struct Uninstall {
    ~Uninstall() { read_marks::install(nullptr); }
  } uninstall;
  const auto made = create({"after-stop.bin"});
  ASSERT_EQ(made[0].result, S_OK);
  EXPECT_EQ(mode_of(path("after-stop.bin")), umasked(0666));
}

// While a connected service refuses a mark, a new file is not named at all (root would read its
// holes as zeros), with one WARN; it is made at a later pass once the mark is taken. A file
// named already and refused again stays at mode 0, told once however often it is asked, and
// opens up at the pass after its mark is taken.
TEST_F(FanotifyScripted, AFileWhoseMarkIsRefusedIsNeverNamedAndANamedOneStaysClosed) {
  const std::string named = make_placeholder("named.bin", 5000);
  ASSERT_EQ(mode_of(named), 0u);
  service_->refuse = EPERM;
  CapturedLog log;
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(start_listener(), std::nullopt);

  const auto made = create({"new.bin"});
  EXPECT_NE(made[0].result, S_OK);
  EXPECT_FALSE(std::filesystem::exists(path("new.bin")));
  fanotify::settle(root_);
  fanotify::mark_refused_again();
  fanotify::mark_refused_again();
  EXPECT_EQ(mode_of(named), 0u);
  const std::string logged = log.text();
  EXPECT_EQ(CapturedLog::count(logged, "left out until a later pass path=\"" + path("new.bin") +
                                           "\" error=\"" + std::strerror(EPERM) + "\""),
            1u)
      << logged;
  EXPECT_EQ(CapturedLog::count(logged, "could not mark an online-only file"), 1u) << logged;
  EXPECT_EQ(CapturedLog::count(logged, "path=\"" + named + "\""), 1u) << logged;

  service_->refuse = 0;
  fanotify::mark_refused_again();
  EXPECT_EQ(mode_of(named), umasked(0666));
  const auto again = create({"new.bin"});
  EXPECT_EQ(again[0].result, S_OK);
  EXPECT_EQ(mode_of(path("new.bin")), umasked(0666));
}

// The files of a call are named 128 at a time, the marks of a full batch asked while the next
// is built: the service marks one batch while the agent builds the next. Here the service
// answers a full batch only once the next has come; a call of 300 files still ends at once,
// each file answered by its own batch's answer (one refused in the second batch alone is left
// out).
TEST_F(FanotifyScripted, TheNextBatchIsAskedBeforeTheLastOneIsAnswered) {
  service_->answer_full_batches_with_the_next = true;
  service_->refused_batch = 2;
  service_->refused_file = 5;
  ASSERT_EQ(start_listener(), std::nullopt);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("f" + std::to_string(1000 + i) + ".bin");
  // An agent that waited for each answer before asking the next batch would get none for the
  // first: its files would be named closed (mode 0) once the listener's wait ran out.
  const auto made = create(names);
  EXPECT_EQ(service_->batches(), 3u);
  const std::size_t refused = ScriptedReads::kFullBatch + 5;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (i == refused) {
      EXPECT_NE(made[i].result, S_OK);
      EXPECT_FALSE(std::filesystem::exists(path(names[i])));
      continue;
    }
    ASSERT_EQ(made[i].result, S_OK);
    EXPECT_EQ(mode_of(path(names[i])), umasked(0666));
  }
}

// A service that takes the agent and drops it at once, over and over (a service out of
// descriptors does): the loss and the return are told once each, not per attempt, and the
// attempts come further and further apart.
TEST_F(FanotifyScripted, AServiceThatDropsEveryConnectionIsToldOnce) {
  service_->cut_after_register = true;
  for (const bool store : {true, false}) {
    SCOPED_TRACE(store ? "a service with a descriptor store" : "one without");
    service_->flags = reads_wire::kTakesDropMark | reads_wire::kTakesMarks |
                      (store ? reads_wire::kHasDescriptorStore : 0u);
    CapturedLog log;
    ASSERT_TRUE(log.ok());
    static_cast<void>(start_listener());
    EXPECT_TRUE(eventually([] { return fanotify::stats().sessions >= 5; }))
        << fanotify::stats().sessions << " sessions";
    fanotify::stop();
    const std::string logged = log.text();
    EXPECT_EQ(CapturedLog::count(logged, "connected to the reads service"), 1u) << logged;
    EXPECT_EQ(CapturedLog::count(logged, "lost the connection to the reads service"), 1u) << logged;
    // Without a store the files are closed up at the first loss, and that is told once too.
    EXPECT_EQ(CapturedLog::count(logged, "online-only files are unreadable until it is back"),
              store ? 0u : 1u)
        << logged;
  }
}

TEST(FanotifyReconnect, EachFailedAttemptWaitsLongerUpToABound) {
  EXPECT_EQ(fanotify::reconnect_delay(0), std::chrono::milliseconds(0));
  std::chrono::milliseconds before = fanotify::reconnect_delay(1);
  EXPECT_GT(before, std::chrono::milliseconds(0));
  for (std::uint32_t failures = 2; failures < 64; ++failures) {
    const std::chrono::milliseconds now = fanotify::reconnect_delay(failures);
    EXPECT_GE(now, before) << failures;
    before = now;
  }
  EXPECT_GT(fanotify::reconnect_delay(4), fanotify::reconnect_delay(1));
  EXPECT_LE(before, std::chrono::seconds(5));
  EXPECT_EQ(fanotify::reconnect_delay(std::numeric_limits<std::uint32_t>::max()), before);
}

// A service that keeps no descriptor store takes every mark with it when it goes, and nothing
// then denies a read: the files are closed up before anything else, with no grace time, and
// at a clean stop too. One with a store keeps them open at a stop.
TEST_F(FanotifyScripted, WithoutADescriptorStoreTheFilesCloseAtOnceAndAtAStop) {
  struct Case {
    const char* name;
    bool store;
  };
  for (const Case c : {Case{"no store", false}, Case{"a store", true}}) {
    SCOPED_TRACE(c.name);
    service_->flags = reads_wire::kTakesDropMark | reads_wire::kTakesMarks |
                      (c.store ? reads_wire::kHasDescriptorStore : 0u);
    ASSERT_EQ(start_listener(), std::nullopt);
    const std::string p = make_placeholder(std::string(c.name) + ".bin", 5000);
    ASSERT_EQ(mode_of(p), umasked(0666));
    fanotify::stop();
    EXPECT_EQ(mode_of(p), c.store ? umasked(0666) : 0u);
  }

  // The service goes and takes the agent back at once, its marks said to be held: the files
  // are closed before they are asked again.
  service_->flags = reads_wire::kTakesDropMark | reads_wire::kTakesMarks;
  ASSERT_EQ(start_listener(), std::nullopt);
  fanotify::settle(root_);
  const std::string p = path("no store.bin");
  ASSERT_EQ(mode_of(p), umasked(0666));
  const std::size_t batches = service_->batches();
  service_->hold_marks();
  service_->cut();
  ASSERT_TRUE(eventually([&] { return service_->batches() > batches; }))
      << "the files were never asked again";
  EXPECT_EQ(mode_of(p), 0u) << "readable while the service that lost its marks was back";
  service_->release_marks();
  EXPECT_TRUE(eventually([&] { return mode_of(p) == umasked(0666); }));
}

// The agent has the service forget the mark of a file it removes or turns into an ordinary
// file itself; a file another name still holds keeps it.
TEST_F(FanotifyScripted, WhatTheAgentRemovesLeavesNoMarkBehind) {
  ASSERT_EQ(start_listener(), std::nullopt);
  const auto inode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const std::string deleted = make_placeholder("deleted.bin", 5000);
  const std::string linked = make_placeholder("linked.bin", 5000);
  const std::string replaced = make_placeholder("replaced.bin", 5000);
  const std::string reverted = make_placeholder("reverted.bin", 4096, "yavorn1|o||reverted");
  ASSERT_EQ(write_transfer(reverted, 0, std::vector<std::uint8_t>(4096, 'r')), S_OK);
  const ino_t deleted_ino = inode(deleted);
  const ino_t linked_ino = inode(linked);
  const ino_t replaced_ino = inode(replaced);
  const ino_t reverted_ino = inode(reverted);
  ASSERT_EQ(::link(linked.c_str(), (dir_.path() / "other-name").c_str()), 0);
  test::write_file(path("new.txt"), "new");

  ASSERT_TRUE(fs::delete_file(deleted).has_value());
  ASSERT_TRUE(fs::delete_file(linked).has_value());
  ASSERT_TRUE(fs::move(path("new.txt"), replaced, true).has_value());
  {
    auto handle = fs::open_with_oplock(reverted, 0);
    ASSERT_TRUE(handle.has_value());
    ASSERT_EQ(cf_revert_placeholder(*handle, 0), S_OK);
  }

  const std::set<ino_t> wanted{deleted_ino, replaced_ino, reverted_ino};
  EXPECT_TRUE(eventually([&] {
    const std::vector<ino_t> got = service_->unmarked();
    return std::set<ino_t>(got.begin(), got.end()) == wanted;
  })) << service_->unmarked().size()
      << " unmarked";
  const std::vector<ino_t> got = service_->unmarked();
  EXPECT_EQ(std::count(got.begin(), got.end(), linked_ino), 0);
}

// Unregistering has the service forget the roots folder, named by its descriptor; an older
// service that takes no such request is not sent one, and that is told.
TEST_F(FanotifyScripted, UnregisteringHasTheServiceForgetTheRootsFolder) {
  struct stat folder {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &folder), 0);
  service_->flags = reads_wire::kTakesMarks | reads_wire::kTakesUnregister;
  EXPECT_EQ(fanotify::unregister(dir_.path().string()), std::nullopt);
  ASSERT_EQ(service_->unregistered().size(), 1u);
  EXPECT_EQ(service_->unregistered()[0], folder.st_ino);

  service_->flags = reads_wire::kTakesMarks;
  const auto refused = fanotify::unregister(dir_.path().string());
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("cannot forget"), std::string::npos) << *refused;
  EXPECT_EQ(service_->unregistered().size(), 1u);
}

}  // namespace
}  // namespace yavorn::host

namespace yavorn::host {
namespace {

// A file whose every byte is on disk while its record still says partial (what a read that
// completed it could leave): the listener's next walk completes it, whether the walk opens the
// files up or closes them (a stop without a descriptor store); it is never closed up with its
// bytes there, and reads as the file it is.
TEST_F(FanotifyScripted, AFileWithEveryByteOnDiskIsCompletedByTheNextWalk) {
  struct Case {
    const char* name;
    bool stop;
  };
  service_->flags = reads_wire::kTakesDropMark | reads_wire::kTakesMarks;
  for (const Case c : {Case{"a settle", false}, Case{"a stop", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(start_listener(), std::nullopt);
    const std::string p = make_placeholder(std::string(c.name) + ".bin", 5000);
    ASSERT_EQ(mode_of(p), umasked(0666));
    const std::string bytes(5000, 'b');
    {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), 5000);
      ::close(fd);
    }
    ASSERT_EQ(record::save_ranges(record::Node{p, false}, {ByteRange{0, 5000}}), 0);
    ASSERT_FALSE(read_record(p)->full);

    if (c.stop) {
      fanotify::stop();
    } else {
      fanotify::settle(root_);
      fanotify::stop();
    }

    EXPECT_TRUE(read_record(p)->full);
    EXPECT_EQ(mode_of(p), umasked(0666));
    EXPECT_EQ(test::read_file(p), bytes);
  }
}

}  // namespace
}  // namespace yavorn::host
