// The orders listings are applied in, and the filters that pick items out of them.
#include "remote/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yavorn::remote {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wire::EntityType;

// The id may be left out when a test compares paths only; tests with equal paths pass one, since
// nothing else tells two such entries apart.
wire::DriveEntry entry(std::string path, std::string id = {}) {
  wire::DriveEntry e;
  e.path = std::move(path);
  e.entity_id = std::move(id);
  return e;
}

std::vector<std::string> paths(const std::vector<wire::DriveEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

std::vector<std::string> ids(const std::vector<wire::DriveEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.entity_id);
  return out;
}

// A case names only the fields its order or filter depends on. The organisation is the same for
// each row, so it can't influence a result.
state::EntryRow row(std::string path, EntityType type = EntityType::Document, std::string id = {}) {
  state::EntryRow r;
  r.organisation_id = "org";
  r.path = std::move(path);
  r.entity_type = type;
  r.entity_id = std::move(id);
  return r;
}

std::vector<std::string> row_ids(const std::vector<state::EntryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.entity_id);
  return out;
}

TEST(EntryOrder, ShallowerFirstThenPathBytes) {
  // Archive, Plans and Plans 2024 hold no slash, so they have depth 0 and are ordered by bytes,
  // Plans first because it is a prefix of Plans 2024. Plans/2024 has depth 1 and goes last.
  std::vector<wire::DriveEntry> list = {entry("Plans"), entry("Plans/2024"), entry("Plans 2024"),
                                        entry("Archive")};
  sort_entries_by_depth(list);
  EXPECT_THAT(paths(list), ElementsAre("Archive", "Plans", "Plans 2024", "Plans/2024"));
}

TEST(EntryOrder, ComparesBytesNotLettersAndKeepsEqualPathsInOrder) {
  // "Z" (0x5A) before "a" (0x61); "é" (0xC3 0xA9) after every ASCII letter; equal paths keep
  // their listed order.
  std::vector<wire::DriveEntry> list = {entry("a/x", "1"),  entry("\xC3\xA9", "2"),
                                        entry("same", "3"), entry("Z", "4"),
                                        entry("same", "5"), entry("a", "6")};
  sort_entries_by_depth(list);
  // Ids are compared because the two entries named "same" have equal paths: 3 before 5 shows the
  // sort is stable. "a/x" (id 1) ends last through its depth. Bytes must compare as unsigned,
  // since 0xC3 in a signed char is negative and would put "é" first.
  EXPECT_THAT(ids(list), ElementsAre("4", "6", "3", "5", "2", "1"));
}

TEST(EntryOrder, EverySlashCountsTowardsDepth) {
  const struct {
    std::string a, b;
    bool a_first;
  } cases[] = {
      {"b", "a/b", true},       // depth 0 before depth 1 whatever the bytes
      {"z/", "a/b", false},     // trailing "/" counts: both depth 1, bytes decide
      {"a//b", "a/b/c", true},  // a doubled "/" counts twice: equal depth, bytes decide
      {"/x", "a", false},       // leading "/" counts
      {"a", "a", false},        // identical: neither first
  };
  for (const auto& c : cases) {
    // The comparator is called directly, so the case of two identical paths can be checked: it
    // must answer false, as a strict ordering requires. For "a//b" against "a/b/c" both have two
    // slashes and the third byte decides, "/" (0x2F) before "b" (0x62).
    EXPECT_EQ(tree_order(entry(c.a), entry(c.b)), c.a_first) << c.a << " vs " << c.b;
  }
}

TEST(ChangeKindOrder, FoldersThenDocumentsThenProjectKindsKeepingPageOrder) {
  const auto change = [](EntityType type, std::string id) {
    wire::DeltaChange c;
    c.entity_type = type;
    c.entity_id = std::move(id);
    return c;
  };
  std::vector<wire::DeltaChange> list = {
      change(EntityType::Document, "A"), change(EntityType::ProjectRoot, "P"),
      change(EntityType::Folder, "F"),   change(EntityType::ProjectDocument, "X"),
      change(EntityType::Document, "B"), change(EntityType::ProjectInbox, "I")};
  sort_changes_by_kind(list);
  std::vector<std::string> order;
  for (const auto& c : list) order.push_back(c.entity_id);
  EXPECT_THAT(order, ElementsAre("F", "A", "B", "P", "X", "I"));
}

TEST(PartOrder, ByNumberNotText) {
  // Compared as text, "10" would come before "2" and the parts would be joined in the wrong order.
  std::vector<wire::UploadPart> list = {{10, "x"}, {2, "y"}, {1, "z"}};
  sort_parts_by_number(list);
  EXPECT_THAT(list, ElementsAre(wire::UploadPart{1, "z"}, wire::UploadPart{2, "y"},
                                wire::UploadPart{10, "x"}));
}

TEST(RowDepthOrder, DeepestFirstAndEqualDepthsStayInOrder) {
  std::vector<state::EntryRow> list = {
      row("x/y/z", EntityType::Document, "xyz"), row("x", EntityType::Folder, "x"),
      row("x/y", EntityType::Folder, "xy"), row("w/v", EntityType::Document, "wv")};
  sort_rows_by_depth(list);
  // "x/y" and "w/v" both have one slash and keep their listed order, although "w" sorts before
  // "x". Unlike sort_entries_by_depth, this sort runs from deep to shallow, so a folder's contents
  // come before the folder.
  EXPECT_THAT(row_ids(list), ElementsAre("xyz", "xy", "wv", "x"));
  // Rows move whole.
  EXPECT_EQ(list[0].path, "x/y/z");
  EXPECT_EQ(list[3].entity_type, EntityType::Folder);
}

TEST(RowDepthOrder, PathBytesDoNotCountAtEqualDepth) {
  std::vector<state::EntryRow> list = {row("b/z", EntityType::Document, "1"),
                                       row("a/a", EntityType::Document, "2")};
  // With bytes as a tie-break "a/a" would move ahead of "b/z"; the ids show that it stays second.
  sort_rows_by_depth(list);
  EXPECT_THAT(row_ids(list), ElementsAre("1", "2"));
}

TEST(RetainListedParts, KeepsOnlyPartsTheSessionLists) {
  const std::vector<wire::PartUrl> listed = {{1, "u1"}, {3, "u3"}};
  // The number alone decides what is kept: part 2 isn't listed and drops out. The survivors still
  // carry their own ETags "a" and "c", and take nothing from the listed URLs.
  EXPECT_THAT(retain_listed_parts({{1, "a"}, {2, "b"}, {3, "c"}}, listed),
              ElementsAre(wire::UploadPart{1, "a"}, wire::UploadPart{3, "c"}));
  EXPECT_THAT(retain_listed_parts({}, listed), IsEmpty());
  // Listed twice, kept once.
  EXPECT_THAT(retain_listed_parts({{2, "b"}}, {{2, "u2"}, {2, "u2"}}),
              ElementsAre(wire::UploadPart{2, "b"}));
}

TEST(ProjectRoots, RetainKeepsRootsInOrder) {
  std::vector<state::EntryRow> rows = {row("Projects/A", EntityType::ProjectRoot, "A"),
                                       row("Projects/A/Inbox", EntityType::ProjectInbox, "A:inbox"),
                                       row("Projects/B", EntityType::ProjectRoot, "B"),
                                       row("Organisation/f", EntityType::Folder, "f")};
  // The entity type decides, not the path: the inbox lies below Projects/A but is no root, so it
  // is left out.
  EXPECT_THAT(row_ids(retain_project_roots(rows)), ElementsAre("A", "B"));
  EXPECT_THAT(retain_project_roots({row("x", EntityType::Folder)}), IsEmpty());
}

TEST(ProjectRoots, CloneLeavesInputAloneAndCopiesAreIndependent) {
  const std::vector<state::EntryRow> rows = {row("Projects/A", EntityType::ProjectRoot, "A"),
                                             row("d", EntityType::Document, "d")};
  const std::vector<state::EntryRow> before = rows;
  auto copies = clone_project_roots(rows);
  ASSERT_THAT(row_ids(copies), ElementsAre("A"));
  // Changing a copy after the call shows that it shares no storage with its source row. The ASSERT
  // above guards this index, which needs at least one copy.
  copies[0].path = "changed";
  EXPECT_EQ(rows, before);
}

}  // namespace
}  // namespace yavorn::remote
