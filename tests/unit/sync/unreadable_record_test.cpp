// A record the store cannot read while a page is applied: the page ends with the error, so the
// cursor stays before the change and it is applied once the record reads again.
#include <sqlite3.h>

#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

using test::FakeKind;
using testing::SyncTest;

class UnreadableRecord : public SyncTest {
 protected:
  // Changes the stored size of the entity's row by hand, as a damaged file would hold it.
  void set_size_column(const std::string& entity_id, const std::string& value_sql) {
    sqlite3* db = nullptr;
    const auto path = (dir / "data" / "sync.db").string();
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string sql =
        "UPDATE entry SET size = " + value_sql + " WHERE entity_id = '" + entity_id + "'";
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
};

TEST_F(UnreadableRecord, ARemovalWhoseRecordCannotBeReadIsNotSkipped) {
  organisation("o1", "Acme");
  const std::string doc = service.add_document("o1", {.name = "gone.txt", .content = "gone"});
  auto first = pass("o1");
  ASSERT_TRUE(first) << first.error().display();
  const auto file = root_of("Acme") / "Organisation/gone.txt";
  ASSERT_TRUE(std::filesystem::exists(file));

  service.remove("o1", FakeKind::Document, doc);
  set_size_column(doc, "'four'");
  auto failed = pass("o1");
  EXPECT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::exists(file));

  set_size_column(doc, "4");
  auto again = pass("o1");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(row("o1", doc));
}

}  // namespace
}  // namespace yavorn::sync
