/*
 * Stores the progress of uploads under the id of the queued operation: one session row, and one
 * row for each recorded part with its etag. Saving a session writes no parts; they are added one
 * by one as upserts, and loading puts session and parts back together. The part URLs are held as
 * JSON text in a single column, so they are converted on the way in and out, outside the lock.
 */
#include "state/upload_sessions.h"

#include "state/store.h"

namespace yavorn::state {

namespace {

// The session's columns as stored, before the part URLs are read back.
struct StoredSession {
  UploadSession session;
  std::string part_urls;
};

// Columns are read by position, so the indexes 0 to 7 must follow the SELECT list in
// upload_session; reordering one without the other puts values in the wrong fields.
Result<StoredSession> stored_session_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  StoredSession stored;
  stored.session.local_size = r.unsigned_integer(0);
  stored.session.local_mtime = r.integer(1);
  stored.session.local_checksum = r.text(2);
  stored.session.part_size = r.unsigned_integer(3);
  stored.session.upload_id = r.text(4);
  stored.session.storage_key = r.text(5);
  stored.part_urls = r.text(6);
  stored.session.started_at = r.integer(7);
  return r.finish(std::move(stored));
}

Result<UploadPart> upload_part_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  UploadPart part;
  part.part_number = r.uint32(0);
  part.etag = r.text(1);
  return r.finish(std::move(part));
}

}  // namespace

Result<void> Store::save_upload_session(const UploadSession& session) const {
  const std::string part_urls = wire::write_part_url_list(session.part_urls);
  auto held = hold();
  // The old row goes first, so the insert starts a new session instead of updating one whose
  // recorded parts belong to another upload id.
  if (auto done = held.db().execute("DELETE FROM upload_session WHERE op_id = ?1", session.op_id);
      !done) {
    return fail(std::move(done).error());
  }
  return sqlite::without_count(held.db().execute(
      "INSERT INTO upload_session (op_id, local_size, local_mtime, local_checksum, part_size, "
      "upload_id, storage_key, part_urls, started_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      session.op_id, session.local_size, session.local_mtime, session.local_checksum,
      session.part_size, session.upload_id, session.storage_key, part_urls, session.started_at));
}

Result<void> Store::upsert_upload_part(std::int64_t op_id, const UploadPart& part) const {
  auto held = hold();
  // A part recorded again keeps one row with the newer etag: part 3 saved with "a" and then "b"
  // reads back as "b".
  return sqlite::without_count(
      held.db().execute("INSERT INTO upload_part (op_id, part_number, etag) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(op_id, part_number) DO UPDATE SET etag = excluded.etag",
                        op_id, part.part_number, part.etag));
}

Result<std::optional<UploadSession>> Store::upload_session(std::int64_t op_id) const {
  std::optional<StoredSession> stored;
  {
    auto held = hold();
    auto found = held.db().query_one(
        "SELECT local_size, local_mtime, local_checksum, part_size, upload_id, storage_key, "
        "part_urls, started_at FROM upload_session WHERE op_id = ?1",
        stored_session_from_row, op_id);
    if (!found) return fail(std::move(found).error());
    // No session for the operation is a success with an empty value, not an error.
    if (!*found) return std::optional<UploadSession>();
    stored = std::move(*found);
    // Read under the same hold as the session row, so no other thread can replace the session in
    // between and pair it with another upload's parts.
    auto parts = held.db().query_all(
        "SELECT part_number, etag FROM upload_part WHERE op_id = ?1 ORDER BY part_number",
        upload_part_from_row, op_id);
    if (!parts) return fail(std::move(parts).error());
    stored->session.parts = std::move(*parts);
  }
  // Read outside the lock: the JSON does not need the connection.
  auto part_urls = wire::read_part_url_list(stored->part_urls);
  if (!part_urls) return fail(std::move(part_urls).error());
  stored->session.part_urls = std::move(*part_urls);
  // The SELECT leaves op_id out, so it is filled in from the argument.
  stored->session.op_id = op_id;
  return std::optional<UploadSession>(std::move(stored->session));
}

Result<void> Store::delete_upload_session(std::int64_t op_id) const {
  auto held = hold();
  // The row count is dropped, so deleting a session that does not exist also succeeds.
  return sqlite::without_count(
      held.db().execute("DELETE FROM upload_session WHERE op_id = ?1", op_id));
}

}  // namespace yavorn::state
