/*
 * Wraps SQLite connections, prepared statements and row reads, turning every library failure into
 * a store error that carries text. A connection hands out leases on statements it keeps by SQL
 * text; a lease binds, steps and reads through its statement, then puts it back ready for the next
 * use. Leases point into the connection's cache, so they must end before the connection is closed
 * or assigned over. Single column reads on a statement go through a short-lived row reader, so
 * both ways of reading share one set of checks. Error texts are taken from the connection's latest
 * failure and so must be fetched before another call on it.
 */
#include "state/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <mutex>

namespace yavorn::state::sqlite {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// The connection's message is more specific than the text of the bare code, which serves only when
// no handle could be allocated.
std::string library_text(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// The library's count of the memory it holds takes one process-wide mutex at every allocation
// and release of every connection: the pass, the hydrator's threads and the checkpointer then
// wait on each other at every statement. Nothing here reads the count, so it is turned off,
// once, before the library starts (it cannot be changed after; where something started it
// first, the count stays on and nothing else changes).
void prepare_library() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

// Kept statements are finalised first. A statement handed out by prepare may still be alive here:
// sqlite3_close_v2 then defers the real close until that one is finalised, where sqlite3_close
// would refuse.
Database::~Database() {
  drop_cache();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// The old statements go before the old connection, as in the destructor. The cache moves as a
// pointer, so its slots keep their addresses and leases taken from the other connection still
// point at them.
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    drop_cache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    cache_ = std::move(other.cache_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// No lease on a kept statement may be open here: its destructor would reset a finalised statement
// and write to a freed flag.
void Database::drop_cache() {
  cache_.reset();
}

Result<Database> Database::open(const std::string& path, int flags) {
  prepare_library();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle exists even on failure (unless memory ran out) and carries the text.
    std::string text = library_text(db, rc);
    // Closed only once the text is copied, as the message belongs to the handle. Closing a null
    // handle does nothing.
    sqlite3_close_v2(db);
    return fail(EngineError::store(std::move(text)));
  }
  return Database(db);
}

std::string Database::error_text() const {
  return sqlite3_errmsg(db_);
}

// Stops at the first statement that fails; outside a transaction, those before it stay in effect.
// The message is allocated by the library, so it is copied and then released with sqlite3_free.
Result<void> Database::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : library_text(db_, rc);
    sqlite3_free(message);
    return fail(EngineError::store(std::move(text)));
  }
  return {};
}

// Compiles only the first statement of the text; anything after it is ignored. The length is
// passed, so the view needs no terminating NUL.
Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(EngineError::store(library_text(db_, rc)));
  }
  // The library reports success with no statement for text that is blank or only a comment;
  // stepping a null statement later would fail with a less clear error.
  if (stmt == nullptr) return fail(EngineError::store("empty statement"));
  return Statement(stmt, db_);
}

// Kept statements are not evicted one by one: the first 128 distinct texts hold their places, and
// the 129th is prepared at each call.
Result<StatementLease> Database::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<Cache>();
  if (auto found = cache_->find(sql); found != cache_->end()) {
    // When the slot is leased, control falls through to a separate statement below. A read
    // callback running the same SQL as its outer query lands here; sharing the statement would
    // rebind and restart the outer one mid-listing.
    if (!found->second.leased) return StatementLease(found->second);
  } else if (cache_->size() < kCachedStatements) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    auto placed = cache_->try_emplace(std::string(sql), CachedSlot{std::move(*stmt)}).first;
    return StatementLease(placed->second);
  }
  auto stmt = prepare(sql);
  if (!stmt) return fail(std::move(stmt).error());
  return StatementLease(std::move(*stmt));
}

// A lease that owns its statement points into itself, so the pointer is redirected to the new
// object's copy; one on a kept slot keeps its pointer. Clearing the source's pointer makes its
// destructor return early, so it neither resets the statement nor frees the slot.
StatementLease::StatementLease(StatementLease&& other) noexcept
    : owned_(std::move(other.owned_)),
      statement_(other.statement_ == &other.owned_ ? &owned_ : other.statement_),
      leased_(std::exchange(other.leased_, nullptr)) {
  other.statement_ = nullptr;
}

StatementLease::~StatementLease() {
  if (statement_ == nullptr) return;
  if (sqlite3_stmt* handle = statement_->handle(); handle != nullptr) {
    // The step's own failure was reported where it happened; reset repeats it.
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
  }
  // Last, so that the slot is offered again only once its statement is reset and unbound.
  if (leased_ != nullptr) *leased_ = false;
}

// Other kinds of statement leave the earlier count in place, so the value means something only
// straight after one of these three. Rows removed by a foreign key cascade are not counted.
std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

// Belongs to the connection, not to a statement: read it before another insert replaces it. It is
// 0 when nothing was inserted yet.
std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

EngineError Statement::library_error() const {
  return EngineError::store(sqlite3_errmsg(db_));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(library_error());
  return {};
}

Result<void> Statement::bind(int index, bool value) {
  if (sqlite3_bind_int64(stmt_, index, value ? 1 : 0) != SQLITE_OK) return fail(library_error());
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(library_error());
  return {};
}

// 9223372036854775807 is the largest value accepted; one more would turn into the lowest negative
// number if it were simply cast.
Result<void> Statement::bind(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(EngineError::store(
        fmt::format("parameter {}: {} does not fit a 64-bit INTEGER", index, value)));
  }
  return bind(index, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_STATIC: the callers keep the text alive until the statement is finalised. An
  // empty view may point nowhere, and the library binds a null pointer as NULL: an empty text
  // must stay a text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // The length is in bytes and 64 bits wide, so a text too long for the library is refused rather
  // than cut by a narrowing cast.
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK) {
    return fail(library_error());
  }
  return {};
}

// After false, do not step again without a reset: the library would start the statement over.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(library_error());
}

// Going on past any rows matters: outside a transaction, a change is committed only when its
// statement finishes.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
  }
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "?";
}

EngineError Statement::type_error(int column, const char* expected, int found) const {
  return EngineError::store(fmt::format("column {} ({}): expected {}, found {}", column,
                                        column_name(column), expected, storage_class_name(found)));
}

EngineError Statement::range_error(int column, const char* expected) const {
  return EngineError::store(fmt::format("column {} ({}): expected {}, found {}", column,
                                        column_name(column), expected,
                                        sqlite3_column_int64(stmt_, column)));
}

namespace {

// A strict read of one column as a Result, through a reader of its own.
template <class Read>
auto read_one(const Statement& row, Read read) {
  // A fresh reader for each call, so a failed read of one column does not affect the next. A
  // returned text view points into the statement's memory, not the reader's, and outlives it.
  RowReader r(row);
  auto value = read(r);
  return r.finish(std::move(value));
}

}  // namespace

Result<std::string_view> Statement::text_view(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.text_view(column); });
}

Result<std::string> Statement::text(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.text(column); });
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.optional_text(column); });
}

Result<std::int64_t> Statement::integer(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.integer(column); });
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.optional_integer(column); });
}

Result<bool> Statement::flag(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.flag(column); });
}

Result<std::uint64_t> Statement::unsigned_integer(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.unsigned_integer(column); });
}

Result<std::optional<std::uint64_t>> Statement::optional_unsigned(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.optional_unsigned(column); });
}

Result<std::uint32_t> Statement::uint32(int column) const {
  return read_one(*this, [column](RowReader& r) { return r.uint32(column); });
}

// The library's storage classes are positive numbers, so -1 cannot be mistaken for one, and
// callers test for below 0 before anything else.
int RowReader::type_of(int column) const {
  return error_ ? -1 : sqlite3_column_type(row_.stmt_, column);
}

std::string_view RowReader::text_of(int column, int type) {
  if (type < 0) return {};
  if (type != SQLITE_TEXT) {
    error_ = row_.type_error(column, "TEXT", type);
    return {};
  }
  // The order matters: the text is fetched first, then its byte count, which then describes that
  // same UTF-8 form. The class was checked before, because fetching text converts numbers
  // silently.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row_.stmt_, column));
  if (data == nullptr) {  // out of memory
    error_ = row_.library_error();
    return {};
  }
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(row_.stmt_, column)));
}

std::string_view RowReader::text_view(int column) {
  return text_of(column, type_of(column));
}

std::string RowReader::text(int column) {
  return std::string(text_view(column));
}

// NULL gives none without an error, and an empty TEXT gives an empty string. A failure gives none
// too, so only the reader's error tells it from NULL.
std::optional<std::string> RowReader::optional_text(int column) {
  const int type = type_of(column);
  if (type < 0 || type == SQLITE_NULL) return std::nullopt;
  const std::string_view view = text_of(column, type);
  if (error_) return std::nullopt;
  return std::optional<std::string>(std::in_place, view);
}

std::int64_t RowReader::integer(int column) {
  const int type = type_of(column);
  if (type < 0) return 0;
  if (type != SQLITE_INTEGER) {
    error_ = row_.type_error(column, "INTEGER", type);
    return 0;
  }
  return sqlite3_column_int64(row_.stmt_, column);
}

std::optional<std::int64_t> RowReader::optional_integer(int column) {
  const int type = type_of(column);
  if (type < 0 || type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) {
    error_ = row_.type_error(column, "INTEGER", type);
    return std::nullopt;
  }
  return sqlite3_column_int64(row_.stmt_, column);
}

std::uint64_t RowReader::unsigned_integer(int column) {
  const std::int64_t value = integer(column);
  // Keeps the first failure: the 0 that came with it must not be judged as a value.
  if (error_) return 0;
  // Without this check a stored -1 would come out as 18446744073709551615.
  if (value < 0) {
    error_ = row_.range_error(column, "an INTEGER of at least 0");
    return 0;
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> RowReader::optional_unsigned(int column) {
  const int type = type_of(column);
  // NULL is sorted out here because the required read below would report it as a wrong type.
  if (type < 0 || type == SQLITE_NULL) return std::nullopt;
  const std::uint64_t value = unsigned_integer(column);
  if (error_) return std::nullopt;
  return value;
}

std::uint32_t RowReader::uint32(int column) {
  const std::int64_t value = integer(column);
  if (error_) return 0;
  // Compared while still 64 bits wide: 4294967296 cast first would become 0 and pass.
  if (value < 0 || value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    error_ = row_.range_error(column, "an INTEGER from 0 to 4294967295");
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace yavorn::state::sqlite
