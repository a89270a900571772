// The platform adapter as the engine builds it: its icon file, refused item paths, taking one
// root or every root of the provider down, and the write-back's hand-over set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <sstream>

#include "host/user/sync_roots.h"
#include "platform/column_icon.h"
#include "platform/roots.h"
#include "unit/engine/engine_fixture.h"

namespace yavorn::platform {
namespace {

using engine::testing::EngineTest;
using yavorn::test::read_file;
using yavorn::test::write_file;

// Reads a little-endian 32-bit number: bytes 0x28, 0, 0, 0 give 40. The top byte is widened to
// unsigned before its shift, because as a plain int a value of 128 or more would be shifted into
// the sign bit.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(ColumnIcon, IsAnIconOfThree32BitImages) {
  const auto& icon = column_icon_bytes();
  ASSERT_EQ(icon.size(), kColumnIconSize);
  EXPECT_EQ(icon[2], 1);  // an icon
  EXPECT_EQ(icon[4], 3);  // three images
  // A 6-byte header and three directory entries of 16 bytes each put the first image at byte 54.
  std::size_t expected_offset = 6 + 3 * 16;
  const std::uint8_t sides[] = {16, 24, 32};
  for (int i = 0; i < 3; ++i) {
    const std::size_t entry = 6 + 16 * i;
    EXPECT_EQ(icon[entry], sides[i]);
    EXPECT_EQ(icon[entry + 1], sides[i]);
    EXPECT_EQ(icon[entry + 6], 32);  // bits per pixel
    // An entry holds its image's size at byte 8 and its offset at byte 12. Adding up the sizes as
    // the loop goes proves that the images follow one another without gaps or overlaps.
    EXPECT_EQ(le32(icon, entry + 12), expected_offset);
    // Each image starts with its bitmap header: 40 bytes, double height for the mask.
    EXPECT_EQ(le32(icon, expected_offset), 40u);
    // The stored heights are thus 32, 48 and 64 for the sides 16, 24 and 32.
    EXPECT_EQ(le32(icon, expected_offset + 8), 2u * sides[i]);
    expected_offset += le32(icon, entry + 8);
  }
  // The last image must end exactly where the file ends, with no stray bytes after it.
  EXPECT_EQ(expected_offset, icon.size());
}

std::string icon_text() {
  const auto& icon = column_icon_bytes();
  return std::string(icon.begin(), icon.end());
}

// Gives -1 when the file can't be examined, which no expected time in these tests equals.
std::int64_t mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

class IconFile : public ::testing::Test {
 protected:
  // The database lives in its own "db" folder, away from data, so that a test can count the names
  // in the data folder. The store is a member because it has to outlive this call, and emplace
  // lets one test build several times.
  std::shared_ptr<CloudFilter> build(const std::filesystem::path& data) {
    auto opened = state::Store::open(dir / "db" / "sync.db");
    EXPECT_TRUE(opened);
    store.emplace(std::move(*opened));
    return CloudFilter::create(
        *store, hydration::Hydrator::create(*store, std::make_shared<remote::ClientSlot>()), "/x,0",
        data);
  }
  yavorn::test::TempDir dir;
  std::optional<state::Store> store;
};

TEST_F(IconFile, IsWrittenIntoAMissingDataFolder) {
  // Both "new" and "data" are missing, so the parent folder has to be created as well.
  const auto data = dir / "new" / "data";
  const auto adapter = build(data);
  EXPECT_EQ(read_file(data / "register-column.ico"), icon_text());
  EXPECT_EQ(adapter->column_icon(), (data / "register-column.ico").string());
  EXPECT_EQ(adapter->icon_resource(), "/x,0");
}

TEST_F(IconFile, IsLeftAloneWhenItIsCurrent) {
  const auto icon = dir / "data" / "register-column.ico";
  write_file(icon, icon_text());
  struct utimbuf old_time {
    1000, 1000
  };
  // An old time is set because the bytes can't show the difference: a needless rewrite would leave
  // the same content but a newer time than 1000.
  ASSERT_EQ(::utime(icon.c_str(), &old_time), 0);
  build(dir / "data");
  EXPECT_EQ(mtime_of(icon), 1000);
}

TEST_F(IconFile, IsReplacedWhenItDiffers) {
  const auto icon = dir / "data" / "register-column.ico";
  // The three stale forms rule out cheaper checks. One flipped bit keeps the size equal, one byte
  // too many keeps the whole icon as a prefix, and "ico" is simply too short.
  std::string one_byte_off = icon_text();
  one_byte_off[100] ^= 1;
  for (const std::string& stale : {one_byte_off, icon_text() + "x", std::string("ico")}) {
    write_file(icon, stale);
    build(dir / "data");
    EXPECT_EQ(read_file(icon), icon_text());
  }
}

TEST_F(IconFile, ALinkUnderItsNameIsReplacedNeverWrittenThrough) {
  const auto data = dir / "data";
  const auto icon = data / "register-column.ico";
  // One canary a stale icon, one already holding the icon's bytes: neither is the icon.
  for (const std::string& canary_bytes : {std::string("a file of another user\n"), icon_text()}) {
    const auto canary = dir / "elsewhere" / "canary";
    write_file(canary, canary_bytes);
    ::chmod(canary.c_str(), 0640);
    std::filesystem::create_directories(data);
    // In the second round the regular icon of the first still has this name, and creating a link
    // fails where something already exists.
    std::filesystem::remove(icon);
    std::filesystem::create_symlink(canary, icon);

    const auto adapter = build(data);

    EXPECT_EQ(read_file(canary), canary_bytes);
    struct stat st {};
    ASSERT_EQ(::stat(canary.c_str(), &st), 0);
    // An unchanged mode shows that permissions weren't set through the link either.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // lstat examines the name itself, where stat would follow a link and report on the canary
    // instead.
    ASSERT_EQ(::lstat(icon.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(icon), icon_text());
    EXPECT_EQ(adapter->column_icon(), icon.string());
    // Nothing of the write is left beside it.
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data)) ++names;
    EXPECT_EQ(names, 1u);
    adapter->shutdown();
  }
}

TEST_F(IconFile, ThatCannotBeWrittenLeavesTheColumnsWithoutIcon) {
  // A file stands where the data folder should be.
  write_file(dir / "blocked", "x");
  // A failed write doesn't stop the adapter from being built; it only leaves the icon path empty.
  const auto adapter = build(dir / "blocked");
  EXPECT_EQ(adapter->column_icon(), "");
}

TEST_F(EngineTest, RefusedItemPathsTouchNothing) {
  const DriveRoot root{"o1", "Acme", dir / "Acme"};
  // Each path breaks a different rule: a parent step, a "." segment, a colon and a backslash. The
  // error repeats the path as given, and the root folder must not appear as a side effect.
  for (const std::string path : {"../x", "a/./b", "a:b", "a\\b"}) {
    const auto pinned = platform->set_pinned(root, path, true);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().display(), "illegal engine path " + path);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "Acme"));
}

TEST_F(EngineTest, HandedPathsAreTakenOncePerOrganisation) {
  platform->hand_to_writeback("o1", "b.txt");
  platform->hand_to_writeback("o1", "a.txt");
  platform->hand_to_writeback("o1", "b.txt");
  platform->hand_to_writeback("o2", "c.txt");
  // b.txt was handed over twice and comes out once. The list is sorted first so that the test
  // doesn't depend on the order of taking. Taking for o1 empties its share and leaves that of o2
  // alone.
  auto taken = platform->take_handed_paths("o1");
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(platform->take_handed_paths("o1").empty());
  EXPECT_EQ(platform->take_handed_paths("o2"), std::vector<std::string>{"c.txt"});
}

host::sync_roots::SyncRootRecord record(std::string id, std::string path) {
  host::sync_roots::SyncRootRecord r;
  r.id = std::move(id);
  r.path = std::move(path);
  r.display_name = "x";
  return r;
}

TEST_F(EngineTest, DetachingKeepsFilesAndRemovesEmptyFoldersAndTheRegistration) {
  const auto root = dir / "Yavorn Drive" / "Acme";
  write_file(root / "Organisation" / "a" / "kept.txt", "bytes");
  // The chain goes from the bottom up: with "empty" gone P is empty, and then Projects is too. The
  // folders above kept.txt stay because they still lead to a file.
  std::filesystem::create_directories(root / "Projects" / "P" / "empty");
  const auto id = sync_root_id("o1");
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_EQ(host::sync_roots::register_root(record(*id, root.string())), 0);
  platform->hand_to_writeback("o1", "Organisation/a/kept.txt");

  ASSERT_TRUE(platform->detach_root({"o1", "Acme", root}));
  EXPECT_EQ(read_file(root / "Organisation" / "a" / "kept.txt"), "bytes");
  EXPECT_FALSE(std::filesystem::exists(root / "Projects"));
  EXPECT_FALSE(host::sync_roots::find(*id));
  // The path handed over above is dropped with the root, so no later pass picks it up for a
  // detached drive.
  EXPECT_TRUE(platform->take_handed_paths("o1").empty());

  // Again, with nothing registered and the folder emptied: the root folder goes too.
  std::filesystem::remove_all(root / "Organisation");
  // Detaching is repeatable: a missing registration isn't an error.
  ASSERT_TRUE(platform->detach_root({"o1", "Acme", root}));
  EXPECT_FALSE(std::filesystem::exists(root));
}

// Shedding a tree never goes down through a link or a mount point, a bind mount of the same
// file system included: empty folders there are another tree's.
TEST(ShedTree, StopsAtLinksAndMountPoints) {
  yavorn::test::TempDir dir;
  const auto root = dir / "root";
  std::filesystem::create_directories(root / "empty");
  std::filesystem::create_directories(dir / "linked" / "inner");
  std::filesystem::create_directories(dir / "mounted" / "inner");
  // Both outside trees hold an empty folder "inner", which would vanish if the walk went through
  // the link or the mount.
  std::filesystem::create_directory_symlink(dir / "linked", root / "link");
  std::filesystem::create_directories(root / "mnt");
  yavorn::test::BindMount mount(dir / "mounted", root / "mnt");

  shed_tree(root.string());
  EXPECT_FALSE(std::filesystem::exists(root / "empty"));
  EXPECT_TRUE(std::filesystem::is_symlink(root / "link"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "linked" / "inner"));
  // Skipping only here lets the link checks above run on machines that forbid mounting.
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_TRUE(std::filesystem::is_directory(root / "mnt" / "inner"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "mounted" / "inner"));
}

TEST(SyncRootIds, NameTheProviderTheUserAndTheOrganisation) {
  const auto id = sync_root_id("org-1");
  ASSERT_TRUE(id);
  // The id has three parts joined by "!": the provider, the user's SID and the organisation.
  EXPECT_TRUE(id->starts_with("Yavorn!S-1-")) << *id;
  EXPECT_TRUE(id->ends_with("!org-1")) << *id;
}

// The registry of sync roots is shared beyond the temporary folder, so every root is unregistered
// before each test and again after it. When the list can't be read, nothing is unregistered.
class UnregisterAll : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto listed = host::sync_roots::list();
    if (!listed) return;
    for (const auto& root : *listed) host::sync_roots::unregister_root(root.id);
  }
  void TearDown() override { SetUp(); }
  yavorn::test::TempDir dir;
};

TEST_F(UnregisterAll, TakesDownOnlyThisProvidersRootsInRegistryOrder) {
  std::filesystem::create_directories(dir / "one" / "empty");
  write_file(dir / "one" / "file.txt", "x");
  std::filesystem::create_directories(dir / "two");
  std::filesystem::create_directories(dir / "other");
  // The roots are registered as b, then a, and must come back in that order, not sorted by id.
  // "yavorn" in lower case counts as another provider, because the match is case-sensitive.
  ASSERT_EQ(host::sync_roots::register_root(record("Yavorn!S-1!b", (dir / "one").string())), 0);
  ASSERT_EQ(host::sync_roots::register_root(record("Other!S-1!x", (dir / "other").string())), 0);
  ASSERT_EQ(host::sync_roots::register_root(record("yavorn!S-1!c", (dir / "other").string())), 0);
  ASSERT_EQ(host::sync_roots::register_root(record("Yavorn!S-1!a", (dir / "two").string())), 0);

  std::ostringstream console;
  const auto done = unregister_all_roots(console);
  EXPECT_EQ(done, (std::vector<UnregisteredRoot>{{(dir / "one").string(), true},
                                                 {(dir / "two").string(), true}}));
  EXPECT_EQ(console.str(), "");
  const auto listed = host::sync_roots::list();
  ASSERT_TRUE(listed);
  std::vector<std::string> left;
  for (const auto& root : *listed) left.push_back(root.id);
  EXPECT_EQ(left, (std::vector<std::string>{"Other!S-1!x", "yavorn!S-1!c"}));
  // The tree is shed of what it no longer needs; the root folder itself stays.
  EXPECT_EQ(read_file(dir / "one" / "file.txt"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "one" / "empty"));
  // This folder is empty and still stays, unlike with detach_root, which removes an emptied root.
  EXPECT_TRUE(std::filesystem::exists(dir / "two"));
}

TEST_F(UnregisterAll, WithNothingRegisteredSaysNothing) {
  std::ostringstream console;
  EXPECT_TRUE(unregister_all_roots(console).empty());
  EXPECT_EQ(console.str(), "");
}

TEST_F(UnregisterAll, AnUnreadableRegistryIsReportedAndGivesNoRoots) {
  ASSERT_TRUE(host::sync_roots::ensure_state_folder());
  write_file(host::sync_roots::registry_path(), "not json");
  std::ostringstream console;
  EXPECT_TRUE(unregister_all_roots(console).empty());
  EXPECT_TRUE(console.str().starts_with(
      "yavorn-sync: could not enumerate the registered sync roots: GetCurrentSyncRoots: "
      "HRESULT 0x8007000D"))
      << console.str();
  EXPECT_TRUE(console.str().ends_with("\n"));
  // The test has to remove the broken file itself: TearDown gives up when the list can't be read,
  // and later tests would inherit it.
  std::filesystem::remove(host::sync_roots::registry_path());
}

}  // namespace
}  // namespace yavorn::platform
