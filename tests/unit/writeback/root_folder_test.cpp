// Whether the folder at a drive's path is still the drive: the folder attached in this process,
// else the one the sync-root registry recorded, by device and inode; not whatever folder now
// carries its name.
#include "writeback/root_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "host/beneath/beneath.h"
#include "host/user/sync_roots.h"
#include "support/temp_dir.h"

namespace yavorn::writeback {
namespace {

namespace fs = std::filesystem;

host::beneath::Identity identity_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return host::beneath::identity_of(st);
}

// A drive folder "Acme", known to the process (attached) or only to the registry (recorded by
// an earlier run).
class RootFolder : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_STATE_HOME")) saved_ = old;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    fs::create_directories(root);
    if (attached()) {
      ASSERT_EQ(host::beneath::attach_root(root.string()), 0);
    } else {
      host::sync_roots::SyncRootRecord record;
      record.id = "drive";
      record.path = root.string();
      ASSERT_EQ(host::sync_roots::register_root(record), 0);
      ASSERT_EQ(host::sync_roots::record_folder_identity("drive", identity_at(root)), 0);
    }
  }
  void TearDown() override {
    host::beneath::detach_root(root.string());
    if (saved_) {
      ::setenv("XDG_STATE_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }
  bool attached() const { return GetParam(); }

  test::TempDir dir;
  const fs::path root = dir / "Acme";
  std::optional<std::string> saved_;
};

TEST_P(RootFolder, TheDrivesFolderStands) {
  EXPECT_TRUE(root_folder_stands(root));
  EXPECT_FALSE(root_folder_replaced(root));
}

TEST_P(RootFolder, AFolderRenamedAwayOrReplacedByALinkIsNeitherStandingNorReplaced) {
  fs::rename(root, dir / "Acme (old)");
  EXPECT_FALSE(root_folder_stands(root));
  EXPECT_FALSE(root_folder_replaced(root));
  fs::create_directory_symlink(dir / "Acme (old)", root);
  EXPECT_FALSE(root_folder_stands(root));
  EXPECT_FALSE(root_folder_replaced(root));
}

TEST_P(RootFolder, AnotherFolderAtItsPathIsNotTheDrive) {
  fs::create_directories(dir / "Other");
  fs::rename(root, dir / "Acme (old)");
  for (const bool moved_in : {false, true}) {
    SCOPED_TRACE(moved_in ? "moved in" : "made");
    if (moved_in) {
      fs::remove(root);
      fs::rename(dir / "Other", root);
    } else {
      fs::create_directory(root);
    }
    EXPECT_FALSE(root_folder_stands(root));
    EXPECT_TRUE(root_folder_replaced(root));
  }
}

INSTANTIATE_TEST_SUITE_P(Known, RootFolder, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Attached" : "Registered");
});

// A root that neither this process attached nor the registry holds an identity for (a registry
// written before identities were kept) stands as any folder at its path.
TEST(RootFolderUnknown, AFolderWithNoRecordedIdentityStands) {
  test::TempDir dir;
  const fs::path root = dir / "Acme";
  fs::create_directories(root);
  const char* old = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  EXPECT_TRUE(root_folder_stands(root));
  EXPECT_FALSE(root_folder_replaced(root));
  if (saved) {
    ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace yavorn::writeback
