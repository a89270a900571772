// The row readers of entries and organisations, and the entry made from a service item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>

#include "state/entries.h"
#include "state/organisations.h"

namespace yavorn::state {
namespace {

using ::testing::HasSubstr;

// Checks how a database row becomes an EntryRow or OrganisationRow, and how a service item becomes
// an EntryRow. The row tests need no schema: each selects literals from an in-memory database,
// steps once and hands the statement to the reader. For entries, a table of cases replaces chosen
// literals of a plain folder row and either edits the matching expected struct or names a piece of
// the error text. The service item tests use no database and compare the built row with one
// written out by hand.
sqlite::Database memory_db() {
  auto db = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db);
  return std::move(*db);
}

// The 24 columns of a plain folder row; a case replaces some by position.
const char* const kEntryColumns[] = {"organisation_id",
                                     "entity_id",
                                     "entity_type",
                                     "project_id",
                                     "parent_folder_id",
                                     "path",
                                     "name",
                                     "size",
                                     "content_type",
                                     "checksum",
                                     "version",
                                     "modified_at",
                                     "read_only",
                                     "local_state",
                                     "local_size",
                                     "local_mtime",
                                     "local_checksum",
                                     "pinned",
                                     "has_register",
                                     "register_number",
                                     "register_title",
                                     "register_revision",
                                     "register_status",
                                     "register_revision_date"};
// SQL literals, matched by position with kEntryColumns, so both arrays must keep the same order
// and length. Text carries its own quotes, which lets a case choose the storage class as well as
// the value: '5' would be TEXT, 5 is INTEGER and X'00' is a BLOB.
const char* const kEntryDefaults[] = {"'o'", "'e'",           "'folder'", "NULL", "NULL", "'A'",
                                      "'A'", "NULL",          "NULL",     "NULL", "NULL", "NULL",
                                      "0",   "'placeholder'", "NULL",     "NULL", "NULL", "0",
                                      "0",   "NULL",          "NULL",     "NULL", "NULL", "NULL"};

// Builds a one-row SELECT without a table. An override {5, "NULL"} turns the sixth item from 'A'
// AS path into NULL AS path, and the others keep their defaults.
std::string entry_select(const std::map<int, std::string>& overrides) {
  std::string sql = "SELECT ";
  for (int i = 0; i < 24; ++i) {
    if (i > 0) sql += ", ";
    const auto found = overrides.find(i);
    sql += (found != overrides.end() ? found->second : kEntryDefaults[i]);
    // The alias gives the result column its name, which the expected errors quote, as in "column 5
    // (path)".
    sql += std::string(" AS ") + kEntryColumns[i];
  }
  return sql;
}

// The struct that kEntryDefaults should read as. Fields not set here stay at EntryRow's own
// defaults, which must agree with the NULL, 0 and 'placeholder' literals; change this and the
// literals together.
EntryRow plain_folder() {
  EntryRow row;
  row.organisation_id = "o";
  row.entity_id = "e";
  row.entity_type = EntityType::Folder;
  row.path = "A";
  row.name = "A";
  return row;
}

// One changed row and its outcome: either `expect` edits the plain folder, or `error` holds text
// the failure must contain.
struct EntryCase {
  const char* name;
  // Keyed by column position counted from 0, the same number the error messages show.
  std::map<int, std::string> overrides;
  // Applied to the plain folder row to give the row expected; unused when `error` is set.
  std::function<void(EntryRow&)> expect;
  const char* error = nullptr;
};

class EntryFromRow : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryFromRow, ReadsTheRowStrictly) {
  const EntryCase& c = GetParam();
  sqlite::Database db = memory_db();
  auto stmt = db.prepare(entry_select(c.overrides));
  ASSERT_TRUE(stmt) << stmt.error().display();
  // A failed step and a step that finds no row both become false, so either one stops the test
  // before the reader runs.
  ASSERT_TRUE(stmt->step().value_or(false));
  auto row = entry_from_row(*stmt);
  // Error cases pass nullptr for `expect`, which makes an empty std::function; returning here
  // keeps it from being called, which would throw.
  if (c.error != nullptr) {
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind(), EngineError::Kind::Store);
    EXPECT_THAT(row.error().display(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(row) << row.error().display();
  EntryRow expected = plain_folder();
  c.expect(expected);
  // The whole struct is compared, so a case also fails if its override disturbs a field it does
  // not mention.
  EXPECT_EQ(*row, expected);
}

// The cases fix what is tolerated and what is refused. Type and local state texts match by exact
// case: 'Folder' and an empty type read as Document, 'PINNED' and an empty state as Placeholder.
// Flags count as set for nonzero integers such as 5 or 2. A NULL in a required column, or a value
// of another storage class, fails and names its column. The case name becomes part of the test
// name, so it must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryFromRow,
    ::testing::Values(
        EntryCase{"EveryFieldSet",
                  {{2, "'project-document'"},
                   {3, "'p1'"},
                   {4, "'f1'"},
                   {5, "'P/R/a.pdf'"},
                   {6, "'a.pdf'"},
                   {7, "12"},
                   {8, "'application/pdf'"},
                   {9, "'c2Vj'"},
                   {10, "3"},
                   {11, "'2024-05-01T10:00:00Z'"},
                   {12, "1"},
                   {13, "'dirty'"},
                   {14, "11"},
                   {15, "1700000000123"},
                   {16, "'bG9j'"},
                   {17, "1"},
                   {18, "1"},
                   {19, "'N-1'"},
                   {20, "'Plan'"},
                   {21, "'C'"},
                   {22, "'IFC'"},
                   {23, "'2024-05-01'"}},
                  [](EntryRow& e) {
                    e.entity_type = EntityType::ProjectDocument;
                    e.project_id = "p1";
                    e.parent_folder_id = "f1";
                    e.path = "P/R/a.pdf";
                    e.name = "a.pdf";
                    e.size = 12;
                    e.content_type = "application/pdf";
                    e.checksum = "c2Vj";
                    e.version = 3;
                    e.modified_at = "2024-05-01T10:00:00Z";
                    e.read_only = true;
                    e.local_state = LocalState::Dirty;
                    e.local_size = 11;
                    // Larger than 32 bits can hold, so a reader that narrowed the value would fail
                    // here.
                    e.local_mtime = 1700000000123;
                    e.local_checksum = "bG9j";
                    e.pinned = true;
                    // Filled in the order of columns 19 to 23: number, title, revision, status,
                    // revision date.
                    e.register_columns = RegisterColumns{"N-1", "Plan", "C", "IFC", "2024-05-01"};
                  }},
        EntryCase{"ProjectInbox",
                  {{2, "'project-inbox'"}},
                  [](EntryRow& e) { e.entity_type = EntityType::ProjectInbox; }},
        EntryCase{"ProjectRoot",
                  {{2, "'project-root'"}},
                  [](EntryRow& e) { e.entity_type = EntityType::ProjectRoot; }},
        EntryCase{"UnknownTypeInCapitals",
                  {{2, "'Project-Root'"}},
                  [](EntryRow& e) { e.entity_type = EntityType::Document; }},
        EntryCase{"FolderInCapitals",
                  {{2, "'Folder'"}},
                  [](EntryRow& e) { e.entity_type = EntityType::Document; }},
        EntryCase{
            "EmptyType", {{2, "''"}}, [](EntryRow& e) { e.entity_type = EntityType::Document; }},
        EntryCase{"LocalStateInCapitals", {{13, "'PINNED'"}}, [](EntryRow&) {}},
        EntryCase{"EmptyLocalState", {{13, "''"}}, [](EntryRow&) {}},
        EntryCase{"Hydrated",
                  {{13, "'hydrated'"}},
                  [](EntryRow& e) { e.local_state = LocalState::Hydrated; }},
        EntryCase{
            "Pinned", {{13, "'pinned'"}}, [](EntryRow& e) { e.local_state = LocalState::Pinned; }},
        // Register columns are not read at all when has_register is 0.
        EntryCase{"NoRegisterIgnoresItsColumns",
                  {{18, "0"}, {20, "'title'"}, {21, "X'00'"}},
                  [](EntryRow&) {}},
        EntryCase{"RegisterWithNoValues",
                  {{18, "1"}},
                  [](EntryRow& e) { e.register_columns = RegisterColumns{}; }},
        EntryCase{"RegisterFlagTwo",
                  {{18, "2"}, {22, "'S'"}},
                  [](EntryRow& e) {
                    // The flag alone makes the register columns present; the override of column 22
                    // then fills only the status, and the rest stay absent because their literals
                    // are NULL.
                    e.register_columns = RegisterColumns{};
                    e.register_columns->status = "S";
                  }},
        EntryCase{"ReadOnlyFive", {{12, "5"}}, [](EntryRow& e) { e.read_only = true; }},
        EntryCase{"PathNull", {{5, "NULL"}}, nullptr, "column 5 (path): expected TEXT, found NULL"},
        EntryCase{"TypeNull", {{2, "NULL"}}, nullptr, "column 2 (entity_type)"},
        EntryCase{
            "NameNumber", {{6, "5"}}, nullptr, "column 6 (name): expected TEXT, found INTEGER"},
        EntryCase{
            "SizeText", {{7, "'big'"}}, nullptr, "column 7 (size): expected INTEGER, found TEXT"},
        EntryCase{"PinnedNull", {{17, "NULL"}}, nullptr, "column 17 (pinned)"},
        EntryCase{"HasRegisterNull", {{18, "NULL"}}, nullptr, "column 18 (has_register)"},
        EntryCase{"RegisterValueBlob",
                  {{18, "1"}, {21, "X'00'"}},
                  nullptr,
                  "column 21 (register_revision): expected TEXT, found BLOB"}),
    [](const auto& info) { return std::string(info.param.name); });

// The round trip alone would still pass if writer and parser changed a spelling together, so the
// texts are also pinned one by one. They are what the local_state column holds: a stored row with
// a spelling no longer known would read as Placeholder.
TEST(LocalStateText, RoundTripsEveryState) {
  for (auto state :
       {LocalState::Placeholder, LocalState::Hydrated, LocalState::Pinned, LocalState::Dirty}) {
    EXPECT_EQ(local_state_parse(local_state_text(state)), state);
  }
  EXPECT_EQ(local_state_text(LocalState::Placeholder), "placeholder");
  EXPECT_EQ(local_state_text(LocalState::Hydrated), "hydrated");
  EXPECT_EQ(local_state_text(LocalState::Pinned), "pinned");
  EXPECT_EQ(local_state_text(LocalState::Dirty), "dirty");
}

// The literals have no aliases, so the values can only be found by position. Both flags are 0 and
// the optional columns mix NULL with values, which would expose a swapped or defaulted field.
TEST(OrganisationFromRow, ReadsFlagsAndAbsentValues) {
  sqlite::Database db = memory_db();
  auto stmt =
      db.prepare("SELECT 'o1', 'Org', 0, 'C:/root', NULL, NULL, 42, 'not_a_member', 0, 'k'");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  auto org = organisation_from_row(*stmt);
  ASSERT_TRUE(org) << org.error().display();
  // Aggregate initialisation follows the member order, here the same as the order of the selected
  // columns.
  OrganisationRow expected{"o1",         "Org", false,          "C:/root", std::nullopt,
                           std::nullopt, 42,    "not_a_member", false,     "k"};
  EXPECT_EQ(*org, expected);
}

TEST(OrganisationFromRow, FailsOnAValueOfTheWrongStorageClass) {
  sqlite::Database db = memory_db();
  // Each row breaks one column, counted from 0: NULL in column 1, text in the flag at 2, text in
  // the number at 6, and NULL in the flag at 8. The other NULLs sit in columns that may be absent,
  // so they are not the cause of the failure.
  for (const char* sql :
       {"SELECT 'o1', NULL, 1, NULL, NULL, NULL, NULL, NULL, 1, NULL AS access_key",
        "SELECT 'o1', 'Org', 'yes', NULL, NULL, NULL, NULL, NULL, 1, NULL",
        "SELECT 'o1', 'Org', 1, NULL, NULL, NULL, 'soon', NULL, 1, NULL",
        "SELECT 'o1', 'Org', 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL"}) {
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value_or(false));
    auto org = organisation_from_row(*stmt);
    ASSERT_FALSE(org) << sql;
    EXPECT_EQ(org.error().kind(), EngineError::Kind::Store) << sql;
  }
}

// `writable` has three states, since the service item may leave it out; absent is not the same as
// false.
struct ReadOnlyCase {
  bool read_only;
  std::optional<bool> writable;
  bool expected;
};

class FromDriveEntryReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

// Either signal is enough: read_only set, or writable present and false. An item with read_only
// false and no writable value stays writable, while read_only true wins even over writable true.
TEST_P(FromDriveEntryReadOnly, IsReadOnlyWhenReadOnlyOrNotWritable) {
  wire::DriveEntry item;
  item.entity_id = "d";
  item.path = "a";
  item.name = "a";
  item.read_only = GetParam().read_only;
  item.writable = GetParam().writable;
  EXPECT_EQ(EntryRow::from_drive_entry("o", item).read_only, GetParam().expected);
}

// Covers the six combinations of two read_only values with three writable states.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromDriveEntryReadOnly,
    ::testing::Values(ReadOnlyCase{false, std::nullopt, false}, ReadOnlyCase{false, true, false},
                      ReadOnlyCase{false, false, true}, ReadOnlyCase{true, std::nullopt, true},
                      ReadOnlyCase{true, true, true}, ReadOnlyCase{true, false, true}));

// Service fields must arrive unchanged, while the local side starts as an unpinned placeholder
// whatever the item holds.
TEST(FromDriveEntry, CopiesTheServiceSideAndStartsWithNoLocalSide) {
  wire::DriveEntry item;
  item.entity_type = EntityType::ProjectDocument;
  item.entity_id = "doc-1";
  item.project_id = "p1";
  item.parent_folder_id = "f1";
  item.path = "Projects/P/Register/a.pdf";
  item.name = "a.pdf";
  item.size = 1234;
  item.content_type = "application/pdf";
  item.modified_at = "2024-05-01T10:00:00Z";
  item.checksum = "c2Vj";
  item.version = 7;
  // Two values are left absent to show that gaps inside a register are carried over as gaps, not
  // as empty text.
  item.register_columns = RegisterColumns{"N-1", std::nullopt, "C", std::nullopt, "2024-05-01"};
  // Kept to prove below that building the row leaves the caller's item as it was.
  const wire::DriveEntry before = item;

  EntryRow row = EntryRow::from_drive_entry("org-1", item);
  // The local size, modification time and checksum are not assigned, so the comparison also
  // requires the built row to leave them at their defaults.
  EntryRow expected;
  expected.organisation_id = "org-1";
  expected.entity_id = "doc-1";
  expected.entity_type = EntityType::ProjectDocument;
  expected.project_id = "p1";
  expected.parent_folder_id = "f1";
  expected.path = "Projects/P/Register/a.pdf";
  expected.name = "a.pdf";
  expected.size = 1234;
  expected.content_type = "application/pdf";
  expected.checksum = "c2Vj";
  expected.version = 7;
  expected.modified_at = "2024-05-01T10:00:00Z";
  expected.read_only = false;
  expected.local_state = LocalState::Placeholder;
  expected.pinned = false;
  expected.register_columns = item.register_columns;
  EXPECT_EQ(row, expected);
  EXPECT_EQ(item, before);

  // An item without a register must give a row without one, which differs from a register whose
  // values are all absent.
  item.register_columns.reset();
  EXPECT_EQ(EntryRow::from_drive_entry("org-1", item).register_columns, std::nullopt);
}

}  // namespace
}  // namespace yavorn::state
