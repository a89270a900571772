#pragma once
// The read-only documents of a drive, whose files every guard pass makes read-only again:
// few among many in most drives, so they have an index of their own (a partial one: only
// read-only rows are in it), and the pass reads them without walking every row.

#include <string>
#include <string_view>

namespace yavorn::state {

inline constexpr std::string_view READ_ONLY_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS entry_read_only ON entry (organisation_id) WHERE read_only = 1";
// ?1 the organisation. The index's own condition is named, or the index is not used. A type
// text no kind reads as is a document, as a row read whole takes it.
inline constexpr std::string_view READ_ONLY_DOCUMENTS_SQL =
    "SELECT path, entity_id FROM entry INDEXED BY entry_read_only "
    "WHERE organisation_id = ?1 AND read_only = 1 "
    "AND entity_type NOT IN ('folder', 'project-root', 'project-inbox') "
    "AND local_state != 'dirty' ORDER BY entity_id";

struct ReadOnlyDocument {
  std::string path;
  std::string entity_id;

  bool operator==(const ReadOnlyDocument&) const = default;
};

}  // namespace yavorn::state
