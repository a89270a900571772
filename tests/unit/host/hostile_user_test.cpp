// An ordinary user who owns the drive races the host, which runs as root: while the host
// changes or removes an item, the user swaps the item's name (or a folder on its way) with a
// link to a file of root's. Whatever the race does, root's file keeps its bytes, mode and
// owner. Run as root; the user is an unused uid reached through setpriv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "host/beneath/beneath.h"
#include "host/beneath/by_folder.h"
#include "host/cloud/listed_identity.h"
#include "host/files/fs.h"
#include "host/files/security.h"
#include "host/files/xattr.h"
#include "host/reads/fanotify.h"
#include "host/reads/reads_wire.h"
#include "support/swapper.h"
#include "support/temp_dir.h"

namespace yavorn::host {
namespace {

namespace stdfs = std::filesystem;

using test::Swapper;

struct stat lstat_of(const stdfs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A roots folder owned by the user, and root's canary beside it.
class HostileUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "plays an ordinary user from root";
    if (!test::swapper_available()) GTEST_SKIP() << "needs setpriv and perl";
    uid_ = test::unused_uid();
    ::chmod(temp_.path().c_str(), 0755);
    stdfs::create_directories(drive());
    ASSERT_EQ(::chown(roots().c_str(), uid_, uid_), 0);
    ASSERT_EQ(::chown(drive().c_str(), uid_, uid_), 0);
    test::write_file(canary(), "root's own bytes");
    ASSERT_EQ(::chmod(canary().c_str(), 0555), 0);
  }

  stdfs::path roots() const { return temp_ / "roots"; }
  stdfs::path drive() const { return roots() / "Acme"; }
  stdfs::path canary() const { return temp_ / "canary" / "file"; }

  void expect_canary_unchanged() const {
    EXPECT_EQ(test::read_file(canary()), "root's own bytes");
    const auto st = lstat_of(canary());
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0555u) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }

  test::TempDir temp_;
  uid_t uid_ = 0;
};

// The user drops a setuid file in the drive and swaps it with a link to root's file while the
// host sets and lifts its read-only attribute.
TEST_F(HostileUserTest, ReadOnlyLiftNeverChangesWhatALinkSwappedInLeadsTo) {
  const std::string file = drive() / "tool";
  const std::string link = drive() / "swap";
  test::write_file(file, "the user's tool");
  ASSERT_EQ(::chown(file.c_str(), uid_, uid_), 0);
  ASSERT_EQ(::chmod(file.c_str(), 04555), 0);
  stdfs::create_symlink(canary(), link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);

  Swapper swapper(uid_, file, link, 100000);
  for (int round = 0; round < 20000 && swapper.running(); ++round) {
    (void)fs::set_attributes(file, fs::FILE_ATTRIBUTE_READONLY);
    (void)fs::set_attributes(file, 0);
  }
  swapper.stop();
  expect_canary_unchanged();
  // The user's file is never left setuid by the host either.
  for (const std::string& name : {file, link}) {
    const auto st = lstat_of(name);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 06000, 0u) << name;
    }
  }
}

// A walk that moves an item out (as files are carried out of a drive) and removes the rest,
// while the user swaps a folder on the item's way with a link to root's folder.
TEST_F(HostileUserTest, RemovalWalkNeverActsThroughAFolderSwappedForALink) {
  const stdfs::path folder = drive() / "p";
  const stdfs::path link = drive() / "q";
  const stdfs::path kept = temp_ / "kept";
  stdfs::create_directories(folder / "canary");
  stdfs::create_directories(kept);
  test::write_file(folder / "canary" / "file", "the user's copy");
  ASSERT_EQ(::chown(folder.c_str(), uid_, uid_), 0);
  stdfs::create_directory_symlink(temp_.path(), link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);
  ASSERT_EQ(beneath::attach_root(drive().string()), 0);

  const std::string item = folder / "canary" / "file";
  const std::string sub = folder / "canary";
  Swapper swapper(uid_, folder.string(), link.string(), 100000);
  for (int round = 0; round < 20000 && swapper.running(); ++round) {
    if (round % 2 == 0)
      (void)fs::move(item, (kept / std::to_string(round)).string(), false);
    else
      (void)fs::delete_file(item);
    (void)fs::remove_directory(sub);
  }
  swapper.stop();
  beneath::detach_root(drive().string());
  expect_canary_unchanged();
  for (const auto& entry : stdfs::directory_iterator(kept))
    EXPECT_NE(test::read_file(entry.path()), "root's own bytes") << entry.path();
}

// Where no attached root holds the drive (a walk before it is attached or after it is taken
// down), a link the user planted in a folder on the way leads nowhere: no act reaches root's
// folder through it.
TEST_F(HostileUserTest, NoActOutsideTheRootsGoesThroughALinkPlantedOnTheWay) {
  const stdfs::path link = drive() / "q";
  const stdfs::path sub = canary().parent_path() / "sub";
  stdfs::create_directory_symlink(canary().parent_path(), link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);
  stdfs::create_directory(sub);
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  const std::string through = (link / "file").string();
  const std::string made = (link / "made").string();
  const stdfs::path copied = temp_ / "copied";
  const stdfs::path moved = temp_ / "moved";

  // A link carries no attributes of the host: these succeed and change nothing.
  (void)fs::set_attributes(through, 0);
  (void)fs::set_attributes(through, fs::FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(fs::copy_file(through, copied.string(), false));
  EXPECT_FALSE(fs::create_directory(made));
  EXPECT_FALSE(fs::move(through, moved.string(), false));
  EXPECT_FALSE(fs::delete_file(through));
  EXPECT_FALSE(fs::grant_delete_child((link / "sub").string()));

  expect_canary_unchanged();
  EXPECT_FALSE(stdfs::exists(copied));
  EXPECT_FALSE(stdfs::exists(moved));
  EXPECT_FALSE(stdfs::exists(canary().parent_path() / "made"));
  EXPECT_EQ(lstat_of(sub).st_mode & 07777, 0555u);
}

// A listing in the drive never shows what a link the user planted leads to: neither the folder
// a link in a folder's place leads to nor one reached through a link on the way.
TEST_F(HostileUserTest, AListingNeverShowsWhatALinkPlantedInTheDriveLeadsTo) {
  const stdfs::path link = drive() / "q";
  stdfs::create_directory_symlink(canary().parent_path(), link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);
  stdfs::create_directory(canary().parent_path() / "sub");
  test::write_file(canary().parent_path() / "sub" / "secret", "root's");
  ASSERT_EQ(beneath::attach_root(drive().string()), 0);
  for (const stdfs::path& folder : {link, link / "sub"}) {
    SCOPED_TRACE(folder);
    const auto listed = fs::list_directory(folder.string());
    const auto names = fs::list_names(folder.string());
    EXPECT_FALSE(listed) << listed->size() << " entries listed";
    EXPECT_FALSE(names) << names->size() << " names listed";
  }
  beneath::detach_root(drive().string());
  expect_canary_unchanged();
}

// Nothing the user reaches through a link planted on the way in the drive is looked at as an
// item of it: not its kind, size or times, not its attributes, not its birth time.
TEST_F(HostileUserTest, NoItemIsLookedAtThroughALinkPlantedOnTheWay) {
  const stdfs::path link = drive() / "q";
  stdfs::create_directory_symlink(canary().parent_path(), link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);
  ASSERT_EQ(::setxattr(canary().c_str(), "user.yavorn.test", "root's", 6, 0), 0);
  const std::string through = (link / "file").string();
  ASSERT_EQ(beneath::attach_root(drive().string()), 0);
  const auto found = fs::find_first(through);
  EXPECT_FALSE(found) << found->size << " bytes seen";
  EXPECT_FALSE(fs::get_attributes(through));
  struct stat st {};
  EXPECT_NE(beneath::stat_at(through, false, st), 0) << st.st_size << " bytes seen";
  std::int64_t birth = 0;
  EXPECT_NE(beneath::stat_with_birth_at(through, false, st, birth), 0);
  EXPECT_EQ(beneath::birth_at(through, false), 0);
  const auto value = xattr::get(through, "user.yavorn.test", false);
  EXPECT_FALSE(value && *value) << **value;
  beneath::detach_root(drive().string());
  expect_canary_unchanged();
}

// The identities of a listed folder's items are read from that folder in the drive: through a
// link planted on the way, root's file and the identity it carries are never taken for the
// drive's.
TEST_F(HostileUserTest, ListedIdentitiesAreNeverReadThroughALinkPlantedOnTheWay) {
  const stdfs::path link = drive() / "q";
  stdfs::create_directory_symlink(canary().parent_path(), link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);
  const stdfs::path secret = canary().parent_path() / "sub" / "secret";
  stdfs::create_directory(secret.parent_path());
  test::write_file(secret, "root's");
  // Stored as the host stores a short value: inline, after its tag.
  ASSERT_EQ(::setxattr(secret.c_str(), "user.yavorn.id", "vroot's id", 10, 0), 0);
  ASSERT_EQ(beneath::attach_root(drive().string()), 0);
  const ListedFolder listed((link / "sub").string());
  const auto identity = listed.identity("secret");
  EXPECT_FALSE(identity && !identity->empty()) << std::string(identity->begin(), identity->end());
  beneath::detach_root(drive().string());
  expect_canary_unchanged();
}

// A copy over an existing file empties and writes only the file it judged writable: the user
// swapping a read-only file of the drive into the target's name never gets it overwritten.
TEST_F(HostileUserTest, ACopyNeverOverwritesAFileSwappedIntoItsTarget) {
  const std::string source = drive() / "source";
  const std::string target = drive() / "target";
  const std::string read_only = drive() / "read-only";
  test::write_file(source, "the copy");
  test::write_file(target, "the user's target");
  test::write_file(read_only, "kept as it is");
  for (const std::string& name : {source, target, read_only})
    ASSERT_EQ(::chown(name.c_str(), uid_, uid_), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  const ino_t kept = lstat_of(read_only).st_ino;
  ASSERT_EQ(beneath::attach_root(drive().string()), 0);

  Swapper swapper(uid_, target, read_only, 100000);
  for (int round = 0; round < 20000 && swapper.running(); ++round)
    (void)fs::copy_file(source, target, false);
  swapper.stop();
  beneath::detach_root(drive().string());
  int found = 0;
  for (const std::string& name : {target, read_only}) {
    const auto st = lstat_of(name);
    if (st.st_ino != kept) continue;
    ++found;
    EXPECT_EQ(test::read_file(name), "kept as it is") << name;
    EXPECT_EQ(st.st_mode & 07777, 0444u) << name;
  }
  EXPECT_EQ(found, 1);
}

// The host's records on an item (extended attributes) are written by the item's path only
// through the item opened beneath its root: a link the user planted on the way leads the
// writes nowhere, whether or not the drive is attached.
TEST_F(HostileUserTest, RecordsAreNeverWrittenThroughALinkPlantedOnTheWay) {
  const stdfs::path link = drive() / "q";
  stdfs::create_directory_symlink(canary().parent_path(), link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);
  ASSERT_EQ(::setxattr(canary().c_str(), "user.yavorn.test", "root's", 6, 0), 0);
  const std::string through = (link / "file").string();
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "not attached");
    if (attached) {
      ASSERT_EQ(beneath::attach_root(drive().string()), 0);
    }
    EXPECT_NE(xattr::set(through, "user.yavorn.test", "the user's", false), 0);
    EXPECT_NE(xattr::set(through, "user.yavorn.other", "the user's", false), 0);
    EXPECT_NE(xattr::remove(through, "user.yavorn.test", false), 0);
  }
  beneath::detach_root(drive().string());
  char value[16] = {};
  EXPECT_EQ(::getxattr(canary().c_str(), "user.yavorn.test", value, sizeof value), 6);
  EXPECT_EQ(std::string(value), "root's");
  EXPECT_LT(::getxattr(canary().c_str(), "user.yavorn.other", nullptr, 0), 0);
  expect_canary_unchanged();
}

// A new item of root's is given to the owner of the folder it is made in; a link the user plants
// in place of that folder, or of one on its way, must not make it another user's.
TEST_F(HostileUserTest, ANewItemIsNeverGivenToWhoeverALinkPlantedOnTheWayLeadsTo) {
  uid_t other = uid_ + 1;
  while (::getpwuid(other) != nullptr) ++other;
  const stdfs::path theirs = temp_ / "theirs";
  stdfs::create_directories(theirs / "sub");
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  ASSERT_EQ(::chown((theirs / "sub").c_str(), other, other), 0);
  const stdfs::path link = drive() / "q";
  stdfs::create_directory_symlink(theirs, link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);
  int made = 0;
  // The owner a new file of root's has once given to the owner of `folder`.
  const auto owner_after_giving = [&](const stdfs::path& folder) {
    const stdfs::path item = temp_ / ("new-" + std::to_string(++made));
    const int fd = ::open(item.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    security::give_to_owner_of(folder.string(), fd);
    ::close(fd);
    return lstat_of(item).st_uid;
  };
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "not attached");
    if (attached) {
      ASSERT_EQ(beneath::attach_root(drive().string()), 0);
    }
    EXPECT_EQ(owner_after_giving(link), 0u);
    EXPECT_EQ(owner_after_giving(link / "sub"), 0u);
    // A folder reached without a link is the one whose owner is taken.
    EXPECT_EQ(owner_after_giving(drive()), uid_);
  }
  beneath::detach_root(drive().string());
  EXPECT_EQ(lstat_of(theirs).st_uid, other);
}

// At start the reads listener makes the roots folder; a link the user plants on its way must
// not have it made, as root, wherever the link leads.
TEST_F(HostileUserTest, TheRootsFolderIsNeverMadeThroughALinkPlantedOnTheWay) {
  const stdfs::path link = drive() / "q";
  stdfs::create_directory_symlink(canary().parent_path(), link);
  ASSERT_EQ(::lchown(link.c_str(), uid_, uid_), 0);
  // The service's socket in a folder anyone may change: the start gives up just after making the
  // roots folder, without reaching for a service.
  const stdfs::path open_folder = temp_ / "open";
  stdfs::create_directory(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  std::optional<std::string> socket_before;
  if (const char* before = std::getenv(reads_wire::kSocketVariable)) socket_before = before;
  ::setenv(reads_wire::kSocketVariable, (open_folder / "reads.sock").c_str(), 1);
  const auto start = [](const stdfs::path& roots_folder) {
    const auto refused = fanotify::start(fanotify::Options{2, roots_folder.string()});
    fanotify::stop();
    EXPECT_TRUE(refused.has_value());
  };
  start(link / "Roots");
  start(link / "deeper" / "Roots");
  start(drive() / "made" / "Roots");
  if (socket_before) {
    ::setenv(reads_wire::kSocketVariable, socket_before->c_str(), 1);
  } else {
    ::unsetenv(reads_wire::kSocketVariable);
  }
  EXPECT_FALSE(stdfs::exists(canary().parent_path() / "Roots"));
  EXPECT_FALSE(stdfs::exists(canary().parent_path() / "deeper"));
  EXPECT_TRUE(stdfs::is_symlink(link));
  // Where nothing is planted, the folders are made.
  EXPECT_TRUE(stdfs::is_directory(drive() / "made" / "Roots"));
  expect_canary_unchanged();
}

}  // namespace
}  // namespace yavorn::host
