// Whose budget a read is charged to: the file-system uid of the reading process, told by the
// kernel through the event's pidfd, or read from /proc where the kernel cannot tell it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "reads/service_shared.h"

namespace yavorn::test {
namespace {

constexpr uid_t kReaderFsUid = 61236;

// A process whose file-system uid is kReaderFsUid while its other uids stay root's (as a
// file server's thread acting for a user has), waiting until it is ended.
struct FsUidReader {
  pid_t pid = -1;
  int pidfd = -1;

  FsUidReader() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::setfsuid(kReaderFsUid);
      const char byte = static_cast<char>(::setfsuid(static_cast<uid_t>(-1)) == kReaderFsUid);
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    if (pid < 0 || ::read(ready[0], &byte, 1) != 1 || byte != 1) end();
    ::close(ready[0]);
    if (pid > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  ~FsUidReader() {
    end();
    if (pidfd >= 0) ::close(pidfd);
  }
  FsUidReader(const FsUidReader&) = delete;
  FsUidReader& operator=(const FsUidReader&) = delete;

  // Ends the process and reaps it: its pidfd then names a process that is gone.
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -pid;
  }
};

// Both ways of telling name the reader's file-system uid (not its effective uid, root), and
// neither names one for a pidfd of another pid or of a process gone.
TEST(ReaderUidTest, AReaderIsChargedByItsFileSystemUidAndAGoneOneByNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a process another file-system uid";
  FsUidReader reader;
  ASSERT_GT(reader.pid, 0);
  ASSERT_GE(reader.pidfd, 0);
  const pid_t pid = reader.pid;
  const std::optional<uid_t> told = reads::fs_uid_of_pidfd(reader.pidfd, pid);
  ASSERT_TRUE(told.has_value()) << "the kernel cannot tell a process's credentials by its pidfd";

  struct Case {
    const char* what;
    pid_t pid;
    uid_t by_pidfd;
    uid_t by_status;
  };
  const Case live[] = {
      {"the reader", pid, kReaderFsUid, kReaderFsUid},
      {"a pidfd of another pid", pid + 1, reads::kUnknownReader, reads::kUnknownReader},
  };
  for (const Case& c : live) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reads::fs_uid_of_pidfd(reader.pidfd, c.pid), c.by_pidfd);
    EXPECT_EQ(reads::fs_uid_of_status(c.pid, reader.pidfd), c.by_status);
  }
  // Without a pidfd the status alone tells it.
  EXPECT_EQ(reads::fs_uid_of_status(pid, -1), kReaderFsUid);

  reader.end();
  SCOPED_TRACE("a reader gone");
  EXPECT_EQ(reads::fs_uid_of_pidfd(reader.pidfd, pid), reads::kUnknownReader);
  EXPECT_EQ(reads::fs_uid_of_status(pid, reader.pidfd), reads::kUnknownReader);
}

}  // namespace
}  // namespace yavorn::test
