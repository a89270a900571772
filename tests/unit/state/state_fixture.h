#pragma once
// Shared pieces of the store tests: a store in a temp folder with a clock the test moves, and
// a separate raw connection that builds and inspects files without going through the store.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/checkpointer.h"
#include "state/store.h"
#include "support/temp_dir.h"

namespace yavorn::state {
// What a store keeps to itself: its own connection (the settings a connection keeps to itself
// are read on it) and its lock.
struct StoreInspector {
  static sqlite3* connection(const Store& store) { return store.shared_->db.handle(); }
  // Whether a thread other than the caller could take the store's lock now.
  static bool free_for_other_threads(const Store& store);
  // The store's checkpoints held (none starts) or let go.
  static void hold_checkpoints(const Store& store, bool held) {
    store.shared_->checkpointer->hold(held);
  }
  // Until no checkpoint of the store is asked for (or they are held) and none runs.
  static void wait_for_checkpoints(const Store& store) {
    store.shared_->checkpointer->wait_until_idle();
  }
};
}  // namespace yavorn::state

namespace yavorn::state::testing {

// A raw connection of its own; failures are test failures, never values.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* handle() const { return db_; }
  void exec(const std::string& sql);
  // The first column of the first row; none for NULL or no row.
  std::optional<std::int64_t> integer(const std::string& sql);
  std::optional<std::string> text(const std::string& sql);
  // The first column of every row, as text.
  std::vector<std::string> texts(const std::string& sql);
  // The table's column names in table order.
  std::vector<std::string> columns(const std::string& table);
  // The detail lines of EXPLAIN QUERY PLAN, joined by "\n".
  std::string query_plan(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// A store in a fresh temp folder whose clock reads `now`.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::filesystem::path db_path() const { return dir_.path() / "data" / "sync.db"; }
  Store::Clock clock() const;
  Store& store() { return *store_; }

  yavorn::test::TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  std::optional<Store> store_;
};

// A document row with the given key and path and nothing else set.
EntryRow make_entry(std::string organisation_id, std::string entity_id, std::string path,
                    EntityType type = EntityType::Document);

}  // namespace yavorn::state::testing
