// The agent stopped while users' programs hold files of the drive open or read them, and the
// agent's data folder full or made read-only while users work: reads end with the service's
// bytes or an error, never hang; what a program writes is sent once the agent is back; a
// store that cannot be written is told, nothing is taken for done that is not, and once the
// fault ends every file reaches the service once. Root only (fanotify pre-content events, and
// a file system of the test's own for the data folder).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "e2e/users_fixture.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

class StopsE2E : public UsersE2E {};

// Readers of online-only files whose downloads are held when the agent is asked to stop: the
// agent ends, each reader ends with the service's bytes or an error, and the next agent serves
// them all.
TEST_F(StopsE2E, AStopWhileProgramsReadEndsTheirReadsAndTheNextAgentServesThem) {
  if (!reads_) GTEST_SKIP() << "no pre-content marks here";
  constexpr int kFiles = 8;
  const auto content_of = [](int i) { return "stop file " + std::to_string(i) + "\n"; };
  for (int i = 0; i < kFiles; ++i) {
    service.add_document("o1",
                         {.name = "r" + std::to_string(i) + ".txt", .content = content_of(i)});
  }
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] {
    return placeholder(org() / ("r" + std::to_string(kFiles - 1) + ".txt"));
  })) << describe();

  const auto read_all = [&] {
    return in_drive(
        "for f in r*.txt; do (cat \"$f\" > \"$OUT/$f.out\" 2> \"$OUT/$f.err\"; "
        "echo $? > \"$OUT/$f.rc\") & done; wait");
  };
  service.inject("GET", "/content/.*", FakeFault::hold());
  std::thread readers([&] { EXPECT_EQ(read_all().exit_code, 0); });
  ASSERT_TRUE(eventually([&] { return service.held_requests() > 0; })) << describe();
  const ProcessResult ended = end(*agent);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_FALSE(ended.timed_out);
  agent.reset();
  service.clear_faults();
  service.release_held();
  readers.join();
  for (int i = 0; i < kFiles; ++i) {
    const std::string f = "r" + std::to_string(i) + ".txt";
    SCOPED_TRACE(f);
    const std::string out = read_file(outside() / (f + ".out"));
    if (read_file(outside() / (f + ".rc")) == "0\n") {
      EXPECT_EQ(out, content_of(i));
    } else {
      EXPECT_EQ(out, "");
    }
  }

  agent = start_agent();
  ASSERT_TRUE(drive_until(*agent, [&] { return in_drive("cat r0.txt").exit_code == 0; }))
      << describe();
  ASSERT_EQ(read_all().exit_code, 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string f = "r" + std::to_string(i) + ".txt";
    EXPECT_EQ(read_file(outside() / (f + ".rc")), "0\n") << f;
    EXPECT_EQ(read_file(outside() / (f + ".out")), content_of(i)) << f;
  }
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// A program appends to a document, keeps it open across a stop of the agent, appends again
// and closes it while no agent runs: the next agent sends the whole file as one new revision.
TEST_F(StopsE2E, AFileHeldOpenAcrossAStopIsSentWholeByTheNextAgent) {
  const std::string doc = service.add_document("o1", {.name = "log.txt", .content = "start\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "log.txt"); })) << describe();
  ASSERT_EQ(::mkfifo((outside() / "go").c_str(), 0600), 0);
  std::thread writer([&] {
    const Ran ran = in_drive(
        "exec 3>> log.txt && printf 'first\\n' >&3 && printf written > \"$OUT/first\" && "
        "read x < \"$OUT/go\" && printf 'second\\n' >&3 && exec 3>&-");
    EXPECT_EQ(ran.exit_code, 0) << ran.out;
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(outside() / "first"); }));
  const ProcessResult ended = end(*agent);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  agent.reset();
  write_file(outside() / "go", "\n");
  writer.join();
  ASSERT_EQ(read_file(org() / "log.txt"), "start\nfirst\nsecond\n");

  agent = start_agent();
  ASSERT_TRUE(drive_until(*agent, [&] {
    const auto item = service.item("o1", FakeKind::Document, doc);
    return item && item->content == "start\nfirst\nsecond\n" && settled();
  })) << describe();
  EXPECT_LE(service.item("o1", FakeKind::Document, doc)->version, 3);
  EXPECT_EQ(document_ids().size(), 1u);
  EXPECT_EQ(end(*agent).exit_code, 0);
}

// --- the data folder on a file system of its own --------------------------------------------

enum class StoreFault { Full, ReadOnly };

class DataFolderFaults : public UsersE2E, public ::testing::WithParamInterface<StoreFault> {
 protected:
  // Full: the data folder is a small file system of its own, its log kept elsewhere so that
  // it tells what happened while the data folder was full. Read-only: the store's files are
  // made immutable, which refuses every write also through the descriptors the agent holds
  // (on a file system that checks it at each write; a file system remounted read-only would
  // be refused while they are open).
  void SetUp() override {
    UsersE2E::SetUp();
    if (IsSkipped() || GetParam() != StoreFault::Full) return;
    fs::create_directories(data);
    ASSERT_EQ(
        ::mount("yavorn-test", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700"),
        0)
        << "a file system of the test's own for the data folder";
    mounted_ = true;
    fs::create_directories(data / "logs");
    fs::create_directories(dir / "logs-kept");
    ::chmod((data / "logs").c_str(), 0700);
    ::chmod((dir / "logs-kept").c_str(), 0700);
    logs_ = std::make_unique<BindMount>(dir / "logs-kept", data / "logs");
    ASSERT_TRUE(logs_->mounted());
  }
  ~DataFolderFaults() override {
    if (GetParam() == StoreFault::ReadOnly) {
      for (const char* name : {"sync.db", "sync.db-wal"}) {
        if (fs::exists(data / name)) set_immutable(data / name, false);
      }
    }
    logs_.reset();
    if (mounted_) ::umount2(data.c_str(), MNT_DETACH);
  }

  void begin_fault() {
    if (GetParam() == StoreFault::Full) {
      // Fills what is left; dd ends with "No space left on device".
      shell("dd if=/dev/zero of=" + quoted(data / "filler") + " bs=64k status=none");
    } else {
      for (const char* name : {"sync.db", "sync.db-wal"}) set_immutable(data / name, true);
    }
  }
  void end_fault() {
    if (GetParam() == StoreFault::Full) {
      fs::remove(data / "filler");
    } else {
      for (const char* name : {"sync.db", "sync.db-wal"}) set_immutable(data / name, false);
    }
  }
  static void set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    int flags = 0;
    EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
    ::close(fd);
  }

  bool mounted_ = false;
  std::unique_ptr<BindMount> logs_;
};

// While the store cannot be written, users save a document and make new files: the log tells
// why nothing can be done with them, nothing is sent that could not be recorded, and once the
// fault ends the service holds the drive's files, one document each, one new revision.
TEST_P(DataFolderFaults, UsersWorkIsSentOnceWhenTheStoreCanBeWrittenAgain) {
  const std::string a = service.add_document("o1", {.name = "a.txt", .content = "a\n"});
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return placeholder(org() / "a.txt"); })) << describe();
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();

  begin_fault();
  ASSERT_EQ(in_drive("printf 'edited\\n' >> a.txt && printf 'new one\\n' > new1.txt && mkdir "
                     "Made && printf 'new two\\n' > Made/new2.txt")
                .exit_code,
            0);
  // The intake looks at the new files while the store cannot be written: it says why it
  // cannot act, and sends nothing it could not record.
  const auto log_text = [&] { return ::testing::PrintToString(log_lines()); };
  ASSERT_TRUE(drive_until(*agent, [&] {
    return logged("could not act on a local change path=\"Organisation/new1.txt\" error=store: ");
  })) << log_text();
  for (int i = 0; i < 3; ++i) {
    sync_now(*agent);
    ASSERT_FALSE(next_event(*agent, "status").is_null());
  }
  EXPECT_EQ(service_files(), (UserFiles{{"Organisation/a.txt", "a\n"}})) << log_text();
  EXPECT_EQ(writes(), std::vector<std::string>{}) << log_text();

  end_fault();
  ASSERT_TRUE(drive_until(*agent, [&] { return settled(); })) << describe();
  EXPECT_EQ(service_files(), (UserFiles{{"Organisation/a.txt", "a\nedited\n"},
                                        {"Organisation/new1.txt", "new one\n"},
                                        {"Organisation/Made", "/"},
                                        {"Organisation/Made/new2.txt", "new two\n"}}))
      << describe();
  EXPECT_EQ(service.item("o1", FakeKind::Document, a)->version, 2) << describe();
  const auto ids = document_ids();
  EXPECT_EQ(ids.size(), 3u) << describe();
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create"), 2u);
  EXPECT_EQ(end(*agent).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Users, DataFolderFaults,
                         ::testing::Values(StoreFault::Full, StoreFault::ReadOnly),
                         [](const auto& info) {
                           return info.param == StoreFault::Full ? std::string("Full")
                                                                 : std::string("ReadOnly");
                         });

}  // namespace
}  // namespace yavorn::test
