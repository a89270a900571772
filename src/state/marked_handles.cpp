/*
 * Keeps one file handle for each organisation and entity in the table marked_handle, with a flag
 * that says a delete still waits. A handle is stored with the flag clear, set_marked_handle_waits
 * raises it, and waiting_marked_handles lists the rows where it is up. Storing the handle again or
 * dropping the row ends the wait. Each method keeps the store's hold until it returns.
 */
#include "state/marked_handles.h"

#include "state/store.h"

namespace yavorn::state {

namespace {

Result<MarkedHandle> marked_handle_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  MarkedHandle kept;
  kept.organisation_id = r.text(0);
  kept.entity_id = r.text(1);
  kept.handle = r.text(2);
  // SQLite has no boolean type: the flag is a number, and anything but 0 reads as true.
  kept.waits = r.integer(3) != 0;
  return r.finish(std::move(kept));
}

}  // namespace

Result<void> Store::keep_marked_handle(std::string_view organisation_id, std::string_view entity_id,
                                       std::string_view handle) const {
  auto held = hold();
  // A file marked again is one on the disk again: nothing of it waits any more.
  return sqlite::without_count(held.db().execute(
      "INSERT INTO marked_handle (organisation_id, entity_id, handle, waits) "
      "VALUES (?1, ?2, ?3, 0) ON CONFLICT(organisation_id, entity_id) DO UPDATE SET "
      "handle = excluded.handle, waits = 0",
      organisation_id, entity_id, handle));
}

Result<std::optional<MarkedHandle>> Store::marked_handle(std::string_view organisation_id,
                                                         std::string_view entity_id) const {
  auto held = hold();
  return held.db().query_one(
      "SELECT organisation_id, entity_id, handle, waits FROM marked_handle "
      "WHERE organisation_id = ?1 AND entity_id = ?2",
      marked_handle_from_row, organisation_id, entity_id);
}

// The condition waits = 0 makes the row count tell a change from a repeat: the first call changes
// one row and gives true, a second changes none and gives false. An entity without a row gives
// false too, so false alone does not say which of the two it was.
Result<bool> Store::set_marked_handle_waits(std::string_view organisation_id,
                                            std::string_view entity_id) const {
  auto held = hold();
  auto changed = held.db().execute(
      "UPDATE marked_handle SET waits = 1 WHERE organisation_id = ?1 AND entity_id = ?2 AND "
      "waits = 0",
      organisation_id, entity_id);
  if (!changed) return fail(std::move(changed).error());
  return *changed != 0;
}

Result<std::vector<MarkedHandle>> Store::waiting_marked_handles(
    std::string_view organisation_id) const {
  auto held = hold();
  return held.db().query_all(
      "SELECT organisation_id, entity_id, handle, waits FROM marked_handle "
      "WHERE organisation_id = ?1 AND waits = 1 ORDER BY entity_id",
      marked_handle_from_row, organisation_id);
}

Result<void> Store::drop_marked_handle(std::string_view organisation_id,
                                       std::string_view entity_id) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("DELETE FROM marked_handle WHERE organisation_id = ?1 AND entity_id = ?2",
                        organisation_id, entity_id));
}

}  // namespace yavorn::state
