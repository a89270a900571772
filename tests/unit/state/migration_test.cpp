// Opening files of older layouts, built here with raw SQL, and completing a migration that
// was interrupted between two added columns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "state/store.h"
#include "state_fixture.h"
#include "support/temp_dir.h"

namespace yavorn::state::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

// Builds SQLite files in older layouts, opens them through Store::open and checks the resulting
// schema and rows, once through a raw connection and once through the store's own reads. A Layout
// says which later columns the old file has, and build_old_file turns it into tables and one row
// each for an organisation, an entry and a queued operation. The second half breaks a migration at
// a chosen ALTER TABLE, checks what is left on disk, then opens the file again. The list below is
// compared in order, so a column added by a migration has to end up where a new file has it.
const std::vector<std::string> kOrganisationColumns = {"id",
                                                       "name",
                                                       "enabled",
                                                       "root_path",
                                                       "sync_root_id",
                                                       "cursor",
                                                       "last_enumerated_at",
                                                       "withdrawn",
                                                       "drive_writable",
                                                       "access_key"};

// The order matters: build_old_file takes the first names of this list for a partial layout and
// gives index 0 its own type, and the refusal positions of the interrupted migrations count along
// the same order.
const std::vector<std::string> kRegisterColumns = {"has_register",    "register_number",
                                                   "register_title",  "register_revision",
                                                   "register_status", "register_revision_date"};

// An older file: the columns later versions added are present or not.
struct Layout {
  const char* name;
  int version;
  // This flag and the register count shape the entry table; the three flags between them shape
  // organisation.
  bool pinned;
  bool withdrawn;
  bool drive_writable;
  bool access_key;
  // How many of the six register columns, in the order they were added.
  int register_columns;
};

// The tables are written out here instead of being made by the store, so a change to the current
// schema cannot change what an old file looks like. The version number is stamped independently of
// the columns, which lets a case pair a version with columns it would not be expected to have or
// lack.
void build_old_file(const std::filesystem::path& path, const Layout& layout) {
  std::filesystem::create_directories(path.parent_path());
  RawDb raw(path);
  std::string org =
      "CREATE TABLE organisation (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
      "enabled INTEGER NOT NULL DEFAULT 1, root_path TEXT, sync_root_id TEXT, cursor TEXT, "
      "last_enumerated_at INTEGER";
  if (layout.withdrawn) org += ", withdrawn TEXT";
  if (layout.drive_writable) org += ", drive_writable INTEGER NOT NULL DEFAULT 1";
  if (layout.access_key) org += ", access_key TEXT";
  raw.exec(org + ")");

  std::string entry =
      "CREATE TABLE entry (organisation_id TEXT NOT NULL, entity_id TEXT NOT NULL, "
      "entity_type TEXT NOT NULL, project_id TEXT, parent_folder_id TEXT, path TEXT NOT NULL, "
      "name TEXT NOT NULL, size INTEGER, content_type TEXT, checksum TEXT, version INTEGER, "
      "modified_at TEXT, read_only INTEGER NOT NULL DEFAULT 0, "
      "local_state TEXT NOT NULL DEFAULT 'placeholder', local_size INTEGER, local_mtime INTEGER, "
      "local_checksum TEXT";
  if (layout.pinned) entry += ", pinned INTEGER NOT NULL DEFAULT 0";
  // has_register, at index 0, is the one NOT NULL column of the six and so carries a default; the
  // five texts after it may be NULL.
  for (int i = 0; i < layout.register_columns; ++i) {
    entry += ", " + kRegisterColumns[i] + (i == 0 ? " INTEGER NOT NULL DEFAULT 0" : " TEXT");
  }
  raw.exec(entry + ", PRIMARY KEY (organisation_id, entity_id))");
  raw.exec(
      "CREATE TABLE selective_sync (organisation_id TEXT NOT NULL, project_id TEXT NOT NULL, "
      "excluded INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (organisation_id, project_id));"
      "CREATE TABLE pending_op (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "organisation_id TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL, "
      "attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL, last_error TEXT);");

  // Names only columns that exist in each layout, so one statement serves them all. The values
  // differ from the column defaults where there is one: enabled is 0 against a default of 1, so a
  // migration that rebuilt the row from defaults would show.
  raw.exec(
      "INSERT INTO organisation (id, name, enabled, root_path, cursor, last_enumerated_at) "
      "VALUES ('o1', 'Org', 0, 'C:/Drive/Org', 'cursor-1', 1234)");
  if (layout.withdrawn) raw.exec("UPDATE organisation SET withdrawn = 'drive_disabled'");
  // Set to 0 because the default is 1: a file that had the column must keep its 0, while a file
  // that gains it reads 1. The test relies on that difference when it expects the opposite of
  // layout.drive_writable.
  if (layout.drive_writable) raw.exec("UPDATE organisation SET drive_writable = 0");
  if (layout.access_key) raw.exec("UPDATE organisation SET access_key = 'key-1'");
  raw.exec(
      "INSERT INTO entry (organisation_id, entity_id, entity_type, path, name, size, local_state) "
      "VALUES ('o1', 'e1', 'project-document', 'P/Register/a.pdf', 'a.pdf', 10, 'hydrated')");
  if (layout.pinned) raw.exec("UPDATE entry SET pinned = 1");
  // Values are written only when the whole set is there, since the statement names all six
  // columns. The cases use 0 or 6, so no partial set is left without values unnoticed.
  if (layout.register_columns == 6) {
    raw.exec(
        "UPDATE entry SET has_register = 1, register_number = 'N-1', register_title = 'Plan', "
        "register_revision = 'B', register_status = 'IFC', register_revision_date = '2024-01-02'");
  }
  raw.exec(
      "INSERT INTO pending_op (organisation_id, kind, payload, next_attempt_at) "
      "VALUES ('o1', 'upload', '{}', 5)");
  raw.exec("PRAGMA user_version = " + std::to_string(layout.version));
}

// What differs between the cases after opening. register_kept is false both when the old file had
// no register columns and when it had values that the migration resets.
struct Expected {
  std::int64_t version;
  bool last_enumeration_cleared;
  bool register_kept;
};

struct MigrationCase {
  Layout layout;
  Expected expected;
};

class Migration : public ::testing::TestWithParam<MigrationCase> {};

// Runs once for each old layout. The raw connection checks the schema, which the store's reads
// could hide by naming their columns; the reads through the store then check that the migrated
// values are understood.
TEST_P(Migration, BringsTheFileToTheCurrentLayoutKeepingItsRows) {
  const Layout& layout = GetParam().layout;
  const Expected& expected = GetParam().expected;
  yavorn::test::TempDir dir;
  const auto path = dir / "sync.db";
  build_old_file(path, layout);

  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().display();

  {
    RawDb raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), expected.version);
    EXPECT_THAT(raw.columns("organisation"), ElementsAreArray(kOrganisationColumns));
    // The old entry table has 17 columns without the optional ones; pinned makes 18 and the six
    // register columns make 24. A column added twice or left out changes the count.
    EXPECT_EQ(raw.columns("entry").size(), 24u);
    // The queue row of the older file survives, and the tables it lacked exist.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM pending_op"), 1);
    // The count is 0, but the query also fails if the table was not created.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM upload_session"), 0);
    // The older file gains the tables and the indexes it lacked.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                          "('organisation', 'entry', 'selective_sync', 'pending_op', 'conflict', "
                          "'kept_file', 'retracted_edit', 'upload_session', 'upload_part')"),
              9);
    // SQLite makes indexes of its own for primary keys and stores no SQL for them. The NOT NULL
    // condition leaves those out, so the list holds just the indexes the store creates by
    // statement.
    EXPECT_THAT(raw.texts("SELECT name FROM sqlite_schema WHERE type = 'index' "
                          "AND sql IS NOT NULL ORDER BY name"),
                ::testing::ElementsAre("entry_checksum", "entry_local_checksum", "entry_parent",
                                       "entry_path", "entry_pinned", "entry_project_root",
                                       "entry_read_only", "entry_walk", "pending_op_target"));
  }

  auto org = store->organisation("o1");
  ASSERT_TRUE(org) << org.error().display();
  ASSERT_TRUE(*org);
  EXPECT_EQ((*org)->name, "Org");
  EXPECT_FALSE((*org)->enabled);
  EXPECT_EQ((*org)->root_path, "C:/Drive/Org");
  EXPECT_EQ((*org)->cursor, "cursor-1");
  // The cursor survives in each case, while the enumeration time is cleared for the layouts below
  // version 9 and stays 1234 for a file already at 9.
  EXPECT_EQ((*org)->last_enumerated_at,
            expected.last_enumeration_cleared ? std::nullopt : std::optional<std::int64_t>(1234));
  EXPECT_EQ((*org)->withdrawn,
            layout.withdrawn ? std::optional<std::string>("drive_disabled") : std::nullopt);
  // An added drive_writable is 1 in every existing row.
  EXPECT_EQ((*org)->drive_writable, !layout.drive_writable);
  EXPECT_EQ((*org)->access_key,
            layout.access_key ? std::optional<std::string>("key-1") : std::nullopt);

  auto entry = store->entry("o1", "e1");
  ASSERT_TRUE(entry) << entry.error().display();
  ASSERT_TRUE(*entry);
  EXPECT_EQ((*entry)->entity_type, EntityType::ProjectDocument);
  EXPECT_EQ((*entry)->path, "P/Register/a.pdf");
  EXPECT_EQ((*entry)->size, 10);
  EXPECT_EQ((*entry)->local_state, LocalState::Hydrated);
  EXPECT_EQ((*entry)->pinned, layout.pinned);
  if (expected.register_kept) {
    EXPECT_EQ((*entry)->register_columns,
              (RegisterColumns{"N-1", "Plan", "B", "IFC", "2024-01-02"}));
  } else {
    EXPECT_EQ((*entry)->register_columns, std::nullopt);
    RawDb raw(path);
    // quote() turns NULL into the word NULL and an empty text into two quote marks, so the joined
    // result tells a reset value from an emptied one. Joining the bare columns would give NULL as
    // soon as one of them was NULL.
    EXPECT_EQ(raw.text("SELECT quote(register_number) || quote(register_title) || "
                       "quote(register_revision) || quote(register_status) || "
                       "quote(register_revision_date) FROM entry"),
              "NULLNULLNULLNULLNULL");
  }
}

// Each case reads name, version, pinned, withdrawn, drive_writable, access_key and register count,
// then the expected version, cleared enumeration time and kept register.
// Version6WithoutDriveAccess, for example, has pinned and withdrawn and six register columns but
// neither drive column; it must come out at 9 with the time cleared and the register kept.
// Version7WithoutRegister shows that missing columns are added even when the version number is
// past the one that resets register values.
INSTANTIATE_TEST_SUITE_P(
    OlderLayouts, Migration,
    ::testing::Values(
        // The first layout: none of the added columns.
        MigrationCase{{"Version1", 1, false, false, false, false, 0}, {9, true, false}},
        MigrationCase{{"Version3WithPinOnly", 3, true, false, false, false, 0}, {9, true, false}},
        // Register values written before version 6 are reset.
        MigrationCase{{"Version5WithRegister", 5, true, true, true, true, 6}, {9, true, false}},
        MigrationCase{{"Version6WithoutDriveAccess", 6, true, true, false, false, 6},
                      {9, true, true}},
        MigrationCase{{"Version7WithoutRegister", 7, true, true, true, true, 0}, {9, true, false}},
        // Every column already there: only the enumeration time goes.
        MigrationCase{{"Version8Complete", 8, true, true, true, true, 6}, {9, true, true}},
        MigrationCase{{"Version9", 9, true, true, true, true, 6}, {9, false, true}}),
    [](const auto& info) { return std::string(info.param.layout.name); });

// Interrupts a migration by refusing the n-th ALTER TABLE of one table on every connection
// opened while it is in force.
class AlterRefusal {
 public:
  // The settings go into static members because SQLite calls both callbacks without a pointer to
  // this object. One refusal can therefore be in force at a time, and the count has to start again
  // at 0 for each. They are set before the registration, since a connection opened after it reads
  // them.
  AlterRefusal(const char* table, int refuse_at) {
    table_ = table;
    refuse_at_ = refuse_at;
    seen_ = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  // Cancelling stops the hook for connections opened later; one that is already open keeps its
  // authorizer.
  ~AlterRefusal() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  AlterRefusal(const AlterRefusal&) = delete;
  AlterRefusal& operator=(const AlterRefusal&) = delete;

 private:
  static int authorise(void*, int action, const char*, const char* table, const char*,
                       const char*) {
    // The count goes up only for an ALTER of the chosen table, because the conditions before it
    // are tested first. With refuse_at 3 the first two ALTERs pass, the third is denied, and later
    // ones would pass again because the count has moved on.
    if (action == SQLITE_ALTER_TABLE && table != nullptr && table_ == table &&
        ++seen_ == refuse_at_) {
      return SQLITE_DENY;
    }
    return SQLITE_OK;
  }
  // SQLite runs this for each new connection, which is how the authorizer reaches the one that
  // Store::open makes for itself.
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_set_authorizer(db, &authorise, nullptr);
    return SQLITE_OK;
  }

  static inline std::string table_;
  static inline int refuse_at_ = 0;
  static inline int seen_ = 0;
};

// One place to stop: the ALTER at refuse_at would add missing_column, and the one just before it
// has added added_column.
struct Interruption {
  const char* name;
  const char* table;
  // From the first layout the ALTERs of organisation add withdrawn, drive_writable,
  // access_key; those of entry add pinned, then the six register columns.
  int refuse_at;
  const char* added_column;
  const char* missing_column;
};

class InterruptedMigration : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedMigration, IsCompletedByTheNextOpening) {
  const Interruption& c = GetParam();
  yavorn::test::TempDir dir;
  const auto path = dir / "sync.db";
  // Starting from the first layout makes each later column an ALTER of its own, so the positions
  // in the cases are fixed.
  build_old_file(path, {"Version1", 1, false, false, false, false, 0});

  {
    // The inner scope ends the refusal before the file is opened again; with it still registered,
    // the raw connection and the second Store::open would get the authorizer too.
    AlterRefusal refusal(c.table, c.refuse_at);
    auto interrupted = Store::open(path);
    ASSERT_FALSE(interrupted);
    // SQLite's own text for a statement that an authorizer denied, which shows that the opening
    // failed at the refused ALTER and not for another reason.
    EXPECT_EQ(interrupted.error().display(), "store: not authorized");
  }
  {
    // Half-migrated: the first column of the pair is there, the second is not.
    RawDb raw(path);
    // The version is still the old one although columns have been added, so the next opening
    // starts the migration again. It must skip the columns that are there, because SQLite rejects
    // an ALTER that adds an existing name.
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
    EXPECT_THAT(raw.columns(c.table), Contains(c.added_column));
    EXPECT_THAT(raw.columns(c.table), Not(Contains(c.missing_column)));
  }

  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().display();
  RawDb raw(path);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 9);
  EXPECT_THAT(raw.columns(c.table), Contains(c.missing_column));
  EXPECT_THAT(raw.columns("organisation"), ElementsAreArray(kOrganisationColumns));
  EXPECT_EQ(raw.columns("entry").size(), 24u);

  // Every operation that reads the completed tables works.
  auto orgs = store->organisations();
  ASSERT_TRUE(orgs) << orgs.error().display();
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ((*orgs)[0].access_key, std::nullopt);
  EXPECT_TRUE((*orgs)[0].drive_writable);
  auto entries = store->entries("o1");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].register_columns, std::nullopt);
  // Writing all the register values and reading the same row back shows that the completed columns
  // can be used, not just that they are listed.
  EntryRow with_register = (*entries)[0];
  with_register.register_columns = RegisterColumns{"N", "T", "R", "S", "D"};
  ASSERT_TRUE(store->upsert_entry(with_register));
  auto read_back = store->entry("o1", "e1");
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ(**read_back, with_register);
}

// For entry the ALTERs run pinned 1, has_register 2, register_number 3, register_title 4, and so
// on to register_revision_date 7. Refusing 4 thus leaves the number without the title, and
// refusing 7 leaves only the date missing.
INSTANTIATE_TEST_SUITE_P(
    BetweenTwoAddedColumns, InterruptedMigration,
    ::testing::Values(Interruption{"DriveAccess", "organisation", 3, "drive_writable",
                                   "access_key"},
                      Interruption{"Register", "entry", 4, "register_number", "register_title"},
                      Interruption{"LastRegisterColumn", "entry", 7, "register_status",
                                   "register_revision_date"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yavorn::state::testing
