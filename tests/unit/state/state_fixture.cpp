/*
 * Runs plain SQL through SQLite's C interface and prepares the store, clock and rows that the
 * store tests start from. The read helpers pass their SQL to one shared loop, which steps through
 * the result and hands every row to a callback. A failure in SQLite is recorded as a test failure,
 * and the helper then returns what it has gathered. The connection is separate from the store's,
 * so it sees what the store has committed.
 */
#include "state_fixture.h"

#include <future>
#include <mutex>
#include <thread>

namespace yavorn::state::testing {

RawDb::RawDb(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
  }
  // A statement that meets a lock held by a store's connection retries for up to five seconds
  // before it fails.
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() {
  sqlite3_close(db_);
}

void RawDb::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << "raw exec of " << sql << ": " << (message ? message : "?");
  }
  // After a success the message is still null, which sqlite3_free accepts.
  sqlite3_free(message);
}

namespace {

template <class Read>
void each_row(sqlite3* db, const std::string& sql, Read read) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "raw prepare of " << sql << ": " << sqlite3_errmsg(db);
    return;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) read(stmt);
  // The error text is read before the statement is finalised, while it still describes the failed
  // step.
  if (rc != SQLITE_DONE) ADD_FAILURE() << "raw step of " << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
}

}  // namespace

std::optional<std::int64_t> RawDb::integer(const std::string& sql) {
  std::optional<std::int64_t> value;
  bool first = true;
  each_row(db_, sql, [&](sqlite3_stmt* stmt) {
    // The flag, rather than an empty value, marks the first row: if that row holds NULL, a second
    // row must not fill in for it. Later rows are still stepped through, so an error in them is
    // reported.
    if (first && sqlite3_column_type(stmt, 0) != SQLITE_NULL) value = sqlite3_column_int64(stmt, 0);
    first = false;
  });
  return value;
}

std::optional<std::string> RawDb::text(const std::string& sql) {
  std::optional<std::string> value;
  bool first = true;
  each_row(db_, sql, [&](sqlite3_stmt* stmt) {
    if (first && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    first = false;
  });
  return value;
}

std::vector<std::string> RawDb::texts(const std::string& sql) {
  std::vector<std::string> values;
  each_row(db_, sql, [&](sqlite3_stmt* stmt) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // SQLite returns a null pointer for NULL, from which a string must not be built.
    values.emplace_back(text ? text : "<null>");
  });
  return values;
}

std::vector<std::string> RawDb::columns(const std::string& table) {
  return texts("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

std::string RawDb::query_plan(const std::string& sql) {
  std::string plan;
  each_row(db_, "EXPLAIN QUERY PLAN " + sql, [&](sqlite3_stmt* stmt) {
    if (!plan.empty()) plan += "\n";
    // Column 3 holds the readable detail, after the id, parent and unused columns.
    plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
  });
  return plan;
}

void StoreTest::SetUp() {
  auto opened = Store::open(db_path(), clock());
  ASSERT_TRUE(opened) << opened.error().display();
  store_.emplace(std::move(*opened));
}

Store::Clock StoreTest::clock() const {
  // The shared pointer is copied into the closure, so the clock follows later changes of the time
  // and stays valid without the fixture.
  return [now = now_] { return now->load(); };
}

EntryRow make_entry(std::string organisation_id, std::string entity_id, std::string path,
                    EntityType type) {
  EntryRow row;
  row.organisation_id = std::move(organisation_id);
  row.entity_id = std::move(entity_id);
  row.entity_type = type;
  const auto slash = path.rfind('/');
  // "A/b" gives the name "b", and a path without a slash is its own name. This must come before
  // the path is moved away.
  row.name = slash == std::string::npos ? path : path.substr(slash + 1);
  row.path = std::move(path);
  return row;
}

}  // namespace yavorn::state::testing

namespace yavorn::state {

// The try runs on a new thread because the caller may hold the mutex, and try_lock on a std::mutex
// the same thread owns is undefined. A lock taken here is released when that thread ends.
bool StoreInspector::free_for_other_threads(const Store& store) {
  std::promise<bool> taken;
  std::thread([&] {
    std::unique_lock lock(store.shared_->mutex, std::try_to_lock);
    taken.set_value(lock.owns_lock());
  }).join();
  return taken.get_future().get();
}

}  // namespace yavorn::state
