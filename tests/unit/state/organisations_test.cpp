// Organisation rows, forgetting a drive or every record, and project exclusions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the store's organisation rows and checks which columns and which other tables each
// operation touches. Tests set a row up through the store, take a copy with org(), run one
// operation and compare the whole row, so a change to an unrelated column fails as well. A second
// organisation is often present to show that an update stays within its id. Time comes from the
// fixture's clock, now_, which a test sets before the call that records it. Results have two
// layers: a failed read is an error, while an unknown id is a success holding nothing.
class OrganisationTest : public StoreTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // read the caller gets a default row, so the test goes on and its comparison fails as well
  // instead of reading an empty optional.
  OrganisationRow org(const std::string& id) {
    auto found = store().organisation(id);
    EXPECT_TRUE(found) << found.error().display();
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : OrganisationRow{};
  }

  // An organisation with every column set.
  void add_attached(const std::string& id) {
    // The upsert has to come first: the setters below succeed on an unknown id without making a
    // row. The id is part of the values, so a row mixed up with another organisation's shows. A
    // failed ASSERT here leaves this helper only, not the test that called it.
    ASSERT_TRUE(store().upsert_organisation(id, "Org " + id, true));
    ASSERT_TRUE(store().set_root(id, "C:/Drive/" + id, "root-" + id));
    ASSERT_TRUE(store().set_cursor(id, "cursor-" + id));
    ASSERT_TRUE(store().mark_enumerated(id));
    ASSERT_TRUE(store().set_withdrawn(id, "drive_disabled"));
    ASSERT_TRUE(store().set_drive_access(id, false, "key-" + id));
  }
};

TEST_F(OrganisationTest, ANewOrganisationStartsWritableWithEverythingElseAbsent) {
  ASSERT_TRUE(store().upsert_organisation("o1", "Org", false));
  // The five absent values after enabled are root, sync root, cursor, enumeration time and
  // withdrawn; then come drive_writable as true and an absent access key.
  EXPECT_EQ(org("o1"),
            (OrganisationRow{"o1", "Org", false, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, true, std::nullopt}));
}

// An upsert that replaced the row would lose the root, cursor and access key. The row is filled
// first so that such a loss is visible.
TEST_F(OrganisationTest, UpsertOfAKnownOrganisationChangesOnlyNameAndEnabled) {
  add_attached("o1");
  OrganisationRow before = org("o1");
  ASSERT_TRUE(store().upsert_organisation("o1", "Renamed", false));
  before.name = "Renamed";
  before.enabled = false;
  EXPECT_EQ(org("o1"), before);
}

// An update that matches no row still reports success, so a caller cannot learn from it whether
// the organisation exists. The empty listing at the end shows that set_cursor did not create the
// row either.
TEST_F(OrganisationTest, UnknownIdIsAbsentAndItsUpdatesMatchNothing) {
  auto missing = store().organisation("nobody");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_TRUE(store().set_cursor("nobody", "c"));
  EXPECT_TRUE(store().forget_root("nobody"));
  EXPECT_TRUE(store().delete_organisation("nobody"));
  auto all = store().organisations();
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, IsEmpty());
}

// The ids run against the expected order, so sorting by id would fail. Capital letters come before
// small ones in byte order, which puts "Alpha" before "alpha" and both before "beta".
TEST_F(OrganisationTest, ListsByNameInByteOrder) {
  ASSERT_TRUE(store().upsert_organisation("1", "beta", true));
  ASSERT_TRUE(store().upsert_organisation("2", "Alpha", true));
  ASSERT_TRUE(store().upsert_organisation("3", "alpha", true));
  auto all = store().organisations();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& o : *all) names.push_back(o.name);
  EXPECT_THAT(names, ElementsAre("Alpha", "alpha", "beta"));
}

TEST_F(OrganisationTest, EachUpdateWritesItsOwnColumns) {
  ASSERT_TRUE(store().upsert_organisation("o1", "Org", true));
  ASSERT_TRUE(store().upsert_organisation("o2", "Other", true));
  // Copied before the updates and compared at the end: a statement that missed its condition on
  // the id would change this row too.
  const OrganisationRow other = org("o2");

  ASSERT_TRUE(store().set_root("o1", "C:/Drive/Org", std::nullopt));
  EXPECT_EQ(org("o1").root_path, "C:/Drive/Org");
  EXPECT_EQ(org("o1").sync_root_id, std::nullopt);
  ASSERT_TRUE(store().set_root("o1", "C:/Drive/Org", "sr-1"));
  EXPECT_EQ(org("o1").sync_root_id, "sr-1");

  ASSERT_TRUE(store().set_cursor("o1", "c-1"));
  EXPECT_EQ(org("o1").cursor, "c-1");
  // Passing nothing is how a cursor is cleared; there is no separate call for it, and the same
  // holds for withdrawn and the access key below.
  ASSERT_TRUE(store().set_cursor("o1", std::nullopt));
  EXPECT_EQ(org("o1").cursor, std::nullopt);

  now_->store(1'712'345'678);
  ASSERT_TRUE(store().mark_enumerated("o1"));
  EXPECT_EQ(org("o1").last_enumerated_at, 1'712'345'678);
  ASSERT_TRUE(store().clear_last_enumerated_at("o1"));
  EXPECT_EQ(org("o1").last_enumerated_at, std::nullopt);

  ASSERT_TRUE(store().set_withdrawn("o1", "not_a_member"));
  EXPECT_EQ(org("o1").withdrawn, "not_a_member");
  ASSERT_TRUE(store().set_withdrawn("o1", std::nullopt));
  EXPECT_EQ(org("o1").withdrawn, std::nullopt);

  // Both columns are written by the one call, so a caller that changes the writable flag must pass
  // the key again or lose it.
  ASSERT_TRUE(store().set_drive_access("o1", false, "k-1"));
  EXPECT_FALSE(org("o1").drive_writable);
  EXPECT_EQ(org("o1").access_key, "k-1");
  ASSERT_TRUE(store().set_drive_access("o1", true, std::nullopt));
  EXPECT_TRUE(org("o1").drive_writable);
  EXPECT_EQ(org("o1").access_key, std::nullopt);

  EXPECT_EQ(org("o2"), other);
}

// A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL
// whatever its length. The store has to tell this case from an absent value, or the cursor would
// read back as missing.
TEST_F(OrganisationTest, AnEmptyTextIsStoredAsTextNotAsAbsent) {
  // An empty cursor is a cursor: only an absent one makes the next pass enumerate in full.
  ASSERT_TRUE(store().upsert_organisation("o1", std::string_view(), true));
  ASSERT_TRUE(store().set_cursor("o1", std::string_view()));
  ASSERT_TRUE(store().set_root("o1", std::string_view(), std::string_view()));
  const OrganisationRow row = org("o1");
  EXPECT_EQ(row.name, "");
  EXPECT_EQ(row.cursor, std::optional<std::string>(""));
  EXPECT_EQ(row.root_path, std::optional<std::string>(""));
  EXPECT_EQ(row.sync_root_id, std::optional<std::string>(""));
}

// A clock at -5 is recorded as 0, the lowest time the store writes.
TEST_F(OrganisationTest, TheStoreClockIsNeverBefore1970) {
  ASSERT_TRUE(store().upsert_organisation("o1", "Org", true));
  now_->store(-5);
  ASSERT_TRUE(store().mark_enumerated("o1"));
  EXPECT_EQ(org("o1").last_enumerated_at, 0);
}

// Opens a store of its own without passing a clock. Readings before and after the call enclose the
// recorded time, and the bounds are inclusive because the three can fall in the same second.
TEST_F(OrganisationTest, TheSystemClockIsTheDefault) {
  const auto path = dir_.path() / "system" / "sync.db";
  auto system = Store::open(path);
  ASSERT_TRUE(system);
  ASSERT_TRUE(system->upsert_organisation("o1", "Org", true));
  const std::int64_t before = Store::system_clock_seconds();
  ASSERT_TRUE(system->mark_enumerated("o1"));
  const std::int64_t after = Store::system_clock_seconds();
  auto found = system->organisation("o1");
  ASSERT_TRUE(found && *found && (*found)->last_enumerated_at);
  EXPECT_GE(*(*found)->last_enumerated_at, before);
  EXPECT_LE(*(*found)->last_enumerated_at, after);
}

// The entries stay readable under an id that has no organisation row any more, so removing them is
// a step of its own.
TEST_F(OrganisationTest, DeletingAnOrganisationLeavesItsEntries) {
  ASSERT_TRUE(store().upsert_organisation("o1", "Org", true));
  ASSERT_TRUE(store().upsert_entry(make_entry("o1", "e1", "a")));
  ASSERT_TRUE(store().delete_organisation("o1"));
  auto gone = store().organisation("o1");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
  auto entries = store().entries("o1");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(OrganisationTest, ForgetRootDropsTheEntriesAndTheRootButKeepsTheRest) {
  add_attached("o1");
  add_attached("o2");
  ASSERT_TRUE(store().upsert_entry(make_entry("o1", "e1", "a")));
  ASSERT_TRUE(store().upsert_entry(make_entry("o1", "e2", "a/b")));
  // The same entity id exists in both organisations, so a deletion by entity id alone would take
  // this row as well.
  ASSERT_TRUE(store().upsert_entry(make_entry("o2", "e1", "a")));
  ASSERT_TRUE(store().set_project_excluded("o1", "p1", true));
  auto op = store().enqueue_pending_op("o1", "upload", "{}");
  ASSERT_TRUE(op);
  const OrganisationRow other = org("o2");
  OrganisationRow expected = org("o1");

  ASSERT_TRUE(store().forget_root("o1"));

  // Four columns are emptied: both root columns, the cursor and the enumeration time. The rest of
  // the copy, with the name, withdrawn and drive access, is expected unchanged, as are the
  // exclusions and the queue checked below.
  expected.root_path.reset();
  expected.sync_root_id.reset();
  expected.cursor.reset();
  expected.last_enumerated_at.reset();
  EXPECT_EQ(org("o1"), expected);
  EXPECT_EQ(expected.withdrawn, "drive_disabled");
  auto forgotten = store().entries("o1");
  ASSERT_TRUE(forgotten);
  EXPECT_THAT(*forgotten, IsEmpty());
  EXPECT_EQ(org("o2"), other);
  auto kept = store().entries("o2");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  auto excluded = store().excluded_projects("o1");
  ASSERT_TRUE(excluded);
  EXPECT_THAT(*excluded, ElementsAre("p1"));
  auto queued = store().pending_ops("o1");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 1u);
}

// The count is of organisations, including those that had no cursor to clear: only o2 has one, yet
// the result is 3. Roots and the enumeration time stay, unlike with forget_root.
TEST_F(OrganisationTest, ForgetAllRecordsCountsEveryOrganisation) {
  for (const char* id : {"o1", "o2", "o3"}) {
    ASSERT_TRUE(store().upsert_organisation(id, id, true));
    ASSERT_TRUE(store().set_root(id, std::string("C:/") + id, "sr"));
    ASSERT_TRUE(store().upsert_entry(make_entry(id, "e", "a")));
  }
  ASSERT_TRUE(store().set_cursor("o2", "c"));
  ASSERT_TRUE(store().mark_enumerated("o3"));

  auto count = store().forget_all_records();
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 3u);
  for (const char* id : {"o1", "o2", "o3"}) {
    const OrganisationRow row = org(id);
    EXPECT_EQ(row.cursor, std::nullopt);
    EXPECT_EQ(row.root_path, std::string("C:/") + id);
    EXPECT_EQ(row.sync_root_id, "sr");
    auto entries = store().entries(id);
    ASSERT_TRUE(entries);
    EXPECT_THAT(*entries, IsEmpty());
  }
  EXPECT_EQ(org("o3").last_enumerated_at, now_->load());
}

// One entry and no organisation gives 0, which shows that the count is not of deleted entries and
// that the deletion does not depend on organisation rows.
TEST_F(OrganisationTest, ForgetAllRecordsWithoutOrganisationsStillDeletesEntries) {
  ASSERT_TRUE(store().upsert_entry(make_entry("o1", "e", "a")));
  auto count = store().forget_all_records();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  auto entries = store().entries("o1");
  ASSERT_TRUE(entries);
  EXPECT_THAT(*entries, IsEmpty());
}

TEST_F(OrganisationTest, ProjectExclusionsAreKeptPerOrganisationSortedAndReversible) {
  ASSERT_TRUE(store().set_project_excluded("o1", "p2", true));
  ASSERT_TRUE(store().set_project_excluded("o1", "P9", true));
  ASSERT_TRUE(store().set_project_excluded("o1", "p1", true));
  ASSERT_TRUE(store().set_project_excluded("o2", "p0", true));
  // Including a project that was never excluded succeeds and does not put it on the list.
  ASSERT_TRUE(store().set_project_excluded("o1", "p3", false));
  auto excluded = store().excluded_projects("o1");
  ASSERT_TRUE(excluded);
  EXPECT_THAT(*excluded, ElementsAre("P9", "p1", "p2"));

  ASSERT_TRUE(store().set_project_excluded("o1", "p2", false));
  excluded = store().excluded_projects("o1");
  ASSERT_TRUE(excluded);
  EXPECT_THAT(*excluded, ElementsAre("P9", "p1"));
  // Including again keeps the row, with excluded 0.
  RawDb raw(db_path());
  EXPECT_EQ(raw.integer("SELECT excluded FROM selective_sync WHERE project_id = 'p2'"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM selective_sync WHERE project_id = 'p2'"), 1);
}

TEST_F(OrganisationTest, AListingFailsAsAWholeOnARowItCannotRead) {
  ASSERT_TRUE(store().upsert_organisation("o1", "a", true));
  ASSERT_TRUE(store().upsert_organisation("o2", "b", true));
  RawDb raw(db_path());
  // SQLite keeps a text that is no number as TEXT even in an INTEGER column, so the row can be
  // written but not read as expected. The error counts columns from 0: id is 0 and
  // last_enumerated_at is 6. The readable row o1 is not returned on its own.
  raw.exec("UPDATE organisation SET last_enumerated_at = 'yesterday' WHERE id = 'o2'");
  auto all = store().organisations();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), EngineError::Kind::Store);
  EXPECT_EQ(all.error().display(),
            "store: column 6 (last_enumerated_at): expected INTEGER, found TEXT");
}

}  // namespace
}  // namespace yavorn::state::testing
