#pragma once
// The write-back's visits to its database, told by the store's own connection: a visit is a
// statement run on its own (a transaction of its own) or a transaction with the statements
// run inside it. Each visit takes and gives back the database's locks once.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "state/store.h"

namespace yavorn::state {
// What the store keeps to itself: the connection its statements run on.
struct StoreInspector {
  static sqlite3* connection(const Store& store) { return store.shared_->db.handle(); }
};
}  // namespace yavorn::state

namespace yavorn::writeback::testing {

class StoreVisits {
 public:
  explicit StoreVisits(const state::Store& store) : db_(state::StoreInspector::connection(store)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StoreVisits::traced, this);
  }
  ~StoreVisits() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StoreVisits(const StoreVisits&) = delete;
  StoreVisits& operator=(const StoreVisits&) = delete;

  // The statements of each visit since the last clear, in order.
  const std::vector<std::vector<std::string>>& visits() const { return visits_; }
  void clear() { visits_.clear(); }

 private:
  static int traced(unsigned, void* context, void* statement, void* text) {
    auto* self = static_cast<StoreVisits*>(context);
    const char* sql = static_cast<const char*>(text);
    // A trigger's program is told as a comment; it runs inside its statement.
    if (sql != nullptr && sql[0] == '-' && sql[1] == '-') return 0;
    (void)statement;
    // Started outside any transaction: the statement opens a visit (a BEGIN opens one that
    // lasts to its end).
    if (sqlite3_get_autocommit(self->db_) != 0 || self->visits_.empty()) {
      self->visits_.emplace_back();
    }
    self->visits_.back().emplace_back(sql != nullptr ? sql : "");
    return 0;
  }

  sqlite3* db_;
  std::vector<std::vector<std::string>> visits_;
};

}  // namespace yavorn::writeback::testing
