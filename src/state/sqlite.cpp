#include "state/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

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

std::string library_text(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

}  // namespace

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle exists even on failure (unless memory ran out) and carries the text.
    std::string text = library_text(db, rc);
    sqlite3_close_v2(db);
    return fail(EngineError::store(std::move(text)));
  }
  return Database(db);
}

std::string Database::error_text() const {
  return sqlite3_errmsg(db_);
}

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

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(EngineError::store(library_text(db_, rc)));
  }
  if (stmt == nullptr) return fail(EngineError::store("empty statement"));
  return Statement(stmt, db_);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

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

Result<void> Statement::bind(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(EngineError::store(
        fmt::format("parameter {}: {} does not fit a 64-bit INTEGER", index, value)));
  }
  return bind(index, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_STATIC: the callers keep the text alive until the statement is finalised.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK) {
    return fail(library_error());
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(library_error());
}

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

// Rows are read by the thousand: each read asks for the storage class once and builds its
// value in place in the result.

Result<std::string_view> Statement::text_view(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return fail(type_error(column, "TEXT", type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return fail(library_error());  // out of memory
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::string> Statement::text(int column) const {
  auto view = text_view(column);
  if (!view) return fail(std::move(view).error());
  return Result<std::string>(tl::in_place, *view);
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto view = text_view(column);
  if (!view) return fail(std::move(view).error());
  return Result<std::optional<std::string>>(tl::in_place, std::in_place, *view);
}

Result<std::int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return fail(type_error(column, "INTEGER", type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return fail(type_error(column, "INTEGER", type));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<bool> Statement::flag(int column) const {
  auto value = integer(column);
  if (!value) return fail(std::move(value).error());
  return *value != 0;
}

Result<std::uint64_t> Statement::unsigned_integer(int column) const {
  auto value = integer(column);
  if (!value) return fail(std::move(value).error());
  if (*value < 0) return fail(range_error(column, "an INTEGER of at least 0"));
  return static_cast<std::uint64_t>(*value);
}

Result<std::optional<std::uint64_t>> Statement::optional_unsigned(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::uint64_t>();
  auto value = unsigned_integer(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::uint64_t>(*value);
}

Result<std::uint32_t> Statement::uint32(int column) const {
  auto value = integer(column);
  if (!value) return fail(std::move(value).error());
  if (*value < 0 || *value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return fail(range_error(column, "an INTEGER from 0 to 4294967295"));
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace yavorn::state::sqlite
