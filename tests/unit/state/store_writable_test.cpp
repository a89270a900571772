// A start that cannot write says so at once: an opening that could not write the store fails
// with the library's text, and a new file the failed opening made is not left behind empty.
// Root ignores mode bits, so the file is made immutable, and the disk full is a small tmpfs in
// a private mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "state/store.h"
#include "support/temp_dir.h"

namespace yavorn::state::testing {
namespace {

namespace fs = std::filesystem;

// Sets or clears the immutable attribute; false where it cannot be set (not root, no support).
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Clears the attribute again whatever the test does, so the temp folder can go.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)), set_(set_immutable(path_, true)) {}
  ~Immutable() {
    if (set_) set_immutable(path_, false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return set_; }

 private:
  fs::path path_;
  bool set_;
};

// A store at version 9 with one organisation, closed again.
void make_store(const fs::path& path) {
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(store->upsert_organisation("o", "Org", true));
}

TEST(StoreWritable, AFileThatCannotBeWrittenIsRefusedAtOpening) {
  yavorn::test::TempDir dir;
  const auto path = dir / "sync.db";
  make_store(path);
  Immutable guard(path);
  if (!guard.set()) GTEST_SKIP() << "the immutable attribute cannot be set here";
  auto store = Store::open(path);
  ASSERT_FALSE(store) << "opened a store that cannot be written";
  EXPECT_EQ(store.error().kind(), EngineError::Kind::Store);
  EXPECT_EQ(store.error().display(), "store: attempt to write a readonly database");
  EXPECT_GT(fs::file_size(path), 0u) << "an existing file stays";
}

TEST(StoreWritable, AFolderWhereTheJournalCannotBeMadeIsRefusedAtOpening) {
  yavorn::test::TempDir dir;
  const auto folder = dir / "data";
  fs::create_directories(folder);
  make_store(folder / "sync.db");
  ASSERT_FALSE(fs::exists(folder / "sync.db-wal"));
  Immutable guard(folder);
  if (!guard.set()) GTEST_SKIP() << "the immutable attribute cannot be set here";
  auto store = Store::open(folder / "sync.db");
  EXPECT_FALSE(store) << "opened a store whose journal cannot be written";
}

// Runs `body` in a child process with its own mount namespace; 77 when that is not allowed.
int in_own_mounts(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Fills the file system of `folder` until a write fails for want of space.
bool fill(const fs::path& folder) {
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(4096, 'x');
  for (;;) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) break;
  }
  const bool full = errno == ENOSPC;
  // The last bytes too: a write smaller than a page may still fit.
  while (::write(fd, "x", 1) == 1) {
  }
  ::close(fd);
  return full;
}

TEST(StoreWritable, AFullDiskLeavesNoEmptyStoreBehind) {
  yavorn::test::TempDir dir;
  const auto disk = dir / "disk";
  fs::create_directories(disk);
  const int code = in_own_mounts([&] {
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) return 77;
    fs::create_directories(disk / "new");
    fs::create_directories(disk / "old");
    // An empty file that was there before is not the opening's to remove.
    {
      std::FILE* f = std::fopen((disk / "old" / "sync.db").c_str(), "w");
      std::fclose(f);
    }
    if (!fill(disk)) return 2;
    auto fresh = Store::open(disk / "new" / "sync.db");
    if (fresh) return 3;
    if (fresh.error().display() != "store: database or disk is full") return 7;
    for (const char* name : {"sync.db", "sync.db-wal", "sync.db-shm"}) {
      if (fs::exists(disk / "new" / name)) return 4;
    }
    if (Store::open(disk / "old" / "sync.db")) return 5;
    if (!fs::exists(disk / "old" / "sync.db")) return 6;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "a private tmpfs cannot be mounted here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace yavorn::state::testing
