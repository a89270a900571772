/*
 * Runs the store's reads and writes of the table `entry`, one SQL statement per operation, on the
 * database reached through `hold()`. A read puts a clause after ENTRY_SELECT and turns each row
 * found into an EntryRow with `entry_from_row`; a query text that must be put together is built
 * once, in a function static. The whole-row writes go through `upsert`, the narrower ones update
 * or delete by organisation and entity id. Column positions tie these together: ENTRY_SELECT, the
 * two row readers, the bindings of `upsert` and the rowid column of the stored page must change as
 * one.
 */
#include "state/entries.h"

#include <fmt/format.h>

#include "state/pinned_entries.h"
#include "state/store.h"

namespace yavorn::state {

namespace {

// Spelled as in the condition of PROJECT_ROOTS_INDEX_SQL: with another spelling the query built
// from it could not use that index.
constexpr std::string_view PROJECT_ROOT_TEXT = "project-root";
constexpr std::string_view PROJECT_INBOX_TEXT = "project-inbox";

// Every register value NULL: what a row without register columns binds.
const RegisterColumns NO_REGISTER{};

std::string entry_query(std::string_view clause) {
  return fmt::format("{} {}", ENTRY_SELECT, clause);
}

// The arguments are bound in order as ?1 to ?24, so their order is the schema's. `has_value()`
// fills ?19 apart from the five register values: a register whose fields are all absent is stored
// as 1 and five NULLs, and reads back as present, not as no register.
Result<void> upsert(sqlite::Database& db, std::string_view sql, const EntryRow& row) {
  const RegisterColumns& reg = row.register_columns ? *row.register_columns : NO_REGISTER;
  return sqlite::without_count(
      db.execute(sql, row.organisation_id, row.entity_id, wire::entity_type_text(row.entity_type),
                 row.project_id, row.parent_folder_id, row.path, row.name, row.size,
                 row.content_type, row.checksum, row.version, row.modified_at, row.read_only,
                 local_state_text(row.local_state), row.local_size, row.local_mtime,
                 row.local_checksum, row.pinned, row.register_columns.has_value(),
                 reg.document_number, reg.title, reg.revision, reg.status, reg.revision_date));
}

}  // namespace

// Placeholder leaves the switch for the last return, which also covers a value outside the enum.
// With no `default`, a compiler can warn when a new state has no case here.
std::string_view local_state_text(LocalState state) {
  switch (state) {
    case LocalState::Hydrated:
      return "hydrated";
    case LocalState::Pinned:
      return "pinned";
    case LocalState::Dirty:
      return "dirty";
    case LocalState::Placeholder:
      break;
  }
  return "placeholder";
}

// Must take back each text `local_state_text` writes: a state added there alone would be stored
// well and read back as Placeholder.
LocalState local_state_parse(std::string_view text) {
  if (text == "hydrated") return LocalState::Hydrated;
  if (text == "pinned") return LocalState::Pinned;
  if (text == "dirty") return LocalState::Dirty;
  return LocalState::Placeholder;
}

// Leaves local size, time and checksum absent, so `has_baseline` is false for the result. Stored
// with `upsert_entry` over an existing row it wipes that row's local side and pin;
// `upsert_entry_keep_local` preserves them.
EntryRow EntryRow::from_drive_entry(std::string_view organisation_id,
                                    const wire::DriveEntry& entry) {
  EntryRow row;
  row.organisation_id = std::string(organisation_id);
  row.entity_id = entry.entity_id;
  row.entity_type = entry.entity_type;
  row.project_id = entry.project_id;
  row.parent_folder_id = entry.parent_folder_id;
  row.path = entry.path;
  row.name = entry.name;
  // SQLite integers are signed 64-bit, hence the cast. A size the service did not give stays
  // absent, which is not the same as 0 bytes.
  if (entry.size) row.size = static_cast<std::int64_t>(*entry.size);
  row.content_type = entry.content_type;
  row.checksum = entry.checksum;
  row.version = entry.version;
  row.modified_at = entry.modified_at;
  // Either sign is enough to make the item read-only. With `read_only` false, an absent `writable`
  // gives false and a `writable` of false gives true; `read_only` true wins even over a `writable`
  // of true.
  row.read_only = entry.read_only || (entry.writable.has_value() && !*entry.writable);
  row.local_state = LocalState::Placeholder;
  row.pinned = false;
  row.register_columns = entry.register_columns;
  return row;
}

Result<std::optional<RegisterColumns>> register_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  const bool has_register = r.flag(18);
  // Checked before the flag is used: a has_register that could not be read must fail the row, not
  // pass for "no register".
  if (!r.ok()) return fail(*r.error());
  if (!has_register) return std::optional<RegisterColumns>();
  RegisterColumns reg;
  reg.document_number = r.optional_text(19);
  reg.title = r.optional_text(20);
  reg.revision = r.optional_text(21);
  reg.status = r.optional_text(22);
  reg.revision_date = r.optional_text(23);
  return r.finish(std::optional<RegisterColumns>(std::move(reg)));
}

Result<EntryRow> entry_from_row(const sqlite::Statement& row) {
  // Built in place in the result: listings read rows by the thousand.
  Result<EntryRow> out(tl::in_place);
  // Refers into `out`, so it must not be used after `out` is given an error below, which destroys
  // the row.
  EntryRow& e = *out;
  sqlite::RowReader r(row);
  // A type text this code does not know becomes Document, so the row still loads. That is not the
  // member's default, which is Folder.
  e.entity_type = wire::entity_type_from_text(r.text_view(2)).value_or(EntityType::Document);
  e.organisation_id = r.text(0);
  e.entity_id = r.text(1);
  e.project_id = r.optional_text(3);
  e.parent_folder_id = r.optional_text(4);
  e.path = r.text(5);
  e.name = r.text(6);
  e.size = r.optional_integer(7);
  e.content_type = r.optional_text(8);
  e.checksum = r.optional_text(9);
  e.version = r.optional_integer(10);
  e.modified_at = r.optional_text(11);
  e.read_only = r.flag(12);
  e.local_state = local_state_parse(r.text_view(13));
  e.local_size = r.optional_integer(14);
  e.local_mtime = r.optional_integer(15);
  e.local_checksum = r.optional_text(16);
  e.pinned = r.flag(17);
  // The register is read by a reader of its own over the same row, so its failure does not show in
  // `r` and is carried over separately.
  if (r.ok()) {
    auto reg = register_from_row(row);
    if (reg) {
      e.register_columns = std::move(*reg);
    } else {
      out = fail(std::move(reg).error());
    }
  } else {
    out = fail(*r.error());
  }
  return out;
}

// "Projects/A" and "Projects/A/" both give ["Projects/A/", "Projects/A0"). "Projects/A/x" lies
// inside; "Projects/A" sorts before it, "Projects/AB" after it, since "B" is above "0". This needs
// paths compared byte by byte. An empty folder gives ["/", "0"), which holds the paths that begin
// with "/", not the whole drive.
FolderRange folder_range(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  FolderRange range;
  range.lower.reserve(folder.size() + 1);
  range.lower.append(folder).push_back('/');
  range.upper = range.lower;
  range.upper.back() = '0';  // the byte after "/"
  return range;
}

Result<std::optional<EntryRow>> Store::entry(std::string_view organisation_id,
                                             std::string_view entity_id) const {
  static const std::string sql = entry_query(ENTRY_BY_ID_CLAUSE);
  auto held = hold();
  return held.db().query_one(sql, entry_from_row, organisation_id, entity_id);
}

// The path is compared as given: a trailing "/" is not removed here, as `folder_range` does.
Result<std::optional<EntryRow>> Store::entry_by_path(std::string_view organisation_id,
                                                     std::string_view path) const {
  static const std::string sql = entry_query(ENTRY_BY_PATH_CLAUSE);
  auto held = hold();
  return held.db().query_one(sql, entry_from_row, organisation_id, path);
}

// Accepts both shapes of a root row, in step with `EntryRow::project_key`: one that carries the
// project id, and one whose project id is NULL and whose own entity id is the project's. For
// project "p1", a root with entity id "p1" and no project id is found by the second half.
Result<std::optional<EntryRow>> Store::project_root_entry(std::string_view organisation_id,
                                                          std::string_view project_id) const {
  // The type written out, not bound: a bound value weighed against the condition of the index
  // of project roots would make the library prepare the statement again at every call.
  static const std::string sql =
      entry_query(fmt::format("WHERE organisation_id = ?1 AND entity_type = '{}' "
                              "AND (project_id = ?2 OR (project_id IS NULL AND entity_id = ?2))",
                              PROJECT_ROOT_TEXT));
  auto held = hold();
  return held.db().query_one(sql, entry_from_row, organisation_id, project_id);
}

// Unlike the root lookup there is no fallback to the entity id: an inbox row without a project id
// is not found.
Result<std::optional<EntryRow>> Store::project_inbox_entry(std::string_view organisation_id,
                                                           std::string_view project_id) const {
  static const std::string sql = entry_query(fmt::format(
      "WHERE organisation_id = ?1 AND project_id = ?2 AND entity_type = '{}'", PROJECT_INBOX_TEXT));
  auto held = hold();
  return held.db().query_one(sql, entry_from_row, organisation_id, project_id);
}

// Holds the whole organisation in memory at once; `for_each_entry` goes page by page instead. The
// depth is the count of "/": "A/B/c" has length 5, 3 without its slashes, so depth 2, and comes
// after "A" (0) and "A/B" (1).
Result<std::vector<EntryRow>> Store::entries(std::string_view organisation_id) const {
  static const std::string sql = entry_query(ENTRIES_PARENTS_FIRST_CLAUSE);
  auto held = hold();
  return held.db().query_all(sql, entry_from_row, organisation_id);
}

// The caller passes the last entity id it got as `after`, and nothing for the first page. With ids
// a, b, c, d and a limit of 2, the first page is a, b and `after` "b" gives c, d: the comparison
// is strict, so no row comes twice.
Result<std::vector<EntryRow>> Store::entries_page(std::string_view organisation_id,
                                                  std::optional<std::string_view> after,
                                                  std::uint32_t limit) const {
  // Both on the primary key: a page costs its own rows, wherever it starts.
  static const std::string first =
      entry_query("WHERE organisation_id = ?1 ORDER BY entity_id LIMIT ?2");
  // The limit stays ?2 and `after` takes ?3, so both statements bind their shared arguments in the
  // same order.
  static const std::string next =
      entry_query("WHERE organisation_id = ?1 AND entity_id > ?3 ORDER BY entity_id LIMIT ?2");
  auto held = hold();
  if (!after) return held.db().query_all(first, entry_from_row, organisation_id, limit);
  return held.db().query_all(next, entry_from_row, organisation_id, limit, *after);
}

// Returns up to `limit` rows whose rowid is above `after`, and in `next` the value to pass for the
// following page. If an organisation holds rowids 1 to 700, a limit of 500 from 0 gives 500 rows
// and `next` 500, then 200 rows and `next` 700; `for_each_entry` stops at such a short page.
Result<Store::StoredPage> Store::entries_stored_page(std::string_view organisation_id,
                                                     std::int64_t after,
                                                     std::uint32_t limit) const {
  // ENTRY_SELECT's columns, then the row's rowid.
  static const std::string sql = [] {
    std::string select(ENTRY_SELECT);
    // Put in after the last selected column, so columns 0 to 23 keep their places and
    // `entry_from_row` reads these rows unchanged.
    select.insert(select.rfind(" FROM entry"), ", rowid");
    return fmt::format("{} {}", select, ENTRY_WALK_CLAUSE);
  }();
  constexpr int kRowidColumn = 24;
  StoredPage page;
  // An empty page hands back the position it was given, so a caller never jumps back to the start.
  page.next = after;
  auto read = [&page](const sqlite::Statement& row) -> Result<EntryRow> {
    auto at = row.integer(kRowidColumn);
    if (!at) return fail(std::move(at).error());
    // Rows arrive by rising rowid, so the value left after the last row is the highest of the
    // page.
    page.next = *at;
    return entry_from_row(row);
  };
  auto held = hold();
  auto rows = held.db().query_all(sql, read, organisation_id, after, limit);
  if (!rows) return fail(std::move(rows).error());
  page.rows = std::move(*rows);
  return page;
}

// Longest path first, so a row comes before the folder that contains it: under "A", "A/b/c" (5)
// precedes "A/b" (3). The row of `folder` itself is not among them.
Result<std::vector<EntryRow>> Store::entries_under(std::string_view organisation_id,
                                                   std::string_view folder) const {
  static const std::string sql = entry_query(ENTRIES_UNDER_CLAUSE);
  const FolderRange range = folder_range(folder);
  auto held = hold();
  return held.db().query_all(sql, entry_from_row, organisation_id, range.lower, range.upper);
}

Result<std::vector<EntryRow>> Store::pinned_entries(std::string_view organisation_id) const {
  static const std::string sql = entry_query(PINNED_ENTRIES_CLAUSE);
  auto held = hold();
  return held.db().query_all(sql, entry_from_row, organisation_id);
}

// The clause has no ORDER BY, so the order of the roots is not one to rely on.
Result<std::vector<EntryRow>> Store::project_roots(std::string_view organisation_id) const {
  static const std::string sql = entry_query(PROJECT_ROOTS_CLAUSE);
  auto held = hold();
  return held.db().query_all(sql, entry_from_row, organisation_id);
}

// For a ProjectDocument `parent` is the project id, for other types the parent folder id. It is
// compared with IS, so an absent `parent` matches rows where that column is NULL; with "=" it
// would match none. A row qualifies by the service's checksum or the local one, and the UNION
// lists it once when both match.
Result<std::vector<EntryRow>> Store::entries_with_bytes(std::string_view organisation_id,
                                                        EntityType type,
                                                        std::optional<std::string_view> parent,
                                                        std::int64_t size,
                                                        std::string_view checksum) const {
  static const std::string in_folder = entry_query(SAME_BYTES_IN_FOLDER_CLAUSE);
  static const std::string in_inbox = entry_query(SAME_BYTES_IN_INBOX_CLAUSE);
  auto held = hold();
  return held.db().query_all(type == EntityType::ProjectDocument ? in_inbox : in_folder,
                             entry_from_row, organisation_id, wire::entity_type_text(type), parent,
                             size, checksum);
}

// The folder's own row does not count, so an empty folder and an unknown one both give false.
// EXISTS stops at the first row found.
Result<bool> Store::has_entries_under(std::string_view organisation_id,
                                      std::string_view folder) const {
  const FolderRange range = folder_range(folder);
  auto held = hold();
  auto found = held.db().query_one(
      HAS_ENTRIES_UNDER_SQL, [](const sqlite::Statement& row) { return row.flag(0); },
      organisation_id, range.lower, range.upper);
  if (!found) return fail(std::move(found).error());
  // SELECT EXISTS yields one row, 0 or 1, even when nothing matches; the fallback only settles the
  // empty optional the result type allows.
  return found->value_or(false);
}

// Replaces the local side too. Over a row with `pinned` 1 and `local_size` 10, a row fresh from
// `from_drive_entry` leaves 0 and NULL.
Result<void> Store::upsert_entry(const EntryRow& row) const {
  auto held = hold();
  return upsert(held.db(), ENTRY_UPSERT_SQL, row);
}

// The local values of `row` count only when the entry is new. Over a row with `pinned` 1 and
// `local_size` 10, both stay while path, version and the service's other columns change.
Result<void> Store::upsert_entry_keep_local(const EntryRow& row) const {
  auto held = hold();
  return upsert(held.db(), ENTRY_UPSERT_KEEP_LOCAL_SQL, row);
}

// True if a row was there to delete. The statement names one entity only, not the rows below a
// folder.
Result<bool> Store::delete_entry(std::string_view organisation_id,
                                 std::string_view entity_id) const {
  auto held = hold();
  auto changed =
      held.db().execute("DELETE FROM entry WHERE organisation_id = ?1 AND entity_id = ?2",
                        organisation_id, entity_id);
  if (!changed) return fail(std::move(changed).error());
  return *changed > 0;
}

Result<void> Store::delete_organisation_entries(std::string_view organisation_id) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("DELETE FROM entry WHERE organisation_id = ?1", organisation_id));
}

// Writes the `pinned` column alone; the local state, which has a Pinned value of its own, is left
// as it was. As in the other updates below, an unknown entity matches no row and is still a
// success, because the count is dropped.
Result<void> Store::set_pinned(std::string_view organisation_id, std::string_view entity_id,
                               bool pinned) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "UPDATE entry SET pinned = ?3 WHERE organisation_id = ?1 AND entity_id = ?2", organisation_id,
      entity_id, pinned));
}

// The recorded size, time and checksum stay; `set_local_baseline` changes them along with the
// state.
Result<void> Store::set_local_state(std::string_view organisation_id, std::string_view entity_id,
                                    LocalState state) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "UPDATE entry SET local_state = ?3 WHERE organisation_id = ?1 AND entity_id = ?2",
      organisation_id, entity_id, local_state_text(state)));
}

// An absent argument binds NULL and clears its column; it does not mean "leave as is". With all
// three absent, `has_baseline` is false for the row afterwards.
Result<void> Store::set_local_baseline(std::string_view organisation_id, std::string_view entity_id,
                                       LocalState state, std::optional<std::int64_t> local_size,
                                       std::optional<std::int64_t> local_mtime,
                                       std::optional<std::string_view> local_checksum) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "UPDATE entry SET local_state = ?3, local_size = ?4, local_mtime = ?5, local_checksum = ?6 "
      "WHERE organisation_id = ?1 AND entity_id = ?2",
      organisation_id, entity_id, local_state_text(state), local_size, local_mtime,
      local_checksum));
}

// The recorded size and checksum stay, so they must still hold for the file that has this time.
Result<void> Store::set_local_mtime(std::string_view organisation_id, std::string_view entity_id,
                                    std::int64_t local_mtime) const {
  auto held = hold();
  return sqlite::without_count(held.db().execute(
      "UPDATE entry SET local_mtime = ?3 WHERE organisation_id = ?1 AND entity_id = ?2",
      organisation_id, entity_id, local_mtime));
}

// Both columns change in one statement, so no reader sees the new size with the old time. State
// and checksum are kept.
Result<void> Store::set_local_size_mtime(std::string_view organisation_id,
                                         std::string_view entity_id, std::int64_t local_size,
                                         std::int64_t local_mtime) const {
  auto held = hold();
  return sqlite::without_count(
      held.db().execute("UPDATE entry SET local_size = ?3, local_mtime = ?4 "
                        "WHERE organisation_id = ?1 AND entity_id = ?2",
                        organisation_id, entity_id, local_size, local_mtime));
}

}  // namespace yavorn::state
