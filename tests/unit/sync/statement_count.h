#pragma once
// Counts the statements a piece of the pass runs on the store's connection.

#include <sqlite3.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state/store.h"
#include "unit/state/state_fixture.h"

namespace yavorn::sync::testing {

// Counts, while it lives, the statements run on the store's connection whose text holds one of
// the given pieces.
class StatementCount {
 public:
  StatementCount(const state::Store& store, std::vector<std::string> pieces)
      : db_(state::StoreInspector::connection(store)), pieces_(std::move(pieces)) {
    counts_.assign(pieces_.size(), 0);
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementCount::traced, this);
  }
  ~StatementCount() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;

  std::size_t of(std::size_t piece) const {
    std::lock_guard lock(mutex_);
    return counts_.at(piece);
  }

 private:
  static int traced(unsigned, void* self, void* statement, void*) {
    auto& count = *static_cast<StatementCount*>(self);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (text == nullptr) return 0;
    const std::string_view sql(text);
    std::lock_guard lock(count.mutex_);
    for (std::size_t i = 0; i < count.pieces_.size(); ++i) {
      if (sql.find(count.pieces_[i]) != std::string_view::npos) ++count.counts_[i];
    }
    return 0;
  }

  sqlite3* db_;
  std::vector<std::string> pieces_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> counts_;
};

}  // namespace yavorn::sync::testing
