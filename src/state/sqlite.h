#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements bound by
// number, and strict column reads. Every failure is EngineError::store with the library's
// own text, or with a text naming the column and what it held when a read finds a value of
// another storage class than the one asked for.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/engine_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace yavorn::state::sqlite {

class Statement;
class StatementLease;

namespace detail {
template <class T>
struct is_owning_text : std::false_type {};
template <>
struct is_owning_text<std::string> : std::true_type {};
template <>
struct is_owning_text<std::optional<std::string>> : std::true_type {};
// Text is bound without a copy, so it must outlive the statement's steps: a temporary
// string handed to a bind would dangle.
template <class Arg>
inline constexpr bool binds_temporary_text =
    !std::is_lvalue_reference_v<Arg> && is_owning_text<std::remove_cvref_t<Arg>>::value;

template <class T>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
}  // namespace detail

// The statements `execute`, `query_one` and `query_all` run are kept prepared, one per text,
// and reset after each use, so an operation the store repeats by the thousand (one upsert per
// listed item) is prepared once per connection.
class Database {
 public:
  // More distinct texts than this are prepared per call and not kept.
  static constexpr std::size_t kCachedStatements = 128;

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept
      : cache_(std::move(other.cache_)), db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // sqlite3_open_v2 with the given flags; the handle is closed again on failure.
  static Result<Database> open(const std::string& path, int flags);

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // The library's text for the connection's last failure.
  std::string error_text() const;

  // Runs a batch of statements separated by semicolons, discarding any rows.
  Result<void> exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // The kept statement of this text, ready to bind; it is reset and its bindings cleared when
  // the lease ends. A text whose statement is already leased (a use inside another use) or
  // that finds the cache full gets a statement of its own.
  Result<StatementLease> cached(std::string_view sql);
  // The number of statements kept prepared.
  std::size_t cached_count() const { return cache_ ? cache_->size() : 0; }

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // Prepares, binds ?1..?n in order, steps to the end; returns the rows changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, Args&&... args);

  // Prepares, binds, and converts the first row with `read` (a callable taking the
  // statement and returning Result<T>); none when there is no row.
  template <class Read, class... Args>
  auto query_one(std::string_view sql, Read&& read, Args&&... args) -> Result<std::optional<
      typename detail::result_value<std::invoke_result_t<Read&, const Statement&>>::type>>;

  // As query_one, every row; the first row that fails to convert fails the whole listing.
  template <class Read, class... Args>
  auto query_all(std::string_view sql, Read&& read, Args&&... args) -> Result<std::vector<
      typename detail::result_value<std::invoke_result_t<Read&, const Statement&>>::type>>;

 private:
  friend class StatementLease;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  struct CachedSlot;
  using Cache = std::unordered_map<std::string, CachedSlot, TextHash, std::equal_to<>>;

  explicit Database(sqlite3* db) : db_(db) {}
  // Finalises every kept statement; the connection closes only after them.
  void drop_cache();

  // Nodes of an unordered map keep their address, so a lease points into it safely.
  std::unique_ptr<Cache> cache_;
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* handle() const { return stmt_; }

  // Binding by number, 1 first. Text is bound without a copy (see binds_temporary_text).
  Result<void> bind(int index, std::nullopt_t);
  Result<void> bind(int index, bool value);
  Result<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Result<void> bind(int index, std::int64_t value);
  // Fails when the value does not fit a signed 64-bit INTEGER.
  Result<void> bind(int index, std::uint64_t value);
  Result<void> bind(int index, std::uint32_t value) { return bind(index, std::int64_t{value}); }
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Result<void> bind(int index, std::string&&) = delete;
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds ?1, ?2, ... in argument order, stopping at the first failure.
  template <class... Args>
  Result<void> bind_all(Args&&... args) {
    static_assert(!(detail::binds_temporary_text<Args> || ...),
                  "bound text must outlive the statement");
    Result<void> result;
    int index = 0;
    ((result ? (result = bind(++index, args), 0) : 0), ...);
    return result;
  }

  // One step: true when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Result<void> run();

  int column_count() const;
  // The column's name as the statement gives it.
  std::string column_name(int column) const;

  // Strict reads: a value of any other storage class (NULL included where a value is
  // required) is EngineError::store naming the column and what it held.
  Result<std::string> text(int column) const;
  // A TEXT value without a copy: valid until the statement steps again.
  Result<std::string_view> text_view(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  // An INTEGER; any non-zero value is true.
  Result<bool> flag(int column) const;
  // An INTEGER that must not be negative.
  Result<std::uint64_t> unsigned_integer(int column) const;
  Result<std::optional<std::uint64_t>> optional_unsigned(int column) const;
  // An INTEGER from 0 to 4294967295.
  Result<std::uint32_t> uint32(int column) const;

 private:
  friend class Database;
  friend class RowReader;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  EngineError library_error() const;
  EngineError type_error(int column, const char* expected, int found) const;
  EngineError range_error(int column, const char* expected) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

struct Database::CachedSlot {
  Statement statement;
  bool leased = false;
};

// One use of a statement: the kept one of its text, or one of its own. Ending the lease resets
// the statement (ending any read it held open) and clears its bindings, which point into the
// caller's text.
class StatementLease {
 public:
  StatementLease(StatementLease&& other) noexcept;
  StatementLease& operator=(StatementLease&&) = delete;
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  ~StatementLease();

  Statement& operator*() { return *statement_; }
  Statement* operator->() { return statement_; }

 private:
  friend class Database;
  explicit StatementLease(Statement owned) : owned_(std::move(owned)), statement_(&owned_) {}
  explicit StatementLease(Database::CachedSlot& slot)
      : statement_(&slot.statement), leased_(&slot.leased) {
    slot.leased = true;
  }

  Statement owned_;
  Statement* statement_;
  bool* leased_ = nullptr;
};

// Reads the columns of one row in turn, keeping the first failure: after it every read
// gives a default value and changes nothing, so a record is filled field by field and
// checked once at the end. The strict reads of Statement are made of these; rows are read
// by the hundred thousand, so each read asks for the storage class once and builds its value
// straight in its result.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  std::string text(int column);
  // Valid until the statement steps again.
  std::string_view text_view(int column);
  std::optional<std::string> optional_text(int column);
  std::int64_t integer(int column);
  std::optional<std::int64_t> optional_integer(int column);
  bool flag(int column) { return integer(column) != 0; }
  std::uint64_t unsigned_integer(int column);
  std::optional<std::uint64_t> optional_unsigned(int column);
  std::uint32_t uint32(int column);

  bool ok() const { return !error_; }
  const std::optional<EngineError>& error() const { return error_; }

  // The record when every read succeeded, else the first failure.
  template <class T>
  Result<T> finish(T&& value) {
    if (error_) return fail(std::move(*error_));
    return Result<T>(std::forward<T>(value));
  }

 private:
  // The storage class, or -1 after a failure.
  int type_of(int column) const;
  std::string_view text_of(int column, int type);

  const Statement& row_;
  std::optional<EngineError> error_;
};

// Drops the count of changed rows, keeping a failure.
inline Result<void> without_count(Result<std::int64_t> changed) {
  if (!changed) return fail(std::move(changed).error());
  return {};
}

template <class... Args>
Result<std::int64_t> Database::execute(std::string_view sql, Args&&... args) {
  auto stmt = cached(sql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto bound = (*stmt)->bind_all(std::forward<Args>(args)...); !bound) {
    return fail(std::move(bound).error());
  }
  if (auto ran = (*stmt)->run(); !ran) return fail(std::move(ran).error());
  return changes();
}

template <class Read, class... Args>
auto Database::query_one(std::string_view sql, Read&& read, Args&&... args) -> Result<std::optional<
    typename detail::result_value<std::invoke_result_t<Read&, const Statement&>>::type>> {
  using T = typename detail::result_value<std::invoke_result_t<Read&, const Statement&>>::type;
  auto stmt = cached(sql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto bound = (*stmt)->bind_all(std::forward<Args>(args)...); !bound) {
    return fail(std::move(bound).error());
  }
  auto row = (*stmt)->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<T>();
  auto value = read(std::as_const(**stmt));
  if (!value) return fail(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

template <class Read, class... Args>
auto Database::query_all(std::string_view sql, Read&& read, Args&&... args) -> Result<std::vector<
    typename detail::result_value<std::invoke_result_t<Read&, const Statement&>>::type>> {
  using T = typename detail::result_value<std::invoke_result_t<Read&, const Statement&>>::type;
  auto stmt = cached(sql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto bound = (*stmt)->bind_all(std::forward<Args>(args)...); !bound) {
    return fail(std::move(bound).error());
  }
  std::vector<T> rows;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto value = read(std::as_const(**stmt));
    if (!value) return fail(std::move(value).error());
    rows.push_back(std::move(*value));
  }
  return rows;
}

}  // namespace yavorn::state::sqlite
