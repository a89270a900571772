#include "state/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/utf8.h"
#include "host/common/codes.h"
#include "log/private_file.h"
#include "state/checkpointer.h"
#include "state/entries.h"
#include "state/pinned_entries.h"

namespace yavorn::state {

namespace {

// Eleven tables and two indexes (the queue's index, the pinned rows' and the read-only rows'
// follow, see pending_ops.h, pinned_entries.h and read_only_rows.h); on an existing file this
// creates only what is missing and changes no existing table.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS organisation (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  root_path TEXT,
  sync_root_id TEXT,
  cursor TEXT,
  last_enumerated_at INTEGER,
  withdrawn TEXT,
  drive_writable INTEGER NOT NULL DEFAULT 1,
  access_key TEXT
);
CREATE TABLE IF NOT EXISTS entry (
  organisation_id TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  project_id TEXT,
  parent_folder_id TEXT,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER,
  content_type TEXT,
  checksum TEXT,
  version INTEGER,
  modified_at TEXT,
  read_only INTEGER NOT NULL DEFAULT 0,
  local_state TEXT NOT NULL DEFAULT 'placeholder',
  local_size INTEGER,
  local_mtime INTEGER,
  local_checksum TEXT,
  pinned INTEGER NOT NULL DEFAULT 0,
  has_register INTEGER NOT NULL DEFAULT 0,
  register_number TEXT,
  register_title TEXT,
  register_revision TEXT,
  register_status TEXT,
  register_revision_date TEXT,
  PRIMARY KEY (organisation_id, entity_id)
);
CREATE INDEX IF NOT EXISTS entry_path ON entry (organisation_id, path);
CREATE INDEX IF NOT EXISTS entry_parent ON entry (organisation_id, parent_folder_id);
CREATE TABLE IF NOT EXISTS selective_sync (
  organisation_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  excluded INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (organisation_id, project_id)
);
CREATE TABLE IF NOT EXISTS pending_op (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  organisation_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  last_error TEXT
);
CREATE TABLE IF NOT EXISTS conflict (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  organisation_id TEXT NOT NULL,
  entity_id TEXT,
  path TEXT NOT NULL,
  conflicted_copy_path TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kept_file (
  organisation_id TEXT NOT NULL,
  path TEXT NOT NULL,
  entity_id TEXT,
  version INTEGER,
  local_size INTEGER,
  local_mtime INTEGER,
  local_checksum TEXT,
  PRIMARY KEY (organisation_id, path)
);
CREATE TABLE IF NOT EXISTS retracted_edit (
  organisation_id TEXT NOT NULL,
  path TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  project_id TEXT,
  name TEXT NOT NULL,
  local_size INTEGER,
  local_mtime INTEGER,
  local_checksum TEXT,
  PRIMARY KEY (organisation_id, path)
);
CREATE TABLE IF NOT EXISTS upload_session (
  op_id INTEGER PRIMARY KEY REFERENCES pending_op (id) ON DELETE CASCADE,
  local_size INTEGER NOT NULL,
  local_mtime INTEGER NOT NULL,
  local_checksum TEXT NOT NULL,
  part_size INTEGER NOT NULL,
  upload_id TEXT NOT NULL,
  storage_key TEXT NOT NULL,
  part_urls TEXT NOT NULL,
  started_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS upload_part (
  op_id INTEGER NOT NULL REFERENCES upload_session (op_id) ON DELETE CASCADE,
  part_number INTEGER NOT NULL,
  etag TEXT NOT NULL,
  PRIMARY KEY (op_id, part_number)
);
CREATE TABLE IF NOT EXISTS retry_entry (
  organisation_id TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  project_id TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (organisation_id, entity_id)
);
CREATE TABLE IF NOT EXISTS marked_handle (
  organisation_id TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  handle TEXT NOT NULL,
  waits INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (organisation_id, entity_id)
);
)sql";

constexpr const char* CLEAR_ENUMERATION = "UPDATE organisation SET last_enumerated_at = NULL;";

struct AddedColumn {
  const char* table;
  const char* column;
  const char* ddl;
};

// Columns later versions added, in the order they came. Each is tested on its own: a
// migration interrupted between two columns added together is completed by the next
// opening instead of leaving the second one missing for good.
constexpr AddedColumn PIN_COLUMN = {"entry", "pinned",
                                    "ALTER TABLE entry ADD COLUMN pinned INTEGER NOT NULL "
                                    "DEFAULT 0"};
constexpr AddedColumn WITHDRAWAL_COLUMN = {"organisation", "withdrawn",
                                           "ALTER TABLE organisation ADD COLUMN withdrawn TEXT"};
constexpr AddedColumn DRIVE_ACCESS_COLUMNS[] = {
    {"organisation", "drive_writable",
     "ALTER TABLE organisation ADD COLUMN drive_writable INTEGER NOT NULL DEFAULT 1"},
    {"organisation", "access_key", "ALTER TABLE organisation ADD COLUMN access_key TEXT"},
};
constexpr AddedColumn REGISTER_COLUMNS[] = {
    {"entry", "has_register",
     "ALTER TABLE entry ADD COLUMN has_register INTEGER NOT NULL DEFAULT 0"},
    {"entry", "register_number", "ALTER TABLE entry ADD COLUMN register_number TEXT"},
    {"entry", "register_title", "ALTER TABLE entry ADD COLUMN register_title TEXT"},
    {"entry", "register_revision", "ALTER TABLE entry ADD COLUMN register_revision TEXT"},
    {"entry", "register_status", "ALTER TABLE entry ADD COLUMN register_status TEXT"},
    {"entry", "register_revision_date", "ALTER TABLE entry ADD COLUMN register_revision_date TEXT"},
};

constexpr const char* REGISTER_RESET =
    "UPDATE entry SET has_register = 0, register_number = NULL, register_title = NULL, "
    "register_revision = NULL, register_status = NULL, register_revision_date = NULL;"
    "UPDATE organisation SET last_enumerated_at = NULL;";

Result<std::int64_t> read_integer(const sqlite::Statement& row) {
  return row.integer(0);
}

// Adds the column when the table lacks it; true when it was added.
Result<bool> add_column(sqlite::Database& db, const AddedColumn& added) {
  auto present = db.query_one("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", read_integer,
                              std::string_view(added.table), std::string_view(added.column));
  if (!present) return fail(std::move(present).error());
  if (present->has_value()) return false;
  if (auto done = db.exec(added.ddl); !done) return fail(std::move(done).error());
  return true;
}

// A file the process may not write opens read-only without a word, and every later write
// would fail; the write lock also needs the journal files writable. Nothing is written.
Result<void> check_writable(sqlite::Database& db) {
  if (sqlite3_db_readonly(db.handle(), "main") == 1) {
    return fail(EngineError::store(sqlite3_errstr(SQLITE_READONLY)));
  }
  if (auto began = db.exec("BEGIN IMMEDIATE"); !began) return began;
  return db.exec("COMMIT");
}

// The database file and the journal files beside it.
constexpr std::array<const char*, 3> kStoreFiles = {"", "-wal", "-shm"};

std::array<bool, 3> absent_files(const std::string& native) {
  std::array<bool, 3> absent{};
  for (std::size_t i = 0; i < kStoreFiles.size(); ++i) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(native + kStoreFiles[i], ec);
    absent[i] = status.type() == std::filesystem::file_type::not_found;
  }
  return absent;
}

// The database is made here, exclusively and 0600, before SQLite opens it: SQLite would create
// it through a link and with the umask's mode, and gives the journal files the database's
// mode. (SQLITE_OPEN_NOFOLLOW would refuse a link anywhere on the path, a home folder reached
// through one included; the data folder check keeps other users from swapping the names.) Existing
// files are narrowed to 0600. A link, FIFO or device under any of the three names fails the opening
// rather than being written through; any other failure is left for SQLite to meet and tell in its
// own words.
Result<void> prepare_files(const std::string& native) {
  for (std::size_t i = 0; i < kStoreFiles.size(); ++i) {
    const bool database = i == 0;
    const int fd = log::open_private_file(native + kStoreFiles[i], O_RDONLY, database);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    const int err = errno;
    if (err == ELOOP || err == EINVAL) {
      return fail(
          EngineError::store(fmt::format("{}{} is not a regular file", native, kStoreFiles[i])));
    }
  }
  return {};
}

// After a failed opening (a full disk, a file that cannot be written): the files it created
// go again while the database is still empty, so no 0-byte store is left for the next start.
void remove_created(const std::string& native, const std::array<bool, 3>& absent_before) {
  std::error_code ec;
  if (!absent_before[0] || std::filesystem::file_size(native, ec) != 0 || ec) return;
  for (std::size_t i = 0; i < kStoreFiles.size(); ++i) {
    if (absent_before[i]) std::filesystem::remove(native + kStoreFiles[i], ec);
  }
}

}  // namespace

namespace {

// Called by SQLite after each commit of the store's connection, with the pages now in the
// log; it takes the place of SQLite's own checkpoint in the commit.
int on_commit(void* checkpointer, sqlite3* /*db*/, const char* /*schema*/, int log_pages) {
  if (log_pages >= Checkpointer::kLogPages) static_cast<Checkpointer*>(checkpointer)->wake();
  return SQLITE_OK;
}

}  // namespace

Store::Shared::~Shared() {
  if (db) sqlite3_wal_hook(db.handle(), nullptr, nullptr);
  checkpointer.reset();
}

std::int64_t Store::system_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::int64_t Store::Hold::now() const {
  return std::max<std::int64_t>(0, shared_.clock ? shared_.clock() : Store::system_clock_seconds());
}

Result<Store> Store::open(const std::filesystem::path& path, Clock clock) {
  const std::string& native = path.native();
  // A NUL would make every system call below act on a shorter path than the one given.
  if (native.find('\0') != std::string::npos) {
    return fail(EngineError::store("the database path holds a NUL character"));
  }

  const auto folder = path.parent_path();
  if (!folder.empty()) {
    if (const std::error_code ec = log::make_private_folders(folder)) {
      return fail(EngineError::io(host::IoError::from_errno(ec.value())));
    }
  }

  if (!utf8::is_valid(native)) {
    return fail(EngineError::store("the database path is not valid Unicode"));
  }

  const auto absent_before = absent_files(native);
  auto opened = [&]() -> Result<Store> {
    if (auto prepared = prepare_files(native); !prepared) return fail(std::move(prepared).error());
    // SQLite's own serialisation is off: the store's lock serialises every use.
    auto db = sqlite::Database::open(
        native, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!db) return fail(std::move(db).error());
    sqlite3_busy_timeout(db->handle(), 5000);
    sqlite3_extended_result_codes(db->handle(), 1);

    if (auto done = db->exec("PRAGMA journal_mode = WAL"); !done) {
      return fail(std::move(done).error());
    }
    if (auto done = db->exec("PRAGMA synchronous = NORMAL"); !done) {
      return fail(std::move(done).error());
    }
    if (auto writable = check_writable(*db); !writable) return fail(std::move(writable).error());
    return migrate(std::move(*db), std::move(clock));
  }();
  // The connection is closed by now.
  if (!opened) remove_created(native, absent_before);
  return opened;
}

struct PageTransaction::Opened {
  std::shared_ptr<Store::Shared> shared;
  std::unique_lock<std::recursive_mutex> lock;
  // The page's depth: 1 for the transaction itself, more for a savepoint inside it.
  int depth = 0;
  bool done = false;

  ~Opened() {
    if (done) return;
    sqlite::Database& db = shared->db;
    if (sqlite3_get_autocommit(db.handle()) == 0) {
      if (depth == 1) {
        (void)db.exec("ROLLBACK");
      } else {
        (void)db.exec(fmt::format("ROLLBACK TO page{0}; RELEASE page{0}", depth));
      }
    }
    shared->pages = depth - 1;
  }
};

PageTransaction::PageTransaction(std::unique_ptr<Opened> opened) : opened_(std::move(opened)) {}
PageTransaction::PageTransaction(PageTransaction&&) noexcept = default;
PageTransaction& PageTransaction::operator=(PageTransaction&&) noexcept = default;
PageTransaction::~PageTransaction() = default;

Result<PageTransaction> Store::page_transaction() const {
  return open_page(true);
}

Result<PageTransaction> Store::read_transaction() const {
  return open_page(false);
}

Result<PageTransaction> Store::open_page(bool immediate) const {
  auto opened = std::make_unique<PageTransaction::Opened>();
  opened->shared = shared_;
  opened->lock = std::unique_lock(shared_->mutex);
  sqlite::Database& db = shared_->db;
  const int depth = shared_->pages + 1;
  // IMMEDIATE takes the write lock at once: another process writing meanwhile makes the
  // opening wait (or fail), never a statement in the middle of the page.
  // A page of reads begins deferred: its first read takes the read lock, and only a write
  // would take the write lock.
  auto begun = depth == 1 ? db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN")
                          : db.exec(fmt::format("SAVEPOINT page{}", depth));
  if (!begun) {
    opened->done = true;  // nothing was opened to roll back
    return fail(std::move(begun).error());
  }
  shared_->pages = depth;
  opened->depth = depth;
  return PageTransaction(std::move(opened));
}

Result<void> PageTransaction::commit() {
  if (!opened_ || opened_->done) return fail(EngineError::store("the page transaction has ended"));
  sqlite::Database& db = opened_->shared->db;
  // A failed statement can make the library roll back the whole transaction by itself; what
  // the page wrote is then gone and committing it must not look like success.
  if (sqlite3_get_autocommit(db.handle()) != 0) {
    return fail(EngineError::store("the page transaction was rolled back by the database"));
  }
  auto done = opened_->depth == 1 ? db.exec("COMMIT")
                                  : db.exec(fmt::format("RELEASE page{}", opened_->depth));
  if (!done) return fail(std::move(done).error());
  opened_->done = true;
  opened_->shared->pages = opened_->depth - 1;
  return {};
}

Result<Store> Store::migrate(sqlite::Database db, Clock clock) {
  if (auto done = db.exec("PRAGMA foreign_keys = ON"); !done) return fail(std::move(done).error());
  if (auto done = db.exec(SCHEMA); !done) return fail(std::move(done).error());
  if (auto done = db.exec(std::string(QUEUE_TARGET_INDEX_SQL)); !done) {
    return fail(std::move(done).error());
  }

  auto stored = db.query_one("PRAGMA user_version", read_integer);
  if (!stored) return fail(std::move(stored).error());
  const std::int64_t version = stored->value_or(0);

  // A file of this version or a later one keeps its columns and its version.
  if (version < SCHEMA_VERSION) {
    for (const auto& added : {PIN_COLUMN, WITHDRAWAL_COLUMN}) {
      if (auto done = add_column(db, added); !done) return fail(std::move(done).error());
    }
    for (const auto& added : DRIVE_ACCESS_COLUMNS) {
      if (auto done = add_column(db, added); !done) return fail(std::move(done).error());
    }
    // Every file of an older version is enumerated in full at the next pass.
    if (auto done = db.exec(CLEAR_ENUMERATION); !done) return fail(std::move(done).error());

    bool register_added = false;
    for (const auto& added : REGISTER_COLUMNS) {
      auto done = add_column(db, added);
      if (!done) return fail(std::move(done).error());
      register_added = register_added || *done;
    }
    if (register_added) {
      if (auto done = db.exec(CLEAR_ENUMERATION); !done) return fail(std::move(done).error());
    }
    // Register values of versions before 6 are not trusted: they come again with the next
    // full enumeration.
    if (version < 6) {
      if (auto done = db.exec(REGISTER_RESET); !done) return fail(std::move(done).error());
    }
    if (auto done = db.exec("PRAGMA user_version = 9"); !done) {
      return fail(std::move(done).error());
    }
  }
  // After the migration: a file of an older version gains its pinned column only there.
  if (auto done = db.exec(std::string(PINNED_INDEX_SQL)); !done) {
    return fail(std::move(done).error());
  }
  if (auto done = db.exec(std::string(READ_ONLY_INDEX_SQL)); !done) {
    return fail(std::move(done).error());
  }
  if (auto done = db.exec(std::string(SAME_BYTES_INDEX_SQL)); !done) {
    return fail(std::move(done).error());
  }
  if (auto done = db.exec(std::string(PROJECT_ROOTS_INDEX_SQL)); !done) {
    return fail(std::move(done).error());
  }
  if (auto done = db.exec(std::string(ENTRY_WALK_INDEX_SQL)); !done) {
    return fail(std::move(done).error());
  }

  auto shared = std::make_shared<Shared>();
  shared->db = std::move(db);
  shared->clock = std::move(clock);
  if (const char* file = sqlite3_db_filename(shared->db.handle(), "main"); file && *file) {
    shared->checkpointer = std::make_shared<Checkpointer>(file);
    sqlite3_wal_hook(shared->db.handle(), on_commit, shared->checkpointer.get());
  }
  return Store(std::move(shared));
}

}  // namespace yavorn::state
