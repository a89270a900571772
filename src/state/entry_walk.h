#pragma once
// A walk over every row an organisation has recorded, one page of rows at a time: a drive of
// 100,000 items read whole would hold every row at once, several times the bytes of what most
// walks keep.

#include <cstdint>
#include <string_view>

#include "base/engine_error.h"
#include "state/store.h"

namespace yavorn::state {

inline constexpr std::uint32_t kEntryWalkPage = 500;

// Calls `visit` (const EntryRow&) -> Result<void> with each row, in the order the rows are
// stored (no order a caller may rely on); the first failure ends the walk. No lock is held
// between pages, so `visit` may use the store; a row it adds or changes may or may not be met
// later in the walk, and a row it removes ends nothing.
template <class Visit>
Result<void> for_each_entry(const Store& store, std::string_view organisation_id, Visit&& visit) {
  std::int64_t after = 0;
  for (;;) {
    auto page = store.entries_stored_page(organisation_id, after, kEntryWalkPage);
    if (!page) return fail(page.error());
    for (const EntryRow& row : page->rows) {
      if (auto visited = visit(row); !visited) return fail(visited.error());
    }
    if (page->rows.size() < kEntryWalkPage) return {};
    after = page->next;
  }
}

}  // namespace yavorn::state
