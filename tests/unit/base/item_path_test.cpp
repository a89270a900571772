/*
 * Checks the helpers that take apart and build slash-separated item paths. One group works purely
 * on text and accepts whatever it is given: path_depth, file_name, sibling_path and
 * join_item_path. The stricter group, item_path_components and join_drive_path, returns no value
 * for a path with a refused component, and this is the step that turns an item path into a place
 * on disk.
 */
#include "base/item_path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace yavorn {
namespace {

// Depth is a count of slashes, not of segments, so a leading, trailing or doubled slash adds to
// it: "a//b" gives 2.
TEST(ItemPath, DepthCountsEverySlash) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"Plans", 0},
      {"Plans/2024", 1},
      {"/Plans", 1},
      {"Plans/", 1},
      {"a//b", 2},
      {"/", 1},
      {"///", 3},
      {"Organisation/Plans/2024/x.pdf", 3},
      {"\xC3\xA9/\xC3\xBC", 1},
  };
  for (const auto& [path, depth] : cases) EXPECT_EQ(path_depth(path), depth) << path;
}

TEST(ItemPath, FileNameIsTheLastSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Organisation/Plans/a.dwg", "a.dwg"},
      {"a.dwg", "a.dwg"},
      {"Organisation/Plans/", ""},
      {"/x", "x"},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name(path), name) << path;
}

TEST(ItemPath, SiblingAndJoinedPaths) {
  EXPECT_EQ(sibling_path("Organisation/Plans/a.dwg", "a (1).dwg"), "Organisation/Plans/a (1).dwg");
  EXPECT_EQ(sibling_path("a.dwg", "b.dwg"), "b.dwg");
  // Everything after the last slash is replaced. Here that part is empty, so the name is simply
  // appended.
  EXPECT_EQ(sibling_path("Organisation/Plans/", "x"), "Organisation/Plans/x");
  EXPECT_EQ(sibling_path("/a", "b"), "/b");
  // The name is not checked or cleaned.
  EXPECT_EQ(sibling_path("A/b", "c/../d"), "A/c/../d");

  EXPECT_EQ(join_item_path("Organisation/Plans", "a.dwg"), "Organisation/Plans/a.dwg");
  // An empty parent adds no slash, which keeps top-level items free of a leading one; an empty
  // name still leaves the slash behind.
  EXPECT_EQ(join_item_path("", "Organisation"), "Organisation");
  EXPECT_EQ(join_item_path("Projects", ""), "Projects/");
}

// One bad component refuses the whole path, wherever it stands. Joined as written, "../a" would
// climb out of the root folder.
TEST(ItemPath, RefusesDotsColonsAndBackslashes) {
  const std::vector<std::string> refused = {
      ".",     "..",   "a/./b", "a/../b", "a/..",  "../a",    "C:x",
      "a/b:c", "a\\b", "x/\\",  ":",      "a/b/.", "a//../b",
  };
  for (const auto& path : refused) {
    EXPECT_FALSE(item_path_components(path).has_value()) << path;
    EXPECT_FALSE(join_drive_path("/root", path).has_value()) << path;
  }

  using Components = std::vector<std::string_view>;
  // Empty segments are dropped, not refused, so "" and "/" give an empty list, which is different
  // from no value.
  const std::vector<std::pair<std::string, Components>> allowed = {
      {"Organisation/A/b.txt", {"Organisation", "A", "b.txt"}},
      {"a//b/", {"a", "b"}},
      {"/a", {"a"}},
      {"", {}},
      {"/", {}},
      {"...", {"..."}},
      {".hidden/..b/b..", {".hidden", "..b", "b.."}},
      {"a b/\xC3\xA9", {"a b", "\xC3\xA9"}},
  };
  for (const auto& [path, components] : allowed) {
    const auto got = item_path_components(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, components) << path;
  }

  for (const auto& component : {".", "..", "a:b", "a\\b"}) {
    EXPECT_TRUE(is_refused_component(component)) << component;
  }
  // Only exactly "." and ".." are refused for their dots; longer names may begin or end with them.
  for (const auto& component : {"...", ".a", "a.", "a b"}) {
    EXPECT_FALSE(is_refused_component(component)) << component;
  }
}

// An item path with a leading slash must still land under the root. Appending "/" directly with
// the filesystem operator would replace the root, whereas joining by components yields the root
// itself.
TEST(ItemPath, JoinsOntoTheRootFolder) {
  const std::filesystem::path root = "/home/u/Yavorn Drive/Acme";
  const std::vector<std::pair<std::string, std::filesystem::path>> cases = {
      {"Organisation/A/b.txt", root / "Organisation" / "A" / "b.txt"},
      {"a//b/", root / "a" / "b"},
      {"", root},
      {"/", root},
      {".hidden", root / ".hidden"},
  };
  for (const auto& [item, expected] : cases) {
    const auto joined = join_drive_path(root, item);
    ASSERT_TRUE(joined.has_value()) << item;
    // Compared as text because path equality treats "a//b" and "a/b" as the same and would miss a
    // doubled separator.
    EXPECT_EQ(joined->string(), expected.string()) << item;
  }
}

}  // namespace
}  // namespace yavorn
