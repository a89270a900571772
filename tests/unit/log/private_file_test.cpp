// Files and folders of the data folder: never opened through a link or onto a FIFO, made
// readable by the agent's user alone.
#include "log/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/canary.h"
#include "support/temp_dir.h"

namespace yavorn::log {
namespace {

namespace fs = std::filesystem;
using yavorn::test::Canary;
using yavorn::test::canary_at;
using yavorn::test::mode_of;
using yavorn::test::read_file;
using yavorn::test::TempDir;
using yavorn::test::write_file;

// Sets the umask for the life of the object.
class Umask {
 public:
  // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it has to be put back for later tests.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  // Runs on an early return from a failed ASSERT too.
  ~Umask() { ::umask(old_); }
  // A copy would restore the mask a second time, possibly after another object had set its own.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(PrivateFile, WhatIsPlantedUnderTheNameIsNeitherOpenedNorWrittenThrough) {
  TempDir dir;
  const fs::path canary = dir / "elsewhere" / "canary";
  write_file(canary, "the canary's bytes\n");
  ::chmod(canary.c_str(), 0640);
  // Compared again after the loop: a single open that followed the link and changed the file would
  // show there.
  const Canary before = canary_at(canary);

  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    // The errno expected. A link to a missing name also has to give ELOOP: ENOENT would mean the
    // link had been followed.
    int error;
  } cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(canary, p); }, ELOOP},
      {"link to a name not made yet",
       [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere" / "made", p); }, ELOOP},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, EINVAL},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
  };
  for (const auto& c : cases) {
    for (const bool create : {true, false}) {
      for (const int access : {O_WRONLY | O_APPEND, O_RDWR, O_RDONLY}) {
        SCOPED_TRACE(testing::Message() << c.name << " create=" << create << " access=" << access);
        const fs::path name = dir / "data" / "planted";
        fs::create_directories(name.parent_path());
        c.plant(name);
        errno = 0;
        const int fd = open_private_file(name, access, create);
        // Saved at once, since close() and the test macros may change errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(fd, -1);
        // A FIFO opened for writing without a reader fails before any check can look at it.
        if (!(c.error == EINVAL && access != O_RDONLY)) {
          // For the FIFO this leaves only O_RDONLY; the check for -1 above holds for every access
          // mode.
          EXPECT_EQ(err, c.error);
        }
        // Removes the link itself and not its target, so the next round can plant again under the
        // same name.
        fs::remove(name);
      }
    }
  }
  EXPECT_EQ(canary_at(canary), before);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "made"));
}

TEST(PrivateFile, MadeFilesAre0600AndExistingOnesAreNarrowedWithTheirBytes) {
  TempDir dir;
  // A mask of 077 would hide a file created with 0666, as that also ends up as 0600. With 0 the
  // same file would show as 0666 and with 022 as 0644.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    const fs::path made = dir / "made";
    const int fd = open_private_file(made, O_WRONLY | O_APPEND, true);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(mode_of(made), 0600u);
    EXPECT_EQ(read_file(made), "new\n");
    fs::remove(made);
  }

  const fs::path old = dir / "from an earlier run";
  write_file(old, "kept\n");
  ::chmod(old.c_str(), 0644);
  const int fd = open_private_file(old, O_WRONLY | O_APPEND, true);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "added\n", 6), 6);
  ::close(fd);
  // Opening alone narrowed the mode from 0644; the bytes below show that the file was neither
  // replaced nor truncated.
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(read_file(old), "kept\nadded\n");

  // Without `create` a missing name stays missing.
  EXPECT_EQ(open_private_file(dir / "missing", O_RDONLY, false), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(PrivateFile, MissingFoldersAreMade0700AndExistingOnesKeepTheirMode) {
  TempDir dir;
  // With nothing masked, the 0700 expected below has to come from the function itself.
  Umask umask(0);
  fs::create_directories(dir / "there");
  ::chmod((dir / "there").c_str(), 0755);
  // An error_code converts to true when it holds an error, so false means success.
  EXPECT_FALSE(make_private_folders(dir / "there" / "data" / "logs"));
  EXPECT_EQ(mode_of(dir / "there"), 0755u);
  EXPECT_EQ(mode_of(dir / "there" / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "there" / "data" / "logs"), 0700u);
  // Made already: nothing to do.
  EXPECT_FALSE(make_private_folders(dir / "there" / "data" / "logs"));

  write_file(dir / "blocker", "a file");
  // Equality of error codes covers the category as well as the number, so ENOTDIR reported in
  // system_category would not match.
  EXPECT_EQ(make_private_folders(dir / "blocker" / "data"),
            std::error_code(ENOTDIR, std::generic_category()));
}

}  // namespace
}  // namespace yavorn::log
