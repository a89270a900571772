// Statements kept prepared per connection, and page transactions: one page of rows committed
// at once, the page's thread let in again, other threads kept out until the page ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "state/sqlite.h"
#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

int prepared_statements(sqlite3* db) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db, s)) {
    ++count;
  }
  return count;
}

bool any_statement_running(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s) != 0) return true;
  }
  return false;
}

// Every kept statement with its bound values written in.
std::vector<std::string> bound_texts(sqlite3* db) {
  std::vector<std::string> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db, s)) {
    char* expanded = sqlite3_expanded_sql(s);
    out.emplace_back(expanded != nullptr ? expanded : "");
    sqlite3_free(expanded);
  }
  return out;
}

class StatementCacheTest : public StoreTest {};

TEST_F(StatementCacheTest, AnOperationRepeatedIsPreparedOnceAndLeftIdle) {
  sqlite3* db = StoreInspector::connection(store());
  ASSERT_TRUE(store().upsert_entry(make_entry("o1", "e1", "Organisation/a.txt")));
  ASSERT_TRUE(store().entry("o1", "e1"));
  ASSERT_TRUE(store().entries("o1"));
  const int after_first = prepared_statements(db);
  // The upsert, the lookup and the listing stay prepared.
  EXPECT_GE(after_first, 3);
  for (int i = 2; i < 50; ++i) {
    const std::string id = "e" + std::to_string(i);
    ASSERT_TRUE(store().upsert_entry(make_entry("o1", id, "Organisation/" + id)));
    auto found = store().entry("o1", id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->entity_id, id);
  }
  auto listed = store().entries("o1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 49u);
  EXPECT_EQ(prepared_statements(db), after_first);
  // Reset after each use: no statement holds a read open between calls (which would keep the
  // log from being checkpointed), and none keeps a pointer into a caller's text.
  EXPECT_FALSE(any_statement_running(db));
  for (const std::string& text : bound_texts(db)) {
    EXPECT_EQ(text.find("'o1'"), std::string::npos) << text;
  }
}

// The look-ups a drain or a pass makes for every item keep their prepared statements: none
// is prepared again for a new binding (which the library does when a bound value is weighed
// against the condition of a partial index, such as the one of project roots).
TEST_F(StatementCacheTest, TheLookUpsOfEveryItemAreNeverPreparedAgain) {
  sqlite3* db = StoreInspector::connection(store());
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(store().entries_with_bytes("o1", EntityType::Document, "f" + n, 10 + i, "sum" + n));
    ASSERT_TRUE(
        store().entries_with_bytes("o1", EntityType::ProjectDocument, "p" + n, 10 + i, "sum" + n));
    ASSERT_TRUE(store().project_root_entry("o1", "p" + n));
    ASSERT_TRUE(store().project_inbox_entry("o1", "p" + n));
    // Weighed against the entity id, the condition of the walk's index.
    ASSERT_TRUE(store().upsert_entry(make_entry("o1", "e" + n, "f" + n)));
    ASSERT_TRUE(store().entry("o1", "e" + n));
    ASSERT_TRUE(store().entry_by_path("o1", "f" + n));
    ASSERT_TRUE(store().delete_entry("o1", "e" + n));
  }
  int prepared_again = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db, s)) {
    const int times = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
    EXPECT_EQ(times, 0) << sqlite3_sql(s);
    prepared_again += times;
  }
  EXPECT_EQ(prepared_again, 0);
}

TEST_F(StatementCacheTest, AFailedStatementServesTheNextCall) {
  // A part of a session that does not exist breaks the reference.
  auto refused = store().upsert_upload_part(7, UploadPart{1, "etag"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "store: FOREIGN KEY constraint failed");
  auto queued = store().enqueue_pending_op("o1", "mkdir", "{}");
  ASSERT_TRUE(queued) << queued.error().display();
  UploadSession session;
  session.op_id = *queued;
  ASSERT_TRUE(store().save_upload_session(session));
  auto accepted = store().upsert_upload_part(*queued, UploadPart{1, "etag"});
  EXPECT_TRUE(accepted) << accepted.error().display();
}

class DatabaseCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open((dir.path() / "t.db").string(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().display();
    db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  }
  yavorn::test::TempDir dir;
  sqlite::Database db;
};

Result<std::int64_t> first_integer(const sqlite::Statement& row) {
  return row.integer(0);
}

TEST_F(DatabaseCacheTest, AUseInsideAUseOfTheSameTextGetsAStatementOfItsOwn) {
  const std::string sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  std::vector<std::int64_t> inner;
  auto outer = db.query_all(
      sql,
      [&](const sqlite::Statement& row) -> Result<std::int64_t> {
        auto v = row.integer(0);
        if (!v) return v;
        auto again = db.query_one(sql, first_integer, *v);
        if (!again) return fail(again.error());
        inner.push_back(**again);
        return v;
      },
      std::int64_t{1});
  ASSERT_TRUE(outer) << outer.error().display();
  EXPECT_EQ(*outer, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(inner, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(db.cached_count(), 1u);
  EXPECT_FALSE(any_statement_running(db.handle()));
}

TEST_F(DatabaseCacheTest, TextsBeyondTheLimitAreStillRunButNotKept) {
  const std::size_t texts = sqlite::Database::kCachedStatements + 10;
  for (std::size_t i = 0; i < texts; ++i) {
    auto value = db.query_one("SELECT " + std::to_string(i), first_integer);
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(db.cached_count(), sqlite::Database::kCachedStatements);
  EXPECT_EQ(prepared_statements(db.handle()),
            static_cast<int>(sqlite::Database::kCachedStatements));
}

class PageTransactionTest : public StoreTest {
 protected:
  std::optional<std::int64_t> rows_seen_elsewhere() {
    RawDb raw(db_path());
    return raw.integer("SELECT count(*) FROM entry");
  }
  void write(const std::string& id) {
    auto done = store().upsert_entry(make_entry("o1", id, "Organisation/" + id));
    ASSERT_TRUE(done) << done.error().display();
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto rows = store().entries("o1");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const EntryRow& row : *rows) out.push_back(row.entity_id);
    }
    return out;
  }
};

TEST_F(PageTransactionTest, APageIsSeenByItsThreadAndByOthersOnlyOnceCommitted) {
  auto page = store().page_transaction();
  ASSERT_TRUE(page) << page.error().display();
  write("a");
  write("b");
  // The page's own thread reads what it wrote: its store calls run inside the page.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rows_seen_elsewhere(), 0);
  EXPECT_FALSE(StoreInspector::free_for_other_threads(store()));
  ASSERT_TRUE(page->commit());
  EXPECT_EQ(rows_seen_elsewhere(), 2);
  EXPECT_FALSE(page->commit());
  page = store().page_transaction();  // the first one ends here
  ASSERT_TRUE(page);
  page = fail(EngineError::other("dropped"));
  EXPECT_TRUE(StoreInspector::free_for_other_threads(store()));
}

TEST_F(PageTransactionTest, APageEndedWithoutCommitLeavesNothing) {
  write("kept");
  {
    auto page = store().page_transaction();
    ASSERT_TRUE(page);
    write("lost");
    EXPECT_EQ(ids().size(), 2u);
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(rows_seen_elsewhere(), 1);
  EXPECT_TRUE(StoreInspector::free_for_other_threads(store()));
}

TEST_F(PageTransactionTest, APageInsideAPageIsPartOfIt) {
  {
    auto outer = store().page_transaction();
    ASSERT_TRUE(outer);
    write("outer");
    {
      auto inner = store().page_transaction();
      ASSERT_TRUE(inner) << inner.error().display();
      write("inner, dropped");
    }
    {
      auto inner = store().page_transaction();
      ASSERT_TRUE(inner);
      write("inner");
      ASSERT_TRUE(inner->commit());
    }
    EXPECT_EQ(rows_seen_elsewhere(), 0);
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"inner", "outer"}));
  {
    // A committed inner page goes with an outer page that is not committed.
    auto outer = store().page_transaction();
    write("outer 2");
    auto inner = store().page_transaction();
    write("inner 2");
    ASSERT_TRUE(inner->commit());
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"inner", "outer"}));
}

TEST_F(PageTransactionTest, AnotherThreadWaitsForTheEndOfThePage) {
  auto page = store().page_transaction();
  ASSERT_TRUE(page);
  write("page");
  std::thread other([this] { write("other"); });
  // Were the other thread let in, its row would be part of the page and go with it.
  page = fail(EngineError::other("rolled back"));
  other.join();
  EXPECT_EQ(ids(), (std::vector<std::string>{"other"}));
  EXPECT_EQ(rows_seen_elsewhere(), 1);
}

// A page of reads sees one state of the database throughout, and holds no more than reads: a
// write of another connection goes in meanwhile (a page for writes would hold it off), and is
// seen once the page has ended.
TEST_F(PageTransactionTest, APageOfReadsSeesOneStateAndLetsWritersIn) {
  write("before");
  RawDb other(db_path());
  sqlite3_busy_timeout(other.handle(), 0);
  {
    auto page = store().read_transaction();
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(ids(), (std::vector<std::string>{"before"}));
    ASSERT_EQ(
        sqlite3_exec(other.handle(),
                     "INSERT INTO entry (organisation_id, entity_id, entity_type, path, name) "
                     "VALUES ('o1', 'meanwhile', 'document', 'Organisation/meanwhile', "
                     "'meanwhile')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(other.handle());
    EXPECT_EQ(ids(), (std::vector<std::string>{"before"}));
    EXPECT_FALSE(StoreInspector::free_for_other_threads(store()));
    ASSERT_TRUE(page->commit());
  }
  EXPECT_TRUE(StoreInspector::free_for_other_threads(store()));
  EXPECT_EQ(ids(), (std::vector<std::string>{"before", "meanwhile"}));
}

// A commit that leaves the write-ahead log past its mark does not copy the log into the
// database itself (nor wait for the disk's flushes): the store's own thread does, once it may.
TEST_F(PageTransactionTest, TheLogIsCopiedIntoTheDatabaseByTheStoresOwnThread) {
  write("first");
  StoreInspector::hold_checkpoints(store(), true);
  const auto size_before = std::filesystem::file_size(db_path());
  // One row per commit, each writing its pages to the log again: well past the mark.
  for (int i = 0; i < 400; ++i) write("row" + std::to_string(i));
  const auto log_pages = std::filesystem::file_size(db_path().string() + "-wal") / 4096;
  EXPECT_GT(log_pages, static_cast<std::uintmax_t>(Checkpointer::kLogPages));
  // Nothing was copied: the rows live in the log alone, and are read from it.
  EXPECT_EQ(std::filesystem::file_size(db_path()), size_before);
  EXPECT_EQ(rows_seen_elsewhere(), 401);
  StoreInspector::hold_checkpoints(store(), false);
  StoreInspector::wait_for_checkpoints(store());
  EXPECT_GT(std::filesystem::file_size(db_path()), size_before);
  RawDb raw(db_path());
  EXPECT_EQ(raw.integer("SELECT count(*) FROM entry"), 401);
}

}  // namespace
}  // namespace yavorn::state::testing
