// One agent per data folder: the folder's lock is held by one holder at a time, in this
// process or another, and let go with its holder.
#include "app/data_folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace yavorn::app {
namespace {

namespace fs = std::filesystem;

TEST(DataFolderLock, OneHolderAtATimeInThisProcess) {
  test::TempDir dir;
  auto first = DataFolderLock::take(dir.path());
  ASSERT_TRUE(first && *first);
  auto second = DataFolderLock::take(dir.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "taken already";
  // Moving the lock keeps it held; dropping it lets it go.
  std::optional<DataFolderLock> moved = std::move(*first);
  first->reset();
  EXPECT_FALSE(*DataFolderLock::take(dir.path()));
  moved.reset();
  auto third = DataFolderLock::take(dir.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  EXPECT_TRUE(fs::exists(dir / "yavorn-sync.lock"));
  // Another folder has a lock of its own.
  fs::create_directories(dir / "other");
  EXPECT_TRUE(*DataFolderLock::take(dir / "other"));
}

TEST(DataFolderLock, AnotherProcessHoldsItUntilItEndsHoweverItEnds) {
  test::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = DataFolderLock::take(dir.path());
    const char mark = (lock && *lock) ? 'y' : 'n';
    (void)!::write(ready[1], &mark, 1);
    ::pause();
    ::_exit(0);
  }
  char mark = 0;
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ASSERT_EQ(mark, 'y');
  auto refused = DataFolderLock::take(dir.path());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // Killed without a chance to let go.
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  auto taken = DataFolderLock::take(dir.path());
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

TEST(DataFolderLock, AFolderWhereNoLockCanBeMadeIsAnError) {
  test::TempDir dir;
  test::write_file(dir / "file", "not a folder");
  fs::create_directories(dir / "data" / "yavorn-sync.lock");
  for (const fs::path& folder : {dir / "missing", dir / "file", dir / "data"}) {
    SCOPED_TRACE(folder.string());
    auto taken = DataFolderLock::take(folder);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), EngineError::Kind::Io);
  }
}

}  // namespace
}  // namespace yavorn::app
