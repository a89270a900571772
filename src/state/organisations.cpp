/*
 * Reads and writes the agent's record of its organisations, and the choice of projects left out of
 * the sync. Whole rows are read through one shared column list and one row reader, while the
 * setters each change a few columns and leave the others alone. Two methods reach further and also
 * delete entry rows: forget_root for one organisation, forget_all_records for all of them.
 */
#include "state/organisations.h"

#include <fmt/format.h>

#include "state/store.h"

namespace yavorn::state {

namespace {

Result<std::string> read_text(const sqlite::Statement& row) {
  return row.text(0);
}

// The clause becomes SQL text as it stands, so it has to be a literal; values go in through
// parameters such as ?1.
std::string organisation_query(std::string_view clause) {
  return fmt::format("{} {}", ORGANISATION_SELECT, clause);
}

}  // namespace

// The numbers are positions in ORGANISATION_SELECT. If neighbours of one type, such as root_path
// and sync_root_id, change places there, their values are swapped here without an error.
Result<OrganisationRow> organisation_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  OrganisationRow org;
  org.id = r.text(0);
  org.name = r.text(1);
  org.enabled = r.flag(2);
  org.root_path = r.optional_text(3);
  org.sync_root_id = r.optional_text(4);
  org.cursor = r.optional_text(5);
  org.last_enumerated_at = r.optional_integer(6);
  org.withdrawn = r.optional_text(7);
  org.drive_writable = r.flag(8);
  org.access_key = r.optional_text(9);
  return r.finish(std::move(org));
}

Result<std::optional<OrganisationRow>> Store::organisation(std::string_view id) const {
  // Built on the first call and reused after that; C++ runs this initialisation once even when
  // several threads arrive together.
  static const std::string sql = organisation_query("WHERE id = ?1");
  auto held = hold();
  return held.db().query_one(sql, organisation_from_row, id);
}

Result<std::vector<OrganisationRow>> Store::organisations() const {
  static const std::string sql = organisation_query("ORDER BY name");
  auto held = hold();
  return held.db().query_all(sql, organisation_from_row);
}

// A project without a row is missing from the result just like one stored with excluded = 0, so
// projects count as included until someone excludes them.
Result<std::vector<std::string>> Store::excluded_projects(std::string_view organisation_id) const {
  auto held = hold();
  return held.db().query_all(
      "SELECT project_id FROM selective_sync WHERE organisation_id = ?1 AND excluded = 1 "
      "ORDER BY project_id",
      read_text, organisation_id);
}

// For a known id only the name and the enabled flag change. Replacing the row instead would lose
// its root, cursor and access key.
Result<void> Store::upsert_organisation(std::string_view id, std::string_view name,
                                        bool enabled) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "INSERT INTO organisation (id, name, enabled) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, enabled = excluded.enabled",
      id, name, enabled));
}

Result<void> Store::delete_organisation(std::string_view id) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute("DELETE FROM organisation WHERE id = ?1", id));
}

// An empty optional stores NULL and so clears the cursor. An id without a row is no error: the
// update matches nothing and the count is dropped.
Result<void> Store::set_cursor(std::string_view id, std::optional<std::string_view> cursor) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("UPDATE organisation SET cursor = ?2 WHERE id = ?1", id, cursor));
}

Result<void> Store::clear_last_enumerated_at(std::string_view id) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("UPDATE organisation SET last_enumerated_at = NULL WHERE id = ?1", id));
}

Result<void> Store::mark_enumerated(std::string_view id) const {
  auto held = hold();
  const std::int64_t now = held.now();
  return sqlite::without_count(
      held.db().execute("UPDATE organisation SET last_enumerated_at = ?2 WHERE id = ?1", id, now));
}

Result<void> Store::set_withdrawn(std::string_view id, std::optional<std::string_view> code) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("UPDATE organisation SET withdrawn = ?2 WHERE id = ?1", id, code));
}

// Both columns change in one statement, so the flag is never stored beside the key of an earlier
// call. Without an access key the old one is overwritten with NULL, not kept.
Result<void> Store::set_drive_access(std::string_view id, bool writable,
                                     std::optional<std::string_view> access_key) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "UPDATE organisation SET drive_writable = ?2, access_key = ?3 WHERE id = ?1", id, writable,
      access_key));
}

Result<void> Store::set_root(std::string_view id, std::string_view root_path,
                             std::optional<std::string_view> sync_root_id) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("UPDATE organisation SET root_path = ?2, sync_root_id = ?3 WHERE id = ?1",
                        id, root_path, sync_root_id));
}

// The entries go first, and a failure there returns before the organisation's row is touched. The
// row itself stays, with its name, enabled flag, withdrawn code and drive access.
Result<void> Store::forget_root(std::string_view id) const {
  auto held = hold();
  if (auto done = held.db().execute("DELETE FROM entry WHERE organisation_id = ?1", id); !done) {
    return fail(std::move(done).error());
  }
  return sqlite::without_count(held.db().execute(
      "UPDATE organisation SET root_path = NULL, sync_root_id = NULL, cursor = NULL, "
      "last_enumerated_at = NULL WHERE id = ?1",
      id));
}

// Unlike forget_root, this leaves the root path, sync root id and last enumeration time of every
// organisation in place.
Result<std::uint64_t> Store::forget_all_records() const {
  auto held = hold();
  if (auto done = held.db().execute("DELETE FROM entry"); !done) {
    return fail(std::move(done).error());
  }
  // An UPDATE without WHERE counts every row it visits: the number of organisations.
  auto changed = held.db().execute("UPDATE organisation SET cursor = NULL");
  // With three organisations the result is 3 even if two cursors were NULL before, so it does not
  // tell how many cursors were cleared.
  if (!changed) return fail(std::move(changed).error());
  return static_cast<std::uint64_t>(*changed);
}

// Including a project again writes 0 into its row and does not delete it; excluded_projects then
// passes over it.
Result<void> Store::set_project_excluded(std::string_view organisation_id,
                                         std::string_view project_id, bool excluded) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "INSERT INTO selective_sync (organisation_id, project_id, excluded) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(organisation_id, project_id) DO UPDATE SET excluded = excluded.excluded",
      organisation_id, project_id, excluded));
}

}  // namespace yavorn::state
