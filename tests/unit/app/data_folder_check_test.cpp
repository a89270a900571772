// Which folders on the way to the data folder another user could change.
#include "app/data_folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "support/temp_dir.h"

namespace yavorn::app {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 54321;
constexpr uid_t kOther = 54322;

TEST(DataFolderCheck, OwnersWriteBitsAndStickinessOfEveryFolderOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other uids";
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t agent;
    bool refused;
  } cases[] = {
      {"root's, closed", 0, 0, 0755, kUser, false},
      {"the agent's own", kUser, kUser, 0755, kUser, false},
      {"another user's", kOther, kOther, 0755, kUser, true},
      {"root's, everyone writes", 0, 0, 0777, kUser, true},
      {"root's, everyone writes, sticky", 0, 0, 01777, kUser, false},
      {"the agent's, everyone writes, sticky", kUser, kUser, 01777, kUser, false},
      {"another user's, sticky", kOther, kOther, 01777, kUser, true},
      {"group writes, the agent's group", 0, kUser, 0775, kUser, false},
      {"group writes, another group", 0, kOther, 0775, kUser, true},
      {"group writes, another group, sticky", 0, kOther, 01775, kUser, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Each case in the folder itself and in a folder above it; a data folder not made yet is
    // judged by the folders above it.
    const fs::path above = dir / "above";
    const fs::path data = above / "data";
    fs::create_directories(data);
    for (const fs::path& changed : {data, above}) {
      ASSERT_EQ(::chown(changed.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
      const auto found = folder_others_can_change(data, c.agent, c.agent);
      EXPECT_EQ(found, c.refused ? std::optional<fs::path>(changed) : std::nullopt) << changed;
      EXPECT_EQ(folder_others_can_change(data / "not made" / "yet", c.agent, c.agent), found);
      ASSERT_EQ(::chown(changed.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(changed.c_str(), 0755), 0);
    }
  }
}

TEST(DataFolderCheck, ARelativeFolderAndOneReachedThroughALinkAreJudgedWhereTheyLead) {
  test::TempDir dir;
  fs::create_directories(dir / "open" / "inner");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  fs::create_directories(dir / "closed");
  fs::create_symlink(dir / "open" / "inner", dir / "closed" / "link");
  EXPECT_EQ(folder_others_can_change(dir / "closed" / "link" / "data", ::geteuid(), ::getegid()),
            dir / "open");

  const fs::path old = fs::current_path();
  fs::current_path(dir / "open" / "inner");
  const auto relative = folder_others_can_change("data", ::geteuid(), ::getegid());
  fs::current_path(old);
  EXPECT_EQ(relative, dir / "open");
  EXPECT_EQ(folder_others_can_change(dir / "closed", ::geteuid(), ::getegid()), std::nullopt);
}

}  // namespace
}  // namespace yavorn::app
