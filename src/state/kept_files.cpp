/*
 * Records files and edits by path in the tables `kept_file` and `retracted_edit`, and events in
 * `conflict`. The first two hold one row per organisation and path, which a later upsert
 * overwrites; `conflict` only gains rows here. Each operation runs on the database reached through
 * `hold()`, and the reads turn rows into structs by column position, so a select list and its row
 * function must change together.
 */
#include "state/kept_files.h"

#include <fmt/format.h>

#include "state/store.h"

namespace yavorn::state {

namespace {

// Shared by the listing and the lookup of one path; the positions 0 to 7 in
// `retracted_edit_from_row` follow this order.
constexpr std::string_view RETRACTED_SELECT =
    "SELECT organisation_id, path, entity_id, project_id, name, local_size, local_mtime, "
    "local_checksum FROM retracted_edit";

// The positions are those of the select list in `kept_files`. The entity id may be NULL here,
// while a retracted edit must have one.
Result<KeptFile> kept_file_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  KeptFile file;
  file.organisation_id = r.text(0);
  file.path = r.text(1);
  file.entity_id = r.optional_text(2);
  file.version = r.optional_integer(3);
  file.local_size = r.optional_unsigned(4);
  file.local_mtime = r.optional_integer(5);
  file.local_checksum = r.optional_text(6);
  return r.finish(std::move(file));
}

// Not interchangeable with the kept file's reader: project id and name stand before the local
// columns, so the size is column 5 here and 4 there.
Result<RetractedEdit> retracted_edit_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  RetractedEdit edit;
  edit.organisation_id = r.text(0);
  edit.path = r.text(1);
  edit.entity_id = r.text(2);
  edit.project_id = r.optional_text(3);
  edit.name = r.text(4);
  edit.local_size = r.optional_unsigned(5);
  edit.local_mtime = r.optional_integer(6);
  edit.local_checksum = r.optional_text(7);
  return r.finish(std::move(edit));
}

}  // namespace

// Every column outside the key is replaced, absent values included: a path stored with version 3
// and then upserted without a version ends with NULL, not 3.
Result<void> Store::upsert_kept_file(const KeptFile& file) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "INSERT INTO kept_file (organisation_id, path, entity_id, version, local_size, "
      "local_mtime, local_checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(organisation_id, path) DO UPDATE SET entity_id = excluded.entity_id, "
      "version = excluded.version, local_size = excluded.local_size, "
      "local_mtime = excluded.local_mtime, local_checksum = excluded.local_checksum",
      file.organisation_id, file.path, file.entity_id, file.version, file.local_size,
      file.local_mtime, file.local_checksum));
}

Result<std::vector<KeptFile>> Store::kept_files(std::string_view organisation_id) const {
  auto held = hold();
  return held.db().query_all(
      "SELECT organisation_id, path, entity_id, version, local_size, local_mtime, local_checksum "
      "FROM kept_file WHERE organisation_id = ?1 ORDER BY path",
      kept_file_from_row, organisation_id);
}

// Clears `kept_file` only; the organisation's retracted edits have their own call,
// `delete_organisation_retracted_edits`.
Result<void> Store::delete_organisation_kept_files(std::string_view organisation_id) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("DELETE FROM kept_file WHERE organisation_id = ?1", organisation_id));
}

// Covers every organisation and returns how many rows went. SQLite reports that count even for a
// DELETE without WHERE, which it may carry out by clearing the table as a whole.
Result<std::uint64_t> Store::delete_all_kept_files() const {
  auto held = hold();
  auto changed = held.db().execute("DELETE FROM kept_file");
  if (!changed) return fail(std::move(changed).error());
  return static_cast<std::uint64_t>(*changed);
}

// The key is the path, not the entity: an edit of another entity at the same path takes over the
// row, and one entity may have rows under several paths.
Result<void> Store::upsert_retracted_edit(const RetractedEdit& edit) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "INSERT INTO retracted_edit (organisation_id, path, entity_id, project_id, name, "
      "local_size, local_mtime, local_checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(organisation_id, path) DO UPDATE SET entity_id = excluded.entity_id, "
      "project_id = excluded.project_id, name = excluded.name, "
      "local_size = excluded.local_size, local_mtime = excluded.local_mtime, "
      "local_checksum = excluded.local_checksum",
      edit.organisation_id, edit.path, edit.entity_id, edit.project_id, edit.name, edit.local_size,
      edit.local_mtime, edit.local_checksum));
}

Result<std::vector<RetractedEdit>> Store::retracted_edits(std::string_view organisation_id) const {
  static const std::string sql =
      fmt::format("{} WHERE organisation_id = ?1 ORDER BY path", RETRACTED_SELECT);
  auto held = hold();
  return held.db().query_all(sql, retracted_edit_from_row, organisation_id);
}

// At most one row can match, since organisation and path are the key the upsert relies on. The
// path must equal the stored one exactly.
Result<std::optional<RetractedEdit>> Store::retracted_edit(std::string_view organisation_id,
                                                           std::string_view path) const {
  static const std::string sql =
      fmt::format("{} WHERE organisation_id = ?1 AND path = ?2", RETRACTED_SELECT);
  auto held = hold();
  return held.db().query_one(sql, retracted_edit_from_row, organisation_id, path);
}

// Deleting a path that has no record is a success too: the count is dropped, so the caller cannot
// tell the two apart, as it can with `delete_entry`.
Result<void> Store::delete_retracted_edit(std::string_view organisation_id,
                                          std::string_view path) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("DELETE FROM retracted_edit WHERE organisation_id = ?1 AND path = ?2",
                        organisation_id, path));
}

Result<void> Store::delete_organisation_retracted_edits(std::string_view organisation_id) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("DELETE FROM retracted_edit WHERE organisation_id = ?1", organisation_id));
}

// Like `delete_all_kept_files`, for all organisations at once; 0 means the table was already
// empty.
Result<std::uint64_t> Store::delete_all_retracted_edits() const {
  auto held = hold();
  auto changed = held.db().execute("DELETE FROM retracted_edit");
  if (!changed) return fail(std::move(changed).error());
  return static_cast<std::uint64_t>(*changed);
}

// A plain insert with no conflict clause on the path: two calls with the same arguments ask for
// two rows. An absent entity id is stored as NULL. Returns the rowid of the new row.
Result<std::int64_t> Store::record_conflict(std::string_view organisation_id,
                                            std::optional<std::string_view> entity_id,
                                            std::string_view path,
                                            std::string_view conflicted_copy_path,
                                            std::string_view reason) const {
  auto held = hold();
  const std::int64_t now = held.now();
  auto done = held.db().execute(
      "INSERT INTO conflict (organisation_id, entity_id, path, conflicted_copy_path, reason, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      organisation_id, entity_id, path, conflicted_copy_path, reason, now);
  // Must come before the rowid is read: after a failed insert, SQLite would still report the rowid
  // of an earlier one.
  if (!done) return fail(std::move(done).error());
  // Read under the same `held` as the insert: SQLite keeps this value per connection, so another
  // insert in between would replace it.
  return held.db().last_insert_rowid();
}

}  // namespace yavorn::state
