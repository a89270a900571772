/*
 * Keeps the entities of each organisation that are to be tried again, with a count of their
 * failures. keep_for_retry adds an entity or refreshes its type and project, count_retry_failure
 * raises the count and returns it, and drop_retry_entry takes the entity off the list. No limit on
 * the count is applied here.
 */
#include "state/retry_entries.h"

#include "state/store.h"

namespace yavorn::state {

namespace {

Result<RetryEntry> retry_entry_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  RetryEntry entry;
  entry.organisation_id = r.text(0);
  entry.entity_id = r.text(1);
  // A type text that reads as no known type becomes a document, so one such row does not make the
  // whole list fail.
  entry.entity_type = wire::entity_type_from_text(r.text_view(2)).value_or(EntityType::Document);
  entry.project_id = r.optional_text(3);
  entry.attempts = r.integer(4);
  return r.finish(std::move(entry));
}

}  // namespace

// The attempts field of the argument is not written; a new row starts from the column's default.
Result<void> Store::keep_for_retry(const RetryEntry& entry) const {
  auto held = hold();
  // An entity already waiting keeps its count: failing again in a later page is no fresh start.
  return sqlite::without_count(held.db().execute(
      "INSERT INTO retry_entry (organisation_id, entity_id, entity_type, project_id) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(organisation_id, entity_id) DO UPDATE SET "
      "entity_type = excluded.entity_type, project_id = excluded.project_id",
      entry.organisation_id, entry.entity_id, wire::entity_type_text(entry.entity_type),
      entry.project_id));
}

Result<std::vector<RetryEntry>> Store::retry_entries(std::string_view organisation_id) const {
  auto held = hold();
  return held.db().query_all(
      "SELECT organisation_id, entity_id, entity_type, project_id, attempts FROM retry_entry "
      "WHERE organisation_id = ?1 ORDER BY entity_id",
      retry_entry_from_row, organisation_id);
}

// The update and the read share one hold, and the result includes this failure: a stored 2 comes
// back as 3.
Result<std::int64_t> Store::count_retry_failure(std::string_view organisation_id,
                                                std::string_view entity_id) const {
  auto held = hold();
  if (auto done = held.db().execute(
          "UPDATE retry_entry SET attempts = attempts + 1 WHERE organisation_id = ?1 AND "
          "entity_id = ?2",
          organisation_id, entity_id);
      !done) {
    return fail(std::move(done).error());
  }
  auto attempts = held.db().query_one(
      "SELECT attempts FROM retry_entry WHERE organisation_id = ?1 AND entity_id = ?2",
      [](const sqlite::Statement& row) { return row.integer(0); }, organisation_id, entity_id);
  if (!attempts) return fail(std::move(attempts).error());
  // For an entity that is not on the list the update changes nothing, the query finds no row, and
  // the result is 0 instead of an error.
  return attempts->value_or(0);
}

Result<void> Store::drop_retry_entry(std::string_view organisation_id,
                                     std::string_view entity_id) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("DELETE FROM retry_entry WHERE organisation_id = ?1 AND entity_id = ?2",
                        organisation_id, entity_id));
}

}  // namespace yavorn::state
