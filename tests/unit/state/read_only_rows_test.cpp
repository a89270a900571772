// The read-only documents a guard pass makes read-only again, read through their own index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

class ReadOnlyRowsTest : public StoreTest {};

// Only the organisation's read-only documents the user has not changed, by entity id; a type
// text no kind reads as counts as a document, as it does when the row is read whole.
TEST_F(ReadOnlyRowsTest, AreTheOrganisationsCleanReadOnlyDocumentsByEntityId) {
  struct Row {
    const char* org;
    const char* id;
    EntityType type;
    bool read_only;
    LocalState local;
    bool listed;
  };
  const Row rows[] = {
      {"o1", "d3", EntityType::Document, true, LocalState::Placeholder, true},
      {"o1", "d1", EntityType::ProjectDocument, true, LocalState::Hydrated, true},
      {"o1", "d2", EntityType::Document, true, LocalState::Pinned, true},
      {"o1", "dirty", EntityType::Document, true, LocalState::Dirty, false},
      {"o1", "writable", EntityType::Document, false, LocalState::Placeholder, false},
      {"o1", "folder", EntityType::Folder, true, LocalState::Placeholder, false},
      {"o1", "root", EntityType::ProjectRoot, true, LocalState::Placeholder, false},
      {"o1", "inbox", EntityType::ProjectInbox, true, LocalState::Placeholder, false},
      {"o1", "later", EntityType::Document, true, LocalState::Placeholder, true},
      {"o2", "d0", EntityType::Document, true, LocalState::Placeholder, false},
  };
  for (const Row& r : rows) {
    EntryRow row = make_entry(r.org, r.id, std::string("Organisation/") + r.id, r.type);
    row.read_only = r.read_only;
    row.local_state = r.local;
    ASSERT_TRUE(store().upsert_entry(row));
  }
  {
    RawDb raw(db_path());
    raw.exec("UPDATE entry SET entity_type = 'kind-of-later' WHERE entity_id = 'later'");
  }
  std::vector<ReadOnlyDocument> expected;
  for (const char* id : {"d1", "d2", "d3", "later"}) {
    expected.push_back({std::string("Organisation/") + id, id});
  }
  auto found = store().read_only_documents("o1");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_THAT(*found, ElementsAreArray(expected));

  // A document made writable leaves them, one made read-only joins them.
  ASSERT_TRUE(store().upsert_entry([] {
    EntryRow row = make_entry("o1", "d2", "Organisation/d2", EntityType::Document);
    row.read_only = false;
    return row;
  }()));
  ASSERT_TRUE(store().upsert_entry([] {
    EntryRow row = make_entry("o1", "writable", "Organisation/writable", EntityType::Document);
    row.read_only = true;
    return row;
  }()));
  expected.erase(expected.begin() + 1);
  expected.push_back({"Organisation/writable", "writable"});
  found = store().read_only_documents("o1");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_THAT(*found, ElementsAreArray(expected));
}

// Searched in the index of the read-only rows alone: the drive's other rows are not read.
TEST_F(ReadOnlyRowsTest, AreSearchedThroughTheirOwnIndex) {
  RawDb raw(db_path());
  const std::string plan = raw.query_plan(std::string(READ_ONLY_DOCUMENTS_SQL));
  EXPECT_THAT(plan, HasSubstr("SEARCH entry USING INDEX entry_read_only (organisation_id=?)"));
  EXPECT_THAT(plan, Not(HasSubstr("SCAN entry")));
}

}  // namespace
}  // namespace yavorn::state::testing
