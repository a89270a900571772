// Kept files, retracted edits and the conflict journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds nothing to StoreTest. The tests write and read through store(), and open the same database
// with RawDb where they must see a stored column directly or plant a value behind the store's
// back.
class KeptTest : public StoreTest {};

// Only the organisation and path vary, so a second call with the same arguments rebuilds an equal
// value and tests can use it as the expected row. Every optional field is filled, which lets a
// replacement with absent values show up.
KeptFile kept(std::string org, std::string path) {
  return KeptFile{std::move(org), std::move(path), "e-1", 4, 1024, 1'700'000'000'500, "Y2hr"};
}

RetractedEdit retracted(std::string org, std::string path) {
  return RetractedEdit{std::move(org), std::move(path),   "doc-1", "p1", "a.dwg",
                       2048,           1'700'000'000'700, "cmV0"};
}

TEST_F(KeptTest, KeptFilesAreListedPerOrganisationByPathAndReplacedByPath) {
  // Inserted in reverse path order, so a listing in insertion order would fail the check below.
  ASSERT_TRUE(store().upsert_kept_file(kept("o1", "b/z.txt")));
  ASSERT_TRUE(store().upsert_kept_file(kept("o1", "a.txt")));
  ASSERT_TRUE(store().upsert_kept_file(kept("o2", "a.txt")));
  // Recording the path again replaces everything but the key, absent values included.
  const KeptFile bare{"o1",         "b/z.txt",    std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt};
  // Shares its organisation and path with the first row, so it must overwrite that row: the list
  // stays at two entries and none of the old optional values survive.
  ASSERT_TRUE(store().upsert_kept_file(bare));

  auto listed = store().kept_files("o1");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_THAT(*listed, ElementsAre(kept("o1", "a.txt"), bare));
}

TEST_F(KeptTest, KeptFilesAreDeletedPerOrganisationOrAllTogether) {
  ASSERT_TRUE(store().upsert_kept_file(kept("o1", "a")));
  ASSERT_TRUE(store().upsert_kept_file(kept("o1", "b")));
  ASSERT_TRUE(store().upsert_kept_file(kept("o2", "a")));
  ASSERT_TRUE(store().upsert_kept_file(kept("o3", "a")));

  ASSERT_TRUE(store().delete_organisation_kept_files("o1"));
  auto o1 = store().kept_files("o1");
  ASSERT_TRUE(o1);
  EXPECT_THAT(*o1, IsEmpty());
  auto o2 = store().kept_files("o2");
  ASSERT_TRUE(o2);
  EXPECT_EQ(o2->size(), 1u);

  auto count = store().delete_all_kept_files();
  ASSERT_TRUE(count);
  // Four rows were written and two went with o1, which leaves one each for o2 and o3.
  EXPECT_EQ(*count, 2u);
  // Deleting from an empty table is a success that reports zero, not an error.
  auto again = store().delete_all_kept_files();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(KeptTest, RetractedEditsAreFoundByExactPathAndReplacedByPath) {
  ASSERT_TRUE(store().upsert_retracted_edit(retracted("o1", "Plans/a.dwg")));
  auto exact = store().retracted_edit("o1", "Plans/a.dwg");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, retracted("o1", "Plans/a.dwg"));
  // The first lookup differs only in letter case, the second only in organisation. Not finding an
  // edit is still a successful call, so the result is checked first and then the empty optional
  // inside it.
  for (auto missing :
       {store().retracted_edit("o1", "plans/a.dwg"), store().retracted_edit("o2", "Plans/a.dwg")}) {
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
  }

  const RetractedEdit replaced{"o1",    "Plans/a.dwg", "doc-2",      std::nullopt,
                               "b.dwg", std::nullopt,  std::nullopt, std::nullopt};
  ASSERT_TRUE(store().upsert_retracted_edit(replaced));
  auto read = store().retracted_edit("o1", "Plans/a.dwg");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, replaced);
  RawDb raw(db_path());
  // In SQLite, quote() gives NULL for a null column but '' for an empty string, so this proves the
  // absent project is stored as a real null.
  EXPECT_EQ(raw.text("SELECT quote(project_id) FROM retracted_edit"), "NULL");
}

TEST_F(KeptTest, RetractedEditsAreListedByPathAndDeletedByPathOrganisationOrAll) {
  for (const char* path : {"z", "m", "a"}) {
    ASSERT_TRUE(store().upsert_retracted_edit(retracted("o1", path)));
  }
  ASSERT_TRUE(store().upsert_retracted_edit(retracted("o2", "a")));
  ASSERT_TRUE(store().upsert_retracted_edit(retracted("o3", "a")));

  auto listed = store().retracted_edits("o1");
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed,
              ElementsAre(retracted("o1", "a"), retracted("o1", "m"), retracted("o1", "z")));

  ASSERT_TRUE(store().delete_retracted_edit("o1", "m"));
  // Deleting a path that has no row succeeds and leaves the other rows alone.
  ASSERT_TRUE(store().delete_retracted_edit("o1", "missing"));
  listed = store().retracted_edits("o1");
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre(retracted("o1", "a"), retracted("o1", "z")));

  ASSERT_TRUE(store().delete_organisation_retracted_edits("o1"));
  listed = store().retracted_edits("o1");
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, IsEmpty());

  auto count = store().delete_all_retracted_edits();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
}

TEST_F(KeptTest, ConflictsAreJournalledWithIncreasingIdsAndTheStoreTime) {
  // The store takes created_at from this clock, so setting it before each call makes the
  // journalled times predictable.
  now_->store(1'710'000'000);
  auto first = store().record_conflict("o1", std::nullopt, "a.txt", "a (conflicted copy).txt",
                                       "both sides changed the file");
  ASSERT_TRUE(first) << first.error().display();
  now_->store(1'710'000'005);
  auto second =
      store().record_conflict("o1", "e-2", "b.txt", "b.txt", "a file of that name already exists");
  ASSERT_TRUE(second);
  // Only the order of the ids matters; the expected rows below are built from the returned values.
  EXPECT_GT(*second, *first);

  RawDb raw(db_path());
  // Joining a null with || makes the whole SQL result null, so entity_id goes through quote().
  // That is also why the second row shows 'e-2' in quotes.
  EXPECT_THAT(
      raw.texts("SELECT id || '|' || organisation_id || '|' || quote(entity_id) || '|' || "
                "path || '|' || conflicted_copy_path || '|' || reason || '|' || "
                "created_at FROM conflict ORDER BY id"),
      ElementsAre(
          std::to_string(*first) + "|o1|NULL|a.txt|a (conflicted copy).txt|both sides changed the "
                                   "file|1710000000",
          std::to_string(*second) + "|o1|'e-2'|b.txt|b.txt|a file of that name already exists|"
                                    "1710000005"));
}

TEST_F(KeptTest, ANegativeStoredSizeFailsTheListing) {
  ASSERT_TRUE(store().upsert_kept_file(kept("o1", "a")));
  RawDb raw(db_path());
  // Written with raw SQL to replace the valid size of 1024; no WHERE is needed because the table
  // holds one row.
  raw.exec("UPDATE kept_file SET local_size = -1");
  auto listed = store().kept_files("o1");
  // One unreadable row fails the whole listing with a Store error instead of being skipped or
  // returned with a wrong size.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::Store);
}

}  // namespace
}  // namespace yavorn::state::testing
