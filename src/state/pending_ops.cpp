/*
 * Keeps the queue of write operations in the table pending_op. A new row is due at once,
 * due_pending_ops hands out the rows whose time has come, and a row then leaves by deletion or
 * stays with a later time after a failure or a deferral. Lists of operations come back in id
 * order. The methods that compare a queued delete with a path take the deleted entity's path from
 * the entry table, so a delete whose entity has no row there is not found by them.
 */
#include "state/pending_ops.h"

#include <limits>

#include "state/store.h"

namespace yavorn::state {

namespace {

// The entity a queued delete names: payloads are the object form, or the array form older
// agents wrote.
#define YAVORN_DELETED_ENTITY                                                 \
  "CASE WHEN NOT json_valid(p.payload) THEN NULL "                            \
  "WHEN json_type(p.payload) = 'array' THEN json_extract(p.payload, '$[1]') " \
  "ELSE json_extract(p.payload, '$.entity_id') END"

Result<std::int64_t> id_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  std::int64_t id = r.integer(0);
  return r.finish(std::move(id));
}

// The positions fit the five columns selected in pending_ops, in due_at and in the header's two
// queue queries; all four must change together. The due time and the last error are not read, so a
// PendingOp does not show them.
Result<PendingOp> pending_op_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  PendingOp op;
  op.id = r.integer(0);
  op.organisation_id = r.text(1);
  op.kind = r.text(2);
  op.payload = r.text(3);
  op.attempts = r.integer(4);
  return r.finish(std::move(op));
}

}  // namespace

// The due time is the present second, which passes the <= test in due_at without any wait. The
// attempt count is left to the column's default.
Result<std::int64_t> Store::enqueue_pending_op(std::string_view organisation_id,
                                               std::string_view kind,
                                               std::string_view payload) const {
  auto held = hold();
  const std::int64_t now = held.now();
  auto done = held.db().execute(
      "INSERT INTO pending_op (organisation_id, kind, payload, next_attempt_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      organisation_id, kind, payload, now);
  if (!done) return fail(std::move(done).error());
  // The connection remembers only its latest insert, so the id is read under the same hold, before
  // another insert can replace it.
  return held.db().last_insert_rowid();
}

Result<std::vector<PendingOp>> Store::pending_ops(std::string_view organisation_id) const {
  auto held = hold();
  return held.db().query_all(
      "SELECT id, organisation_id, kind, payload, attempts FROM pending_op "
      "WHERE organisation_id = ?1 ORDER BY id",
      pending_op_from_row, organisation_id);
}

// The target is compared with what the database reads from the payload. A rename from a.txt to
// b.txt is found by b.txt, not by a.txt. A payload that is not valid JSON has a NULL target and
// matches nothing.
Result<std::vector<PendingOp>> Store::pending_ops_for(std::string_view organisation_id,
                                                      std::string_view kind,
                                                      std::string_view target) const {
  auto held = hold();
  return held.db().query_all(QUEUED_FOR_TARGET_SQL, pending_op_from_row, organisation_id, kind,
                             target);
}

Result<std::vector<PendingOp>> Store::pending_ops_of_kind(std::string_view organisation_id,
                                                          std::string_view kind) const {
  auto held = hold();
  return held.db().query_all(QUEUED_OF_KIND_SQL, pending_op_from_row, organisation_id, kind);
}

namespace {

// A row that waits for a later time does not hold back those behind it: with operation 7 deferred
// and 6 and 8 due, the result is 6 and 8. The limit applies after sorting, so the lowest due ids
// are taken first.
Result<std::vector<PendingOp>> due_at(sqlite::Database& db, std::string_view organisation_id,
                                      std::int64_t now, std::int64_t limit) {
  return db.query_all(
      "SELECT id, organisation_id, kind, payload, attempts FROM pending_op "
      "WHERE organisation_id = ?1 AND next_attempt_at <= ?2 ORDER BY id LIMIT ?3",
      pending_op_from_row, organisation_id, now, limit);
}

}  // namespace

Result<std::vector<PendingOp>> Store::due_pending_ops(std::string_view organisation_id,
                                                      std::int64_t limit) const {
  auto held = hold();
  const std::int64_t now = held.now();
  return due_at(held.db(), organisation_id, now, limit);
}

// The caller supplies the time, in the seconds next_attempt_at is kept in. The time and the limit
// have the same type, so the compiler does not notice when they are swapped.
Result<std::vector<PendingOp>> Store::due_pending_ops(std::string_view organisation_id,
                                                      std::int64_t now, std::int64_t limit) const {
  auto held = hold();
  return due_at(held.db(), organisation_id, now, limit);
}

// The first failure delays by 2 seconds, the second by 4, the eleventh by 2048; from the twelfth
// on 4096 is cut to 3600. The inner min keeps the shift small: a shift by 63 would give a negative
// number, and the row would be due at once.
Result<void> Store::record_pending_op_failure(std::int64_t id, std::string_view error) const {
  auto held = hold();
  const std::int64_t now = held.now();
  // Every expression sees the row as it was before the update: with n failures counted so
  // far the delay is 2^(n+1) seconds, capped at an hour.
  return sqlite::without_count(held.db().execute(
      "UPDATE pending_op SET attempts = attempts + 1, last_error = ?2, "
      "next_attempt_at = ?3 + min(3600, (1 << min(attempts + 1, 12))) WHERE id = ?1",
      id, error, now));
}

// The attempt count stays as it is, so a deferral does not lengthen the delay after a later
// failure. The reason replaces the last error.
Result<void> Store::defer_pending_op(std::int64_t id, std::string_view reason,
                                     std::int64_t delay_seconds) const {
  auto held = hold();
  // A delay beyond the end of time means never; it must not wrap into the past.
  std::int64_t due = 0;
  if (__builtin_add_overflow(held.now(), delay_seconds, &due)) {
    // On overflow due holds the wrapped sum and has to be replaced. A sum overflows only when both
    // numbers have the same sign, so the sign of the delay tells which end was passed.
    due = delay_seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
  }
  return sqlite::without_count(
      held.db().execute("UPDATE pending_op SET last_error = ?2, next_attempt_at = ?3 WHERE id = ?1",
                        id, reason, due));
}

// Removes the queued deletes of this entity, of this path and of anything recorded above it, and
// returns their recorded paths in queue order. The slash in the comparison keeps whole names
// apart: for the path a/bc/x a delete of a/bc matches, but one of a/b does not, since the first
// four characters are a/bc and not a/b/.
Result<std::vector<std::string>> Store::drop_deletes_covering(std::string_view organisation_id,
                                                              std::string_view entity_id,
                                                              std::string_view path) const {
  auto held = hold();
  auto covering = held.db().query_all(
      "SELECT p.id, e.path FROM pending_op p JOIN entry e "
      "ON e.organisation_id = p.organisation_id AND e.entity_id = " YAVORN_DELETED_ENTITY
      " WHERE p.organisation_id = ?1 AND p.kind = 'delete' AND "
      "(e.entity_id = ?2 OR e.path = ?3 OR substr(?3, 1, length(e.path) + 1) = e.path || '/') "
      "ORDER BY p.id",
      [](const sqlite::Statement& row) -> Result<std::pair<std::int64_t, std::string>> {
        sqlite::RowReader r(row);
        std::pair<std::int64_t, std::string> found{r.integer(0), r.text(1)};
        return r.finish(std::move(found));
      },
      organisation_id, entity_id, path);
  if (!covering) return fail(std::move(covering).error());
  std::vector<std::string> paths;
  // The query has read all its rows before the first one is deleted, so the loop does not change a
  // table that is still being read.
  for (const auto& [id, recorded] : *covering) {
    auto gone = held.db().execute("DELETE FROM pending_op WHERE id = ?1", id);
    if (!gone) return fail(std::move(gone).error());
    paths.push_back(recorded);
  }
  return paths;
}

Result<bool> Store::has_queued_deletes(std::string_view organisation_id) const {
  auto held = hold();
  // On the queue's index (organisation, kind, target): no row of another kind is read.
  auto found = held.db().query_one(
      "SELECT EXISTS(SELECT 1 FROM pending_op WHERE organisation_id = ?1 AND kind = 'delete')",
      [](const sqlite::Statement& row) { return row.flag(0); }, organisation_id);
  if (!found) return fail(std::move(found).error());
  // EXISTS yields one row in either case; the fallback only serves the optional that query_one
  // returns.
  return found->value_or(false);
}

// The comparison runs the other way from drop_deletes_covering: the recorded path must begin with
// the given one and a slash. For a/b the delete of a/b/c.txt goes, while the delete of a/b itself
// stays.
Result<std::vector<std::int64_t>> Store::drop_deletes_below(std::string_view organisation_id,
                                                            std::string_view path) const {
  auto held = hold();
  auto below = held.db().query_all(
      "SELECT p.id FROM pending_op p JOIN entry e "
      "ON e.organisation_id = p.organisation_id AND e.entity_id = " YAVORN_DELETED_ENTITY
      " WHERE p.organisation_id = ?1 AND p.kind = 'delete' AND "
      "substr(e.path, 1, length(?2) + 1) = ?2 || '/' ORDER BY p.id",
      id_from_row, organisation_id, path);
  if (!below) return fail(std::move(below).error());
  for (const std::int64_t id : *below) {
    if (auto gone = held.db().execute("DELETE FROM pending_op WHERE id = ?1", id); !gone) {
      return fail(std::move(gone).error());
    }
  }
  // Without the move the list would be copied, because *below is an expression and not the name of
  // a local variable.
  return std::move(*below);
}

// Only asks and removes nothing. For a/b/c.txt a queued delete of the folder a gives true; for the
// path a itself it gives false, since a folder does not lie above itself. One match is enough,
// hence the LIMIT.
Result<bool> Store::delete_queued_above(std::string_view organisation_id,
                                        std::string_view path) const {
  auto held = hold();
  auto found = held.db().query_all(
      "SELECT p.id FROM pending_op p JOIN entry e "
      "ON e.organisation_id = p.organisation_id AND e.entity_id = " YAVORN_DELETED_ENTITY
      " WHERE p.organisation_id = ?1 AND p.kind = 'delete' AND e.entity_type = 'folder' AND "
      "substr(?2, 1, length(e.path) + 1) = e.path || '/' LIMIT 1",
      id_from_row, organisation_id, path);
  if (!found) return fail(std::move(found).error());
  return !found->empty();
}

#undef YAVORN_DELETED_ENTITY

// False means that no row has this id, for instance because the operation has left the queue.
// SQLite also counts a row whose payload was already the same. The kind, attempts and due time
// stay.
Result<bool> Store::set_pending_op_payload(std::int64_t id, std::string_view payload) const {
  auto held = hold();
  auto changed = held.db().execute("UPDATE pending_op SET payload = ?2 WHERE id = ?1", id, payload);
  if (!changed) return fail(std::move(changed).error());
  return *changed > 0;
}

Result<void> Store::delete_pending_op(std::int64_t id) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute("DELETE FROM pending_op WHERE id = ?1", id));
}

// Takes operations of every kind, due or not, and returns how many there were.
Result<std::uint64_t> Store::delete_organisation_pending_ops(
    std::string_view organisation_id) const {
  auto held = hold();
  auto changed =
      held.db().execute("DELETE FROM pending_op WHERE organisation_id = ?1", organisation_id);
  if (!changed) return fail(std::move(changed).error());
  return static_cast<std::uint64_t>(*changed);
}

}  // namespace yavorn::state
