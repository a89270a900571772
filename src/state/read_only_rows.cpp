/*
 * Lists the documents of one organisation that READ_ONLY_DOCUMENTS_SQL selects; its two columns
 * fill ReadOnlyDocument by position, so the path has to come first.
 */
#include "state/read_only_rows.h"

#include "state/store.h"

namespace yavorn::state {

Result<std::vector<ReadOnlyDocument>> Store::read_only_documents(
    std::string_view organisation_id) const {
  auto held = hold();
  return held.db().query_all(
      READ_ONLY_DOCUMENTS_SQL,
      [](const sqlite::Statement& row) -> Result<ReadOnlyDocument> {
        sqlite::RowReader r(row);
        ReadOnlyDocument document{r.text(0), r.text(1)};
        return r.finish(std::move(document));
      },
      organisation_id);
}

}  // namespace yavorn::state
