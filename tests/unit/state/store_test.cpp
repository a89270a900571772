// Opening the store: the file it creates, the connection settings, the failures, and the one
// connection and lock shared by every copy of the handle.
#include "state/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "state_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each table's columns as declared: name, type, NOT NULL, default and place in the key.
struct DeclaredTable {
  const char* table;
  // One text per column, in exactly the form the query of the declaration test builds, such as
  // "enabled INTEGER NOT NULL DEFAULT 1". The name must come first, because column_names cuts at
  // the first blank.
  std::vector<std::string> columns;
};

const std::vector<DeclaredTable>& declarations() {
  // Built once, on the first call, and shared by the tests that compare a file with it.
  static const std::vector<DeclaredTable> tables = {
      {"organisation",
       {"id TEXT key 1", "name TEXT NOT NULL", "enabled INTEGER NOT NULL DEFAULT 1",
        "root_path TEXT", "sync_root_id TEXT", "cursor TEXT", "last_enumerated_at INTEGER",
        "withdrawn TEXT", "drive_writable INTEGER NOT NULL DEFAULT 1", "access_key TEXT"}},
      {"entry",
       {"organisation_id TEXT NOT NULL key 1",
        "entity_id TEXT NOT NULL key 2",
        "entity_type TEXT NOT NULL",
        "project_id TEXT",
        "parent_folder_id TEXT",
        "path TEXT NOT NULL",
        "name TEXT NOT NULL",
        "size INTEGER",
        "content_type TEXT",
        "checksum TEXT",
        "version INTEGER",
        "modified_at TEXT",
        "read_only INTEGER NOT NULL DEFAULT 0",
        "local_state TEXT NOT NULL DEFAULT 'placeholder'",
        "local_size INTEGER",
        "local_mtime INTEGER",
        "local_checksum TEXT",
        "pinned INTEGER NOT NULL DEFAULT 0",
        "has_register INTEGER NOT NULL DEFAULT 0",
        "register_number TEXT",
        "register_title TEXT",
        "register_revision TEXT",
        "register_status TEXT",
        "register_revision_date TEXT"}},
      {"selective_sync",
       {"organisation_id TEXT NOT NULL key 1", "project_id TEXT NOT NULL key 2",
        "excluded INTEGER NOT NULL DEFAULT 1"}},
      {"pending_op",
       {"id INTEGER key 1", "organisation_id TEXT NOT NULL", "kind TEXT NOT NULL",
        "payload TEXT NOT NULL", "attempts INTEGER NOT NULL DEFAULT 0",
        "next_attempt_at INTEGER NOT NULL", "last_error TEXT"}},
      {"conflict",
       {"id INTEGER key 1", "organisation_id TEXT NOT NULL", "entity_id TEXT", "path TEXT NOT NULL",
        "conflicted_copy_path TEXT NOT NULL", "reason TEXT NOT NULL",
        "created_at INTEGER NOT NULL"}},
      {"kept_file",
       {"organisation_id TEXT NOT NULL key 1", "path TEXT NOT NULL key 2", "entity_id TEXT",
        "version INTEGER", "local_size INTEGER", "local_mtime INTEGER", "local_checksum TEXT"}},
      {"retracted_edit",
       {"organisation_id TEXT NOT NULL key 1", "path TEXT NOT NULL key 2",
        "entity_id TEXT NOT NULL", "project_id TEXT", "name TEXT NOT NULL", "local_size INTEGER",
        "local_mtime INTEGER", "local_checksum TEXT"}},
      {"upload_session",
       {"op_id INTEGER key 1", "local_size INTEGER NOT NULL", "local_mtime INTEGER NOT NULL",
        "local_checksum TEXT NOT NULL", "part_size INTEGER NOT NULL", "upload_id TEXT NOT NULL",
        "storage_key TEXT NOT NULL", "part_urls TEXT NOT NULL", "started_at INTEGER NOT NULL"}},
      {"upload_part",
       {"op_id INTEGER NOT NULL key 1", "part_number INTEGER NOT NULL key 2",
        "etag TEXT NOT NULL"}},
      {"retry_entry",
       {"organisation_id TEXT NOT NULL key 1", "entity_id TEXT NOT NULL key 2",
        "entity_type TEXT NOT NULL", "project_id TEXT", "attempts INTEGER NOT NULL DEFAULT 0"}},
  };
  return tables;
}

// Each table's column names in order, from their declarations.
std::vector<std::string> column_names(const DeclaredTable& table) {
  std::vector<std::string> names;
  // For "id TEXT key 1" the first blank is at 2, which leaves "id".
  for (const auto& column : table.columns) names.push_back(column.substr(0, column.find(' ')));
  return names;
}

TEST(StoreOpen, CreatesTheFolderAndANewFileAtVersion9) {
  yavorn::test::TempDir dir;
  // Neither "a" nor "b" exists yet, so the opening has to create more than one level of folders.
  const auto path = dir / "a" / "b" / "sync.db";
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(std::filesystem::is_regular_file(path));

  // The store is still open here; the raw connection reads the committed schema beside it.
  RawDb raw(path);
  for (const auto& table : declarations()) {
    EXPECT_THAT(raw.columns(table.table), ElementsAreArray(column_names(table))) << table.table;
  }
  // Indexes that SQLite makes by itself for primary keys have no SQL text, so the condition on sql
  // leaves just the declared ones.
  EXPECT_THAT(
      raw.texts("SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                "ORDER BY name"),
      ElementsAre("entry_checksum", "entry_local_checksum", "entry_parent", "entry_path",
                  "entry_pinned", "entry_project_root", "entry_read_only", "entry_walk",
                  "pending_op_target"));
  // The order of the columns matters as well as their names: with the organisation first, the
  // index serves lookups within one organisation.
  EXPECT_THAT(raw.texts("SELECT name FROM pragma_index_info('entry_path')"),
              ElementsAre("organisation_id", "path"));
  EXPECT_THAT(raw.texts("SELECT name FROM pragma_index_info('entry_parent')"),
              ElementsAre("organisation_id", "parent_folder_id"));
  // Neither index is unique, so two entries of one organisation may have the same path. The column
  // name is quoted because UNIQUE is an SQL keyword.
  EXPECT_THAT(raw.texts("SELECT \"unique\" FROM pragma_index_list('entry') "
                        "WHERE name IN ('entry_path', 'entry_parent')"),
              ElementsAre("0", "0"));
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 9);
  // WAL mode is recorded in the file itself, which is why a second connection sees it without
  // setting it.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

TEST(StoreOpen, DeclaresEveryColumnKeyAndReferenceOfTheFileFormat) {
  yavorn::test::TempDir dir;
  const auto path = dir / "sync.db";
  ASSERT_TRUE(Store::open(path));
  RawDb raw(path);
  for (const auto& table : declarations()) {
    // Rebuilds each declaration from what SQLite reports. A column with the NOT NULL flag and key
    // place 1 gives "organisation_id TEXT NOT NULL key 1". The ifnull is needed because joining a
    // missing default would turn the whole text into NULL. The key "id TEXT key 1" has no NOT
    // NULL, since SQLite does not imply it for a text primary key.
    EXPECT_THAT(raw.texts(std::string("SELECT name || ' ' || type || "
                                      "iif(\"notnull\", ' NOT NULL', '') || "
                                      "ifnull(' DEFAULT ' || dflt_value, '') || "
                                      "iif(pk > 0, ' key ' || pk, '') FROM pragma_table_info('") +
                          table.table + "') ORDER BY cid"),
                ElementsAreArray(table.columns))
        << table.table;
  }
  // The two ids that only grow, and the two cascades; no other reference between tables.
  EXPECT_THAT(raw.texts("SELECT name FROM sqlite_schema WHERE type = 'table' "
                        "AND sql LIKE '%AUTOINCREMENT%' ORDER BY name"),
              ElementsAre("conflict", "pending_op"));
  // The two references form a chain: deleting a pending operation deletes its upload session, and
  // that deletes the session's parts.
  EXPECT_THAT(raw.texts("SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || "
                        "f.\"to\" || ' ON DELETE ' || f.on_delete "
                        "FROM sqlite_schema m, pragma_foreign_key_list(m.name) f "
                        "WHERE m.type = 'table' ORDER BY m.name"),
              ElementsAre("upload_part.op_id -> upload_session.op_id ON DELETE CASCADE",
                          "upload_session.op_id -> pending_op.id ON DELETE CASCADE"));
  // Nothing unique besides the keys, and no trigger or view.
  EXPECT_THAT(raw.texts("SELECT m.name || ':' || i.name FROM sqlite_schema m, "
                        "pragma_index_list(m.name) i WHERE m.type = 'table' AND i.origin = 'u'"),
              ::testing::IsEmpty());
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger', 'view')"), 0);
}

TEST(StoreOpen, DefaultsOfANewOrganisationAndEntryAreThoseOfTheSchema) {
  yavorn::test::TempDir dir;
  const auto path = dir / "sync.db";
  ASSERT_TRUE(Store::open(path));
  RawDb raw(path);
  // Names just the columns that have no default and may not be NULL, so the values read below come
  // from the schema and not from the store's code.
  raw.exec("INSERT INTO organisation (id, name) VALUES ('o', 'O')");
  raw.exec(
      "INSERT INTO entry (organisation_id, entity_id, entity_type, path, name) "
      "VALUES ('o', 'e', 'folder', 'A', 'A')");
  // The two values are joined into one text: enabled 1 and drive_writable 1 give "11".
  EXPECT_EQ(raw.text("SELECT enabled || drive_writable FROM organisation"), "11");
  // Reads as read_only 0, local_state "placeholder", pinned 0 and has_register 0.
  EXPECT_EQ(raw.text("SELECT read_only || local_state || pinned || has_register FROM entry"),
            "0placeholder00");
}

struct OpenFailure {
  // Becomes the last part of the test's name, so it may hold letters, digits and underscores but
  // no blanks.
  const char* name;
  // Prepares the case in a temp folder and gives the path to open.
  std::function<std::filesystem::path(const std::filesystem::path&)> arrange;
  // Io is expected where the folder cannot be made, Store where the path is refused or SQLite
  // cannot use the file.
  EngineError::Kind kind;
  ::testing::Matcher<std::string> display;
};

class StoreOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(StoreOpenFailure, FailsWithTheKindAndTextOfTheCause) {
  yavorn::test::TempDir dir;
  // The arranging runs inside the test, not when the cases are registered, because it needs the
  // temp folder of this run.
  const auto path = GetParam().arrange(dir.path());
  auto store = Store::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), GetParam().kind);
  EXPECT_THAT(store.error().display(), GetParam().display);
}

// The paths with a bad byte and with a NUL need nothing on disk. The NUL path is built with its
// length, 8, so that the part after the NUL is kept; a plain C string would end at "sync" and name
// a valid file.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreOpenFailure,
    ::testing::Values(
        OpenFailure{"FolderCannotBeCreated",
                    [](const std::filesystem::path& dir) {
                      // A plain file stands where a parent folder is needed, so creating the
                      // folders below it fails.
                      yavorn::test::write_file(dir / "blocker", "a file, not a folder");
                      return dir / "blocker" / "data" / "sync.db";
                    },
                    EngineError::Kind::Io, StartsWith("io: Not a directory")},
        OpenFailure{"NotADatabase",
                    [](const std::filesystem::path& dir) {
                      // The content must not be empty: SQLite takes an empty file for a new
                      // database, while these bytes lack its header.
                      yavorn::test::write_file(dir / "sync.db",
                                               std::string(4096, 'x') + "not a database");
                      return dir / "sync.db";
                    },
                    EngineError::Kind::Store, Eq("store: file is not a database")},
        OpenFailure{"PathIsAFolder",
                    [](const std::filesystem::path& dir) {
                      std::filesystem::create_directories(dir / "sync.db");
                      return dir / "sync.db";
                    },
                    EngineError::Kind::Store, Eq("store: unable to open database file")},
        OpenFailure{"PathNotUnicode",
                    [](const std::filesystem::path& dir) { return dir / "sync-\xff.db"; },
                    EngineError::Kind::Store, Eq("store: the database path is not valid Unicode")},
        OpenFailure{
            "PathWithNul",
            [](const std::filesystem::path& dir) { return dir / std::string("sync\0.db", 8); },
            EngineError::Kind::Store, Eq("store: the database path holds a NUL character")}),
    [](const auto& info) { return std::string(info.param.name); });

// The child's exit code tells the outcomes apart: 0 when the opening was refused, 1 when it
// succeeded and 2 when root's rights could not be dropped. The group is changed before the user,
// because after setuid the process may no longer change it.
TEST(StoreOpen, AFolderThatCannotBeWrittenFailsWithTheLibrarysText) {
  yavorn::test::TempDir dir;
  const auto folder = dir / "read-only";
  std::filesystem::create_directories(folder);
  // The unprivileged user in the child must be able to pass through the outer folder; otherwise
  // the opening would fail there and not at the read-only one.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  // Read and enter, but no write: the folder is found, and what fails is creating the database
  // file in it.
  std::filesystem::permissions(folder, std::filesystem::perms(0555));
  // Root ignores mode bits, so the opening runs in a child process as an unprivileged user.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(2);
        auto store = Store::open(folder / "sync.db");
        std::fprintf(stderr, "[%s]", store ? "opened" : store.error().display().c_str());
        std::_Exit(store ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "\\[store: unable to open database file\\]");
  // Checked in the parent process, which sees the same file system after the child has ended.
  EXPECT_FALSE(std::filesystem::exists(folder / "sync.db"));
}

TEST(StoreOpen, ANewerVersionIsKeptAndItsTablesAreNotAltered) {
  yavorn::test::TempDir dir;
  const auto path = dir / "sync.db";
  {
    // The inner block closes this connection before the store opens the file.
    RawDb raw(path);
    // The table has a column "future" that the current schema lacks, and it lacks withdrawn,
    // drive_writable and access_key. An opening that altered tables would show in the list of
    // columns below.
    raw.exec(
        "CREATE TABLE organisation (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
        "enabled INTEGER NOT NULL DEFAULT 1, root_path TEXT, sync_root_id TEXT, cursor TEXT, "
        "last_enumerated_at INTEGER, future TEXT);"
        "INSERT INTO organisation (id, name, last_enumerated_at) VALUES ('o', 'O', 77);"
        "PRAGMA user_version = 12;");
  }
  ASSERT_TRUE(Store::open(path));
  RawDb raw(path);
  // The version stays at 12. Writing 9 over it would mark the file as having an older format than
  // it does.
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 12);
  EXPECT_THAT(raw.columns("organisation"),
              ElementsAre("id", "name", "enabled", "root_path", "sync_root_id", "cursor",
                          "last_enumerated_at", "future"));
  // The row written before the opening is still there, so the table was not made anew.
  EXPECT_EQ(raw.integer("SELECT last_enumerated_at FROM organisation"), 77);
  // Tables the file lacked are still created.
  EXPECT_THAT(raw.columns("upload_part"), ElementsAre("op_id", "part_number", "etag"));
}

// The store's three files: made 0600 whatever the umask, never opened through a link.
TEST(StoreFiles, AreMadeAndKeptReadableByTheUserAlone) {
  yavorn::test::TempDir dir;
  // With this mask a file created in the usual way with 0666 would end up as 0644, so 0600 has to
  // come from the store. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  const auto path = dir / "data" / "sync.db";
  {
    // The store lives in its own block so that the journal files can be checked while it is open,
    // and so that it is closed before the mode is changed below.
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().display();
    // The journal files exist while the store is open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      // lstat looks at the name itself and does not follow a link.
      ASSERT_EQ(::lstat((path.native() + suffix).c_str(), &st), 0) << suffix;
      // The mask drops the file type and keeps the permission bits together with setuid, setgid
      // and sticky, so none of those may be set either.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
    }
  }
  // A store of an earlier run, readable by everyone, is narrowed.
  ::chmod(path.c_str(), 0644);
  // The store is a temporary that closes at the end of this statement; the mode read below is what
  // it leaves on disk.
  ASSERT_TRUE(Store::open(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old_mask);
}

TEST(StoreFiles, ALinkUnderAnyOfTheirNamesFailsTheOpeningAndIsNotWrittenThrough) {
  // An empty suffix stands for the database file itself. With the inner loop this makes six cases.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(::testing::Message() << suffix << (dangling ? " dangling" : " to a file"));
      yavorn::test::TempDir dir;
      const auto canary = dir / "elsewhere" / "canary";
      // An empty file with mode 0640 betrays both kinds of damage: written content, and a mode
      // narrowed to 0600 through the link.
      yavorn::test::write_file(canary, "");
      ::chmod(canary.c_str(), 0640);
      // The dangling target does not exist. Opening the link for creation would make it, which the
      // check for "made" below would notice.
      const auto target = dangling ? dir / "elsewhere" / "made" : canary;
      const auto path = dir / "data" / "sync.db";
      // The folder is made in advance because the link has to be in place before the store opens.
      std::filesystem::create_directories(path.parent_path());
      std::filesystem::create_symlink(target, path.native() + suffix);

      auto store = Store::open(path);
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().kind(), EngineError::Kind::Store) << store.error().display();

      EXPECT_EQ(yavorn::test::read_file(canary), "");
      struct stat st {};
      ASSERT_EQ(::stat(canary.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "made"));
      // No empty store is left behind for the next start.
      if (*suffix != '\0') {
        // Checked for the journal names alone. With an empty suffix the path is the link, and
        // exists follows links, so it would find the canary.
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    }
  }
}

}  // namespace
}  // namespace yavorn::state::testing

namespace yavorn::state::testing {
namespace {

std::string setting(sqlite3* db, const std::string& pragma) {
  sqlite3_stmt* stmt = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, ("PRAGMA " + pragma).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    // The text belongs to the statement, so it is copied before the finalise below frees it.
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return value;
}

class StoreConnectionTest : public StoreTest {};

TEST_F(StoreConnectionTest, HasTheSettingsOfTheStore) {
  // The settings are read on the store's own connection, because synchronous, foreign_keys and
  // busy_timeout belong to a connection. A raw connection would report its own values.
  sqlite3* db = StoreInspector::connection(store());
  EXPECT_EQ(setting(db, "journal_mode"), "wal");
  EXPECT_EQ(setting(db, "synchronous"), "1");  // NORMAL
  EXPECT_EQ(setting(db, "foreign_keys"), "1");
  EXPECT_EQ(setting(db, "busy_timeout"), "5000");
  EXPECT_EQ(setting(db, "user_version"), "9");
  // No serialisation inside SQLite: the connection has no mutex of its own.
  EXPECT_EQ(sqlite3_db_mutex(db), nullptr);
  // Zero means the database is open for reading and writing; 1 would mean read-only and -1 an
  // unknown database name.
  EXPECT_EQ(sqlite3_db_readonly(db, "main"), 0);
  // Extended result codes: a refused reference reports the precise code.
  ASSERT_FALSE(store().upsert_upload_part(1, UploadPart{1, "e"}));
  // Must follow the refused call directly, since the code describes the connection's latest call.
  // Without extended codes it would be the general SQLITE_CONSTRAINT.
  EXPECT_EQ(sqlite3_errcode(db), SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(StoreConnectionTest, ReopeningSetsTheReferencesAgain) {
  // foreign_keys belongs to the connection, not the file: every opening sets it.
  store_.reset();
  auto reopened = Store::open(db_path(), clock());
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(setting(StoreInspector::connection(*reopened), "foreign_keys"), "1");
  UploadSession orphan;
  // No pending operation has the id 42, so saving the session breaks the reference if, and only
  // if, foreign keys are enforced.
  orphan.op_id = 42;
  auto refused = reopened->save_upload_session(orphan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "store: FOREIGN KEY constraint failed");
}

class StoreHandleTest : public StoreTest {};

TEST_F(StoreHandleTest, CopiesShareOneConnectionThatClosesWithTheLastCopy) {
  const auto wal = std::filesystem::path(db_path().string() + "-wal");
  // Copies the handle and not the connection. The reset below then drops one of two owners.
  std::optional<Store> copy = store();
  ASSERT_TRUE(store().upsert_organisation("o", "Org", true));
  store_.reset();
  // The connection is still open through the copy: its log file is still there.
  EXPECT_TRUE(std::filesystem::exists(wal));
  auto org = copy->organisation("o");
  ASSERT_TRUE(org && *org);
  EXPECT_EQ((*org)->name, "Org");
  copy.reset();
  // Closing the last connection checkpoints and removes the log.
  EXPECT_FALSE(std::filesystem::exists(wal));
  // The log is gone by now, so the row must have reached the main file.
  RawDb raw(db_path());
  EXPECT_EQ(raw.text("SELECT name FROM organisation"), "Org");
}

TEST_F(StoreHandleTest, ConcurrentOperationsFromManyThreadsAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own copy of the handle and works on its own organisation.
    threads.emplace_back([copy = store(), t, &failures] {
      const std::string org = "o" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        auto id = copy.enqueue_pending_op(org, "upload", "{}");
        auto listed = copy.pending_ops(org);
        auto row = copy.upsert_entry(make_entry(org, std::to_string(i), "p/" + std::to_string(i)));
        // Since no other thread writes to this organisation, the list holds exactly i + 1
        // operations after the insert: one when i is 0, and 100 when i is 99.
        if (!id || !listed || !row || listed->size() != static_cast<std::size_t>(i + 1)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  RawDb raw(db_path());
  // 8 threads with 100 operations each make 800 rows, and the next check shows that their ids are
  // 800 different ones.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM pending_op"), kThreads * kPerThread);
  EXPECT_EQ(raw.integer("SELECT count(DISTINCT id) FROM pending_op"), kThreads * kPerThread);
  // The entity ids "0" to "99" repeat in every thread. They do not collide because the
  // organisation is part of the key.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM entry"), kThreads * kPerThread);
}

// Stands in for SQLite's default file system layer, which it forwards to, and catches the
// sleeps a connection's busy handler takes between tries at a lock: the first one is held until
// `let_go`, so a test knows a statement met the lock and waits, however slow the machine is.
// SQLite counts its busy timeout in tries, not in time, so the held sleep costs none of it.
class HeldSleeps {
 public:
  // Copies the default layer's table of functions and replaces its name and its sleep, so the
  // other calls go straight to the original functions. The instance is published before the layer
  // is registered, because a sleep may come as soon as a connection uses it.
  HeldSleeps() {
    real_ = sqlite3_vfs_find(nullptr);
    shim_ = *real_;
    shim_.zName = "held-sleeps";
    shim_.xSleep = &HeldSleeps::sleep;
    current_ = this;
    // The 1 makes this the default layer for connections opened from now on. Those already open
    // keep the layer they started with.
    sqlite3_vfs_register(&shim_, 1);
  }
  // Lets a held sleeper go first, then restores the old default and removes this layer.
  // Connections opened through it must be closed by then, since they still point at its structure;
  // a test therefore declares this object before them.
  ~HeldSleeps() {
    let_go();
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&shim_);
    current_ = nullptr;
  }
  HeldSleeps(const HeldSleeps&) = delete;
  HeldSleeps& operator=(const HeldSleeps&) = delete;

  bool waited() const {
    std::lock_guard lock(mutex_);
    return sleeps_ > 0;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }

 private:
  // SQLite needs a plain function pointer here, so the function is static and finds its object
  // through current_.
  static int sleep(sqlite3_vfs*, int microseconds) {
    HeldSleeps& self = *current_;
    {
      std::unique_lock lock(self.mutex_);
      // Counted before the wait, so waited() turns true while the sleep is still held. The wait
      // gives up the mutex, which lets waited() and let_go() take it.
      ++self.sleeps_;
      self.released_.wait(lock, [&] { return !self.held_; });
    }
    // Sleeps for the requested time with the lock already released, and passes the original layer
    // its own structure.
    return self.real_->xSleep(self.real_, microseconds);
  }

  // Holds one object, so two of these must not exist at the same time.
  static inline HeldSleeps* current_ = nullptr;
  sqlite3_vfs shim_{};
  sqlite3_vfs* real_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  int sleeps_ = 0;
  // Nothing sets this back to true, so after let_go later sleeps pass straight through.
  bool held_ = true;
};

TEST_F(StoreHandleTest, AStatementWaitsForAnotherConnectionsWriteLock) {
  // Opened after the stand-in layer, so its busy handler sleeps through it.
  HeldSleeps sleeps;
  // A second store on the same file. The fixture's own store was opened in SetUp, before the layer
  // was registered, so its sleeps would not be caught.
  auto waiting = Store::open(db_path(), clock());
  ASSERT_TRUE(waiting) << waiting.error().display();
  RawDb other(db_path());
  // BEGIN IMMEDIATE takes the write lock at once, and it is held until the COMMIT in the other
  // thread.
  other.exec("BEGIN IMMEDIATE; INSERT INTO organisation (id, name) VALUES ('x', 'X');");
  // Lets the releasing thread stop waiting if the store returns without having slept, so the test
  // can go on to its checks.
  std::atomic<bool> returned{false};
  std::thread release([&] {
    // The lock goes only once the store has met it and waits for it (or gave up at once).
    (void)yavorn::test::eventually([&] { return sleeps.waited() || returned.load(); });
    // The commit comes before the sleeper is let go, so the lock is already free when the store
    // tries again.
    other.exec("COMMIT");
    sleeps.let_go();
  });
  // Without the busy timeout this fails at once with "database is locked".
  auto done = waiting->upsert_organisation("o", "Org", true);
  returned = true;
  release.join();
  ASSERT_TRUE(done) << done.error().display();
  // A success alone could mean that the lock was never met; this shows that the statement did
  // wait.
  EXPECT_TRUE(sleeps.waited());
  auto orgs = waiting->organisations();
  ASSERT_TRUE(orgs);
  // Both rows are there: "x" from the raw connection and "o" from the store that waited.
  EXPECT_EQ(orgs->size(), 2u);
}

TEST_F(StoreHandleTest, AFailedOperationLeavesTheStoreUsable) {
  // No session for op 5: the foreign key refuses the part.
  auto refused = store().upsert_upload_part(5, UploadPart{1, "\"e\""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "store: FOREIGN KEY constraint failed");
  // The lock is free and the connection usable.
  ASSERT_TRUE(store().upsert_organisation("o", "Org", true));
  auto org = store().organisation("o");
  ASSERT_TRUE(org && *org);
}

TEST(StoreLock, AnOperationUnwoundByAFaultLeavesTheLockFree) {
  yavorn::test::TempDir dir;
  // The clock is read under the lock: a clock that throws unwinds an operation holding it.
  auto faulty = std::make_shared<std::atomic<bool>>(true);
  // exchange returns the old value and clears it, so the first reading of the clock throws and
  // later ones return a fixed time.
  auto store = Store::open(dir / "sync.db", [faulty]() -> std::int64_t {
    if (faulty->exchange(false)) throw std::runtime_error("clock fault");
    return 1'700'000'000;
  });
  ASSERT_TRUE(store) << store.error().display();
  // The fault is still armed here, so this call must not read the clock. mark_enumerated below is
  // the first to do so.
  ASSERT_TRUE(store->upsert_organisation("o", "Org", true));
  // The exception reaches the caller as it is and is not turned into an error result.
  EXPECT_THROW((void)store->mark_enumerated("o"), std::runtime_error);

  // The next operation, from another thread, takes the lock and uses the connection.
  auto next = std::async(std::launch::async, [copy = *store] { return copy.mark_enumerated("o"); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the lock stayed taken";
  EXPECT_TRUE(next.get());
  auto org = store->organisation("o");
  ASSERT_TRUE(org && *org);
  // The time comes from the second reading of the clock, since the first one threw before it gave
  // a value.
  EXPECT_EQ((*org)->last_enumerated_at, 1'700'000'000);
}

TEST_F(StoreHandleTest, ReopeningAVersion9FileChangesNothing) {
  ASSERT_TRUE(store().upsert_organisation("o", "Org", true));
  ASSERT_TRUE(store().mark_enumerated("o"));
  EntryRow row = make_entry("o", "e", "A/b");
  // Two register values are present and three are absent, so the comparison below also covers that
  // a missing value comes back as missing.
  row.register_columns = RegisterColumns{"N-1", "Title", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(store().upsert_entry(row));
  // Drops the fixture's handle, the last one, so the file is closed before it is opened again.
  store_.reset();

  auto reopened = Store::open(db_path(), clock());
  ASSERT_TRUE(reopened);
  auto org = reopened->organisation("o");
  ASSERT_TRUE(org && *org);
  // The test does not move the clock, so the stored time must still equal its value.
  EXPECT_EQ((*org)->last_enumerated_at, now_->load());
  auto entry = reopened->entry("o", "e");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(**entry, row);
}

}  // namespace
}  // namespace yavorn::state::testing
