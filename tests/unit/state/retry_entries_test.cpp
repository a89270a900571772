// Items whose apply failed, kept for the next pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the store's record of entities to retry through keeping, counting failures, listing and
// dropping, with organisations kept apart. The fixture can also put the state file back to a shape
// without the retry table: it closes the store, drops the table over a raw connection and opens
// the same path again. The last test depends on that order, with data written before the reopening
// and read after it.
class RetryTest : public StoreTest {
 protected:
  // The file as the agent before this table left it: every other table, version 9.
  void reopen_without_retry_table() {
    // The store lets go of the file before the raw connection alters it, and the inner scope ends
    // that connection before the reopening.
    store_.reset();
    {
      RawDb raw(db_path());
      raw.exec("DROP TABLE retry_entry");
      // The version stays 9 with the table gone, so the number alone cannot tell Store::open that
      // the table is missing.
      ASSERT_EQ(raw.integer("PRAGMA user_version"), 9);
    }
    auto opened = Store::open(db_path(), clock());
    ASSERT_TRUE(opened) << opened.error().display();
    store_.emplace(std::move(*opened));
  }
};

// Serves both as input and as expected row, so the default of 0 attempts also states what a
// freshly kept entity lists.
RetryEntry retry_entry(std::string org, std::string entity, EntityType type = EntityType::Document,
                       std::optional<std::string> project = std::nullopt,
                       std::int64_t attempts = 0) {
  return RetryEntry{std::move(org), std::move(entity), type, std::move(project), attempts};
}

TEST_F(RetryTest, EntitiesAreKeptPerOrganisationAndCountTheirFailedRetries) {
  ASSERT_TRUE(store().keep_for_retry(retry_entry("o1", "d2")));
  ASSERT_TRUE(store().keep_for_retry(retry_entry("o1", "f1", EntityType::Folder)));
  ASSERT_TRUE(store().keep_for_retry(retry_entry("o2", "d2")));
  ASSERT_TRUE(store().keep_for_retry(retry_entry("o1", "p1", EntityType::ProjectDocument, "pr")));

  auto counted = store().count_retry_failure("o1", "d2");
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(*counted, 1);
  // The returned value is the count after this failure, so a second call gives 2.
  EXPECT_EQ(*store().count_retry_failure("o1", "d2"), 2);
  // Kept again by a later failure: the count goes on.
  ASSERT_TRUE(store().keep_for_retry(retry_entry("o1", "d2")));
  EXPECT_EQ(*store().count_retry_failure("o1", "d2"), 3);
  // An entity that was not kept yields 0 instead of an error, and the listing below shows that
  // counting it adds no row.
  EXPECT_EQ(*store().count_retry_failure("o1", "unknown"), 0);

  auto listed = store().retry_entries("o1");
  ASSERT_TRUE(listed) << listed.error().display();
  // ElementsAre also fixes the order. Keeping d2 twice leaves a single row, with its 3 failures.
  EXPECT_THAT(*listed, ElementsAre(retry_entry("o1", "d2", EntityType::Document, std::nullopt, 3),
                                   retry_entry("o1", "f1", EntityType::Folder),
                                   retry_entry("o1", "p1", EntityType::ProjectDocument, "pr")));

  ASSERT_TRUE(store().drop_retry_entry("o1", "d2"));
  EXPECT_THAT(*store().retry_entries("o1"),
              ElementsAre(retry_entry("o1", "f1", EntityType::Folder),
                          retry_entry("o1", "p1", EntityType::ProjectDocument, "pr")));
  // The same entity id under o2 survives the drop and still has 0 attempts, untouched by o1's
  // counting.
  EXPECT_THAT(*store().retry_entries("o2"), ElementsAre(retry_entry("o2", "d2")));
  EXPECT_THAT(*store().retry_entries("o3"), IsEmpty());
}

TEST_F(RetryTest, AStoreWrittenWithoutTheTableOpensUnchangedAndGainsIt) {
  ASSERT_TRUE(store().upsert_organisation("o1", "Org", true));
  reopen_without_retry_table();
  EXPECT_EQ((*store().organisation("o1"))->name, "Org");
  ASSERT_TRUE(store().keep_for_retry(retry_entry("o1", "d1")));
  EXPECT_THAT(*store().retry_entries("o1"), ElementsAre(retry_entry("o1", "d1")));
}

}  // namespace
}  // namespace yavorn::state::testing
