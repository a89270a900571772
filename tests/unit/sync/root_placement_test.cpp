// Where each organisation's drive is placed in the roots folder, and that a drive taken off
// this computer keeps its folder for its kept edits.
#include "sync/root_placement.h"

#include "state/kept_files.h"
#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

using testing::SyncTest;

// A name is used as it is when its folder is free, and otherwise gets the start of the
// organisation's id in brackets.
TEST(PlacementName, Cases) {
  const std::filesystem::path roots = "/r";
  struct Case {
    const char* what;
    const char* name;
    const char* id;
    std::set<std::string> taken;
    const char* expected;
  };
  // At most six characters of the id are added: org123456 gives org123, and ab is used whole.
  // Taken folders are compared by full path, so /other/Acme does not block /r/Acme. The kept-files
  // name is reserved in whatever case it is written, and a colon or slash becomes a space.
  const Case cases[] = {
      {"free", "Acme", "org123456", {}, "Acme"},
      {"taken", "Acme", "org123456", {"/r/Acme"}, "Acme (org123)"},
      {"taken elsewhere only", "Acme", "org123456", {"/other/Acme"}, "Acme"},
      {"the kept-files folder", "kept FILES", "abcdefgh", {}, "kept FILES (abcdef)"},
      {"a short id", "Kept files", "ab", {}, "Kept files (ab)"},
      {"characters replaced", "A:B/C", "x", {}, "A B C"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placement_name(c.name, c.id, roots, c.taken), c.expected) << c.what;
  }
}

// True for a direct child only: /r/a/Acme is one level too deep. A slash at the end of either path
// makes no difference.
TEST(LiesIn, Cases) {
  EXPECT_TRUE(lies_in("/r/Acme", "/r"));
  EXPECT_TRUE(lies_in("/r/Acme/", "/r"));
  EXPECT_TRUE(lies_in("/r/Acme", "/r/"));
  EXPECT_FALSE(lies_in("/old/Acme", "/r"));
  EXPECT_FALSE(lies_in("/r/a/Acme", "/r"));
  EXPECT_FALSE(lies_in("/", "/r"));
}

class RootPlacement : public SyncTest {};

// The order of the calls decides: the first organisation placed gets the plain name, and the
// second finds that folder taken.
TEST_F(RootPlacement, TwoOrganisationsOfOneNameGetTwoFolders) {
  organisation("o1aaaaaa", "Acme");
  organisation("o2bbbbbb", "Acme");
  auto first = context->follow_root(**store->organisation("o1aaaaaa"));
  ASSERT_TRUE(first) << first.error().display();
  auto second = context->follow_root(**store->organisation("o2bbbbbb"));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(first->root, dir / "roots" / "Acme");
  EXPECT_EQ(second->root, dir / "roots" / "Acme (o2bbbb)");
  // The chosen folder is stored in the organisation's row, which is how later calls can find it
  // again.
  EXPECT_EQ((*store->organisation("o2bbbbbb"))->root_path, second->root.string());
  // Placed once, the folder stays.
  auto again = context->follow_root(**store->organisation("o1aaaaaa"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->root, first->root);
}

TEST_F(RootPlacement, AWithdrawnDrivesFolderGoesToNoOtherOrganisation) {
  // The first Acme was taken off this computer: no root, but kept edits in its old folder.
  organisation("gone11", "Acme");
  std::filesystem::create_directories(dir / "roots" / "Acme" / "Organisation");
  state::KeptFile kept;
  kept.organisation_id = "gone11";
  kept.path = "Organisation/edit.txt";
  // The kept file is what ties the old folder to its organisation, as the row has no root path to
  // do so.
  ASSERT_TRUE(store->upsert_kept_file(kept));
  organisation("new222", "Acme");

  auto other = context->follow_root(**store->organisation("new222"));
  ASSERT_TRUE(other) << other.error().display();
  // The id is six characters long, so it appears whole in the name.
  EXPECT_EQ(other->root, dir / "roots" / "Acme (new222)");

  // Back: it returns to the folder that holds its edits.
  auto back = context->follow_root(**store->organisation("gone11"));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->root, dir / "roots" / "Acme");
}

TEST_F(RootPlacement, AnUnlistedOrganisationWithKeptEditsIsNotForgotten) {
  organisation("listed", "Listed");
  // These two are written to the local store directly, not set up by the fixture's organisation()
  // like the first. They differ in the kept file added below, and that decides which one stays.
  ASSERT_TRUE(store->upsert_organisation("kept", "Kept", true));
  ASSERT_TRUE(store->upsert_organisation("empty", "Empty", true));
  state::KeptFile kept;
  kept.organisation_id = "kept";
  kept.path = "Organisation/edit.txt";
  ASSERT_TRUE(store->upsert_kept_file(kept));
  auto refreshed = context->refresh_organisations({});
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  // The star unwraps the store's result; what is tested is whether the optional inside holds a
  // row.
  EXPECT_TRUE(*store->organisation("kept"));
  EXPECT_FALSE(*store->organisation("empty"));
}

}  // namespace
}  // namespace yavorn::sync
