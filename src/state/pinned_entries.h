#pragma once
// The pinned rows of a drive, which every pass reads: few among many, so they have an index of
// their own (a partial one: only pinned rows are in it).

#include <string_view>

namespace yavorn::state {

inline constexpr std::string_view PINNED_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS entry_pinned ON entry (organisation_id, path) WHERE pinned = 1";
// After ENTRY_SELECT; it names the index's own condition, or the index is not used. ?1 the
// organisation.
inline constexpr std::string_view PINNED_ENTRIES_CLAUSE =
    "WHERE organisation_id = ?1 AND pinned = 1 ORDER BY path";

}  // namespace yavorn::state
