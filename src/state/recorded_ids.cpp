// Which of a batch of entity ids hold a row: one statement for a whole page of listed items,
// where one lookup per item would cost a statement each.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "state/store.h"

namespace yavorn::state {

namespace {

// ?1 the organisation, then kRecordedIdsAtOnce ids; the slots left over are bound NULL, which
// matches nothing. Answered from the primary key alone: no row of the table is read.
const std::string& recorded_ids_sql() {
  static const std::string sql = [] {
    std::string text =
        "SELECT entity_id FROM entry WHERE organisation_id = ?1 AND entity_id IN (?2";
    for (std::size_t i = 1; i < kRecordedIdsAtOnce; ++i)
      fmt::format_to(std::back_inserter(text), ", ?{}", i + 2);
    text += ")";
    return text;
  }();
  return sql;
}

}  // namespace

Result<std::vector<std::string>> Store::recorded_ids(std::string_view organisation_id,
                                                     std::span<const std::string_view> ids) const {
  std::vector<std::string> found;
  auto held = hold();
  for (std::size_t start = 0; start < ids.size(); start += kRecordedIdsAtOnce) {
    const std::size_t count = std::min(kRecordedIdsAtOnce, ids.size() - start);
    auto stmt = held.db().cached(recorded_ids_sql());
    if (!stmt) return fail(std::move(stmt).error());
    if (auto bound = (*stmt)->bind(1, organisation_id); !bound) return fail(bound.error());
    for (std::size_t k = 0; k < kRecordedIdsAtOnce; ++k) {
      const int slot = static_cast<int>(k) + 2;
      auto bound =
          k < count ? (*stmt)->bind(slot, ids[start + k]) : (*stmt)->bind(slot, std::nullopt);
      if (!bound) return fail(bound.error());
    }
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      auto id = (*stmt)->text_view(0);
      if (!id) return fail(std::move(id).error());
      found.emplace_back(*id);
    }
  }
  return found;
}

}  // namespace yavorn::state
