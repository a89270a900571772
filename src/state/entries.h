#pragma once
// The recorded state of one projected drive item: a row of the table `entry`, and the
// statements the entry operations run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "state/sqlite.h"
#include "wire/drive_entry.h"

namespace yavorn::state {

using wire::EntityType;
using wire::RegisterColumns;

// The local side of an item as last recorded.
enum class LocalState { Placeholder, Hydrated, Pinned, Dirty };

// "placeholder", "hydrated", "pinned", "dirty".
std::string_view local_state_text(LocalState state);
// Exact, case-sensitive; every text but the other three, "placeholder" included, is
// Placeholder, so a text written by a later version never fails a read.
LocalState local_state_parse(std::string_view text);

struct EntryRow {
  std::string organisation_id;
  std::string entity_id;
  EntityType entity_type = EntityType::Folder;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_folder_id;
  std::string path;
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_type;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> version;
  std::optional<std::string> modified_at;
  bool read_only = false;
  LocalState local_state = LocalState::Placeholder;
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime;
  std::optional<std::string> local_checksum;
  bool pinned = false;
  // Stored as has_register and the five register columns.
  std::optional<RegisterColumns> register_columns;

  bool operator==(const EntryRow&) const = default;

  // A fresh row for an item of the service's listing: no local side, not pinned.
  static EntryRow from_drive_entry(std::string_view organisation_id, const wire::DriveEntry& entry);

  // The project the row belongs to: its project id, or its own entity id when it has none (a
  // project root row).
  const std::string& project_key() const { return project_id ? *project_id : entity_id; }
};

// Whether the row records the file here (its size, time or checksum when last seen in sync).
inline bool has_baseline(const EntryRow& row) {
  return row.local_size || row.local_mtime || row.local_checksum;
}

// The 24 columns of `entry` in schema order; every entry query starts with it.
inline constexpr std::string_view ENTRY_SELECT =
    "SELECT organisation_id, entity_id, entity_type, project_id, parent_folder_id, path, name, "
    "size, content_type, checksum, version, modified_at, read_only, local_state, local_size, "
    "local_mtime, local_checksum, pinned, has_register, register_number, register_title, "
    "register_revision, register_status, register_revision_date FROM entry";

// A row selected by ENTRY_SELECT; the first column that cannot be read fails the row.
Result<EntryRow> entry_from_row(const sqlite::Statement& row);
// Columns 18 to 23 of such a row: absent when has_register is 0, whatever the others hold.
Result<std::optional<RegisterColumns>> register_from_row(const sqlite::Statement& row);

// The rows strictly below a folder are those whose path lies in [lower, upper): the folder
// path without trailing "/" plus "/", and the same with that last "/" raised to "0". Being a
// range on (organisation_id, path) it is answered from the entry_path index, where a
// comparison of a prefix of every path would read every row of the organisation.
struct FolderRange {
  std::string lower;
  std::string upper;
};
FolderRange folder_range(std::string_view folder);

// The statement texts of the entry operations, here so that the tests and the benchmark
// can run exactly what the store runs on a connection of their own. A clause follows
// ENTRY_SELECT after one blank.
inline constexpr std::string_view ENTRY_BY_ID_CLAUSE =
    "WHERE organisation_id = ?1 AND entity_id = ?2";
inline constexpr std::string_view ENTRY_BY_PATH_CLAUSE = "WHERE organisation_id = ?1 AND path = ?2";
// Fewest "/" first, then by path: a folder's row comes before the rows below it.
inline constexpr std::string_view ENTRIES_PARENTS_FIRST_CLAUSE =
    "WHERE organisation_id = ?1 ORDER BY length(path) - length(replace(path, '/', '')), path";
// ?2 and ?3 are the folder range.
inline constexpr std::string_view ENTRIES_UNDER_CLAUSE =
    "WHERE organisation_id = ?1 AND path >= ?2 AND path < ?3 ORDER BY length(path) DESC";
// The documents with given bytes in one folder: ?2 the entity type, ?3 the parent folder id
// (NULL: the top of the drive), ?4 the size, ?5 the checksum. The inbox form takes the
// project id in ?3. Parents first, then by path.
//
// Found through the two checksum indexes, then narrowed: a folder being filled with many new
// files of one size would otherwise read every sibling for each file. The "+" keeps the
// planner off the parent index, which it would take without statistics, and off the index of
// project roots: a bound value weighed against a partial index's condition makes the library
// prepare the statement again at every new binding.
#define YAVORN_SAME_BYTES_ROWS                                                            \
  "WHERE rowid IN (SELECT rowid FROM entry WHERE organisation_id = ?1 AND checksum = ?5 " \
  "UNION SELECT rowid FROM entry WHERE organisation_id = ?1 AND local_checksum = ?5) "    \
  "AND +organisation_id = ?1 AND +entity_type = ?2 AND size = ?4 "
inline constexpr std::string_view SAME_BYTES_IN_FOLDER_CLAUSE = YAVORN_SAME_BYTES_ROWS
    "AND +parent_folder_id IS ?3 "
    "ORDER BY length(path) - length(replace(path, '/', '')), path";
inline constexpr std::string_view SAME_BYTES_IN_INBOX_CLAUSE = YAVORN_SAME_BYTES_ROWS
    "AND +project_id IS ?3 "
    "ORDER BY length(path) - length(replace(path, '/', '')), path";
#undef YAVORN_SAME_BYTES_ROWS
// Created on every open, after the migration.
inline constexpr std::string_view SAME_BYTES_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS entry_checksum ON entry (organisation_id, checksum);"
    "CREATE INDEX IF NOT EXISTS entry_local_checksum ON entry (organisation_id, local_checksum);";
// The walk over every row of an organisation goes by this index, in the order the rows are
// stored (an index keeps its rows' rowids in order after its columns): each page then reads the
// table's pages one after the other, where the entity id's order would read them at random, a
// page of the file for nearly every row of a large drive. Partial on a condition that holds for
// every row, so that only a query that names it (the walk's) can take it; no other query is
// planned anew for it.
inline constexpr std::string_view ENTRY_WALK_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS entry_walk ON entry (organisation_id) "
    "WHERE entity_id IS NOT NULL";
inline constexpr std::string_view ENTRY_WALK_CLAUSE =
    "WHERE organisation_id = ?1 AND entity_id IS NOT NULL AND rowid > ?2 ORDER BY rowid LIMIT ?3";
// The projects a drive holds, which every projects check reads: a handful among all the rows,
// so their roots have an index of their own (a partial one: only project roots are in it).
inline constexpr std::string_view PROJECT_ROOTS_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS entry_project_root ON entry (organisation_id) "
    "WHERE entity_type = 'project-root'";
// After ENTRY_SELECT; it names the index's own condition, or the index is not used. In no
// order: one would take the path index over the whole drive to save sorting a handful.
inline constexpr std::string_view PROJECT_ROOTS_CLAUSE =
    "WHERE organisation_id = ?1 AND entity_type = 'project-root'";
inline constexpr std::string_view HAS_ENTRIES_UNDER_SQL =
    "SELECT EXISTS(SELECT 1 FROM entry WHERE organisation_id = ?1 AND path >= ?2 AND path < ?3)";

// Both upserts insert the 24 columns bound ?1..?24 in schema order. On an existing row the
// keep-local form replaces the 17 columns of the service's side only; the full form also
// replaces the local state, the local baseline and the pin.
// The insert and the service's side of the update, shared by both statements.
#define YAVORN_ENTRY_UPSERT_HEAD                                                               \
  "INSERT INTO entry (organisation_id, entity_id, entity_type, project_id, parent_folder_id, " \
  "path, name, size, content_type, checksum, version, modified_at, read_only, local_state, "   \
  "local_size, local_mtime, local_checksum, pinned, has_register, register_number, "           \
  "register_title, register_revision, register_status, register_revision_date) "               \
  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "  \
  "?19, ?20, ?21, ?22, ?23, ?24) ON CONFLICT(organisation_id, entity_id) DO UPDATE SET "       \
  "entity_type = excluded.entity_type, project_id = excluded.project_id, "                     \
  "parent_folder_id = excluded.parent_folder_id, path = excluded.path, name = excluded.name, " \
  "size = excluded.size, content_type = excluded.content_type, "                               \
  "checksum = excluded.checksum, version = excluded.version, "                                 \
  "modified_at = excluded.modified_at, read_only = excluded.read_only, "                       \
  "has_register = excluded.has_register, register_number = excluded.register_number, "         \
  "register_title = excluded.register_title, register_revision = excluded.register_revision, " \
  "register_status = excluded.register_status, "                                               \
  "register_revision_date = excluded.register_revision_date"
inline constexpr std::string_view ENTRY_UPSERT_KEEP_LOCAL_SQL = YAVORN_ENTRY_UPSERT_HEAD;
inline constexpr std::string_view ENTRY_UPSERT_SQL = YAVORN_ENTRY_UPSERT_HEAD
    ", local_state = excluded.local_state, local_size = excluded.local_size, "
    "local_mtime = excluded.local_mtime, local_checksum = excluded.local_checksum, "
    "pinned = excluded.pinned";
#undef YAVORN_ENTRY_UPSERT_HEAD

}  // namespace yavorn::state
