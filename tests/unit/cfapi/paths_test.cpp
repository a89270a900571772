// The binding's path helpers.
#include "cfapi/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/files/fs.h"

namespace yavorn::cfapi {
namespace {

TEST(VerbatimPath, FollowsTheRulesStepByStep) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:/Users/a/b", "\\\\?\\C:\\Users\\a\\b"},
      {"c:\\x", "\\\\?\\c:\\x"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"//?/C:/x", "\\\\?\\C:\\x"},
      {"\\\\?\\", "\\\\?\\"},
      {"\\\\srv\\share\\f", "\\\\?\\UNC\\srv\\share\\f"},
      {"\\\\.\\device", "\\\\?\\UNC\\.\\device"},
      {"x/y", "x\\y"},
      {"C:", "C:"},
      {"C:x", "C:x"},
      {"1:\\x", "1:\\x"},
      {"/", "\\"},
      {"", ""},
      {"/tmp/root/a", "\\tmp\\root\\a"},
  };
  for (const auto& [given, verbatim] : cases) EXPECT_EQ(to_verbatim_path(given), verbatim) << given;
}

TEST(VerbatimPath, TheHostReadsItBackAsThePosixPath) {
  // The paths hold a space, the bare root and a single component, so the trip there and back must
  // keep the leading slash.
  for (const std::string path : {"/tmp/root/Organisation/A b/c.txt", "/", "/a"}) {
    EXPECT_EQ(host::fs::to_posix_path(to_verbatim_path(path)), path);
  }
}

TEST(JoinRelative, JoinsCleanComponentsAndRefusesTheRest) {
  const std::string root = "/home/u/Yavorn Drive/Org";
  // Empty components drop out, so a//b/ joins as a/b and / gives the root itself. One component
  // that is . or .., or that holds a colon or backslash, refuses the whole item, while ... counts
  // as an ordinary name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Organisation/A/b.txt", root + "/Organisation/A/b.txt"},
      {"a//b/", root + "/a/b"},
      {"/a", root + "/a"},
      {"", root},
      {"/", root},
      {"...", root + "/..."},
      {".hidden/x", root + "/.hidden/x"},
      {"a/./b", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"C:x", std::nullopt},
      {"a/b:c", std::nullopt},
      {"a\\b", std::nullopt},
      {"ok/..\\x", std::nullopt},
  };
  for (const auto& [item, joined] : cases) EXPECT_EQ(join_relative(root, item), joined) << item;
  EXPECT_EQ(join_relative("/r/", "a/b"), "/r/a/b") << "no doubled separator";
}

TEST(LongPathName, HasNoShortNamesToExpand) {
  // Even the 8.3 form PROGRA~1 comes back unchanged.
  for (const std::string path : {"/tmp/none/x", "\\\\?\\C:\\PROGRA~1", "relative"}) {
    EXPECT_EQ(long_path_name(path), path);
  }
}

}  // namespace
}  // namespace yavorn::cfapi
