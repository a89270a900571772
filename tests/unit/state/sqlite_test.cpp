// The SQLite wrapper: strict typed reads, binding by number, and the library's own texts.
#include "state/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>

namespace yavorn::state::sqlite {
namespace {

using ::testing::HasSubstr;

// Every call gives a new, empty database, because SQLite keeps each ":memory:" connection apart.
// Tests can therefore create tables without seeing one another's.
Database memory_db() {
  auto db = Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << db.error().display();
  return std::move(*db);
}

enum class Read { Text, TextView, OptionalText, Integer, OptionalInteger, Flag, Unsigned, Uint32 };

// The innermost of three overloads: the two for Result unwrap their value and end up here. A bool
// has its own branch because std::to_string(true) would give "1", and a flag could then not be
// told from an integer.
template <class T>
std::string show(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

template <class T>
std::string show(const Result<T>& value) {
  // This prefix is what the parameterised test looks for to tell an expected failure from an
  // expected value.
  if (!value) return "error: " + value.error().display();
  return show(*value);
}

// More specialised than the overload for a plain Result, so optional reads land here. A failed
// read shows its error, a NULL shows "none", and a present 'x' shows "x".
template <class T>
std::string show(const Result<std::optional<T>>& value) {
  if (!value) return "error: " + value.error().display();
  if (!*value) return "none";
  return show(**value);
}

// Runs one typed read on column 0 and flattens its outcome to a string, so that reads with
// different return types can share one table of cases. The statement must already stand on a row.
std::string read_as(const Statement& row, Read read) {
  switch (read) {
    case Read::Text:
      return show(row.text(0));
    case Read::TextView: {
      // Built by hand because show would pass a string_view on to std::to_string, which has no
      // overload for it.
      auto view = row.text_view(0);
      return view ? std::string(*view) : "error: " + view.error().display();
    }
    case Read::OptionalText:
      return show(row.optional_text(0));
    case Read::Integer:
      return show(row.integer(0));
    case Read::OptionalInteger:
      return show(row.optional_integer(0));
    case Read::Flag:
      return show(row.flag(0));
    case Read::Unsigned:
      return show(row.unsigned_integer(0));
    case Read::Uint32:
      return show(row.uint32(0));
  }
  // The switch returns for all eight enumerators; this line gives the function a value on the
  // remaining path.
  return "";
}

struct ReadCase {
  Read read;
  const char* value_sql;
  // The value shown, or the start of an error display.
  const char* expected;
};

class StrictRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StrictRead, ReadsOnlyTheExpectedStorageClass) {
  const ReadCase& c = GetParam();
  Database db = memory_db();
  // The value is pasted in as SQL rather than bound, so the literal alone decides the storage
  // class: 5 is INTEGER, '42' is TEXT, X'41' is BLOB. The alias fixes the column name that the
  // error texts must contain.
  auto stmt = db.prepare(std::string("SELECT ") + c.value_sql + " AS probe");
  ASSERT_TRUE(stmt) << stmt.error().display();
  auto row = stmt->step();
  // Two conditions: the step did not fail, and it reached a row.
  ASSERT_TRUE(row && *row);
  const std::string shown = read_as(*stmt, c.read);
  // A case that expects an error may give just the start of the text, such as "expected TEXT"
  // without what was found. A plain value is compared whole, so "0" cannot pass for "10".
  if (std::string_view(c.expected).starts_with("error: ")) {
    EXPECT_THAT(shown, HasSubstr(c.expected));
    // The failure names the column it met.
    EXPECT_THAT(shown, HasSubstr("(probe)"));
  } else {
    EXPECT_EQ(shown, c.expected);
  }
}

// The cases sit on the edges of what each read accepts. For Uint32, 4294967295 is the largest
// value that passes and 4294967296 is refused. An Integer read refuses 2.0 although it is a whole
// number, since its storage class is REAL. A Flag is true for any non-zero integer tried,
// including 5 and -1, but the text 'true' is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictRead,
    ::testing::Values(
        ReadCase{Read::Text, "'abc'", "abc"}, ReadCase{Read::Text, "''", ""},
        ReadCase{Read::Text, "NULL", "error: store: column 0 (probe): expected TEXT, found NULL"},
        ReadCase{Read::Text, "5", "error: store: column 0 (probe): expected TEXT, found INTEGER"},
        ReadCase{Read::Text, "1.5", "error: store: column 0 (probe): expected TEXT, found REAL"},
        ReadCase{Read::Text, "X'41'", "error: store: column 0 (probe): expected TEXT, found BLOB"},
        ReadCase{Read::TextView, "'abc'", "abc"},
        ReadCase{Read::TextView, "NULL",
                 "error: store: column 0 (probe): expected TEXT, found NULL"},
        ReadCase{Read::TextView, "5",
                 "error: store: column 0 (probe): expected TEXT, found INTEGER"},
        ReadCase{Read::OptionalText, "NULL", "none"}, ReadCase{Read::OptionalText, "'x'", "x"},
        ReadCase{Read::OptionalText, "7", "error: store: column 0 (probe): expected TEXT"},
        ReadCase{Read::Integer, "-42", "-42"},
        ReadCase{Read::Integer, "9223372036854775807", "9223372036854775807"},
        ReadCase{Read::Integer, "'42'",
                 "error: store: column 0 (probe): expected INTEGER, found TEXT"},
        ReadCase{Read::Integer, "NULL",
                 "error: store: column 0 (probe): expected INTEGER, found NULL"},
        ReadCase{Read::Integer, "2.0",
                 "error: store: column 0 (probe): expected INTEGER, found REAL"},
        ReadCase{Read::OptionalInteger, "NULL", "none"}, ReadCase{Read::OptionalInteger, "0", "0"},
        ReadCase{Read::OptionalInteger, "'x'", "error: store: column 0 (probe): expected INTEGER"},
        ReadCase{Read::Flag, "0", "false"}, ReadCase{Read::Flag, "1", "true"},
        ReadCase{Read::Flag, "5", "true"}, ReadCase{Read::Flag, "-1", "true"},
        ReadCase{Read::Flag, "NULL",
                 "error: store: column 0 (probe): expected INTEGER, found NULL"},
        ReadCase{Read::Flag, "'true'",
                 "error: store: column 0 (probe): expected INTEGER, found TEXT"},
        ReadCase{Read::Unsigned, "0", "0"},
        ReadCase{Read::Unsigned, "-1",
                 "error: store: column 0 (probe): expected an INTEGER of at least 0, found -1"},
        ReadCase{Read::Uint32, "4294967295", "4294967295"},
        ReadCase{Read::Uint32, "4294967296",
                 "error: store: column 0 (probe): expected an INTEGER from 0 to 4294967295, found "
                 "4294967296"},
        ReadCase{Read::Uint32, "-1",
                 "error: store: column 0 (probe): expected an INTEGER from 0"}));

TEST(StrictRead, KeepsEveryByteOfAText) {
  Database db = memory_db();
  // The cast keeps the four bytes 61 00 62 00 as text. A read that stopped at the first NUL would
  // return "a", one byte long.
  auto stmt = db.prepare("SELECT CAST(X'61006200' AS TEXT)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  // The explicit length is needed: built from the literal alone, the string would end at its first
  // NUL.
  const std::string expected("a\0b\0", 4);
  EXPECT_EQ(stmt->text(0).value_or(""), expected);
  EXPECT_EQ(stmt->text_view(0).value_or(""), expected);
  EXPECT_EQ(stmt->optional_text(0).value_or(std::nullopt), expected);
}

TEST(Binding, BindsEachTypeByNumberWithItsStorageClass) {
  Database db = memory_db();
  // quote() makes the storage class visible: text comes back in quotes, integers bare and NULL as
  // the word NULL. Joining the ten results into one text lets a single read check every binding
  // and its position.
  auto stmt = db.prepare(
      "SELECT quote(?1) || ' ' || quote(?2) || ' ' || quote(?3) || ' ' || quote(?4) || ' ' || "
      "quote(?5) || ' ' || quote(?6) || ' ' || quote(?7) || ' ' || quote(?8) || ' ' || "
      "quote(?9) || ' ' || quote(?10)");
  ASSERT_TRUE(stmt);
  const std::string owned = "it's";
  const std::string_view view = "view";
  const std::optional<std::string> present = "opt";
  const std::optional<std::int64_t> absent;
  // The largest unsigned value that still fits SQLite's signed 64-bit INTEGER,
  // 9223372036854775807.
  const std::uint64_t big = std::numeric_limits<std::int64_t>::max();
  // Arguments go to ?1, ?2 and so on in order, so the expected text below lists them in the same
  // order.
  ASSERT_TRUE(stmt->bind_all(owned, view, "literal", std::int64_t{-7}, true, false, std::nullopt,
                             absent, present, big));
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->text(0).value_or("?"),
            "'it''s' 'view' 'literal' -7 1 0 NULL NULL 'opt' 9223372036854775807");
}

TEST(Binding, AnEmptyTextIsBoundAsTextWhereverItsCharactersLie) {
  Database db = memory_db();
  auto stmt =
      db.prepare("SELECT quote(?1) || ' ' || quote(?2) || ' ' || quote(?3) || ' ' || quote(?4)");
  ASSERT_TRUE(stmt);
  // A view made without any characters points nowhere; it is still a text, never NULL.
  const std::string_view nowhere;
  // The optional is present although the view inside it has no characters, so it must come out
  // differently from std::nullopt, which binds NULL.
  const std::optional<std::string_view> present_nowhere = std::string_view();
  const std::string empty;
  // sqlite3_bind_text stores NULL when it is handed a null pointer, whatever the length. The first
  // two arguments carry such a pointer and the last two do not, yet quote() must show '' four
  // times.
  ASSERT_TRUE(stmt->bind_all(nowhere, present_nowhere, empty, ""));
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->text(0).value_or("?"), "'' '' '' ''");
}

TEST(Binding, RefusesAnUnsignedValueBeyondSigned64Bits) {
  Database db = memory_db();
  auto stmt = db.prepare("SELECT ?1");
  ASSERT_TRUE(stmt);
  // This is 9223372036854775808, one more than a signed 64-bit integer holds. Cast without a
  // check, it would be stored as -9223372036854775808.
  auto bound = stmt->bind(1, std::uint64_t{1} << 63);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind(), EngineError::Kind::Store);
}

TEST(LibraryErrors, CarryTheLibrarysOwnText) {
  Database db = memory_db();
  // A syntax error shows up when the statement is prepared, so no step is needed to see it.
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::Store);
  EXPECT_THAT(bad.error().display(), HasSubstr("store: near \"SELEC\": syntax error"));

  ASSERT_TRUE(db.exec("CREATE TABLE t (x TEXT NOT NULL)"));
  // The statement itself is valid; the NULL bound to ?1 breaks the constraint when it runs. This
  // covers the execution path, where the case above covers preparing.
  auto refused = db.execute("INSERT INTO t (x) VALUES (?1)", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "store: NOT NULL constraint failed: t.x");

  // The connection stays usable after a failure.
  auto changed = db.execute("INSERT INTO t (x) VALUES (?1)", "ok");
  ASSERT_TRUE(changed) << changed.error().display();
  // The value of a successful execute is the number of rows changed, here the one inserted.
  EXPECT_EQ(*changed, 1);
}

TEST(Listing, FailsAsAWholeAtTheFirstRowThatCannotBeRead) {
  Database db = memory_db();
  // The second of three rows is NULL, so the callback's text read fails there. The 'a' already
  // read must not come back as a partial list: the result is the error alone.
  auto rows = db.query_all("SELECT column1 FROM (VALUES ('a'), (NULL), ('c'))",
                           [](const Statement& row) { return row.text(0); });
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().display(), HasSubstr("found NULL"));

  // The same connection and the same callback with readable rows, which shows that the failed
  // listing left nothing behind and that rows keep their order.
  auto good = db.query_all("SELECT column1 FROM (VALUES ('a'), ('b'))",
                           [](const Statement& row) { return row.text(0); });
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<std::string>{"a", "b"}));
}

TEST(RowReader, KeepsTheFirstFailureAndReturnsNoRecord) {
  Database db = memory_db();
  auto stmt = db.prepare("SELECT 'fine' AS a, NULL AS b, 'x' AS c");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  // The reader hands out plain values and keeps a failure to itself until finish, so the reads
  // below need no check after each one.
  RowReader r(*stmt);
  std::string a = r.text(0);
  std::int64_t b = r.integer(1);
  std::int64_t c = r.integer(2);  // also wrong, but not the first failure
  // The record is put together even though two reads have failed, because the argument is
  // evaluated before finish runs. finish then returns the kept error in place of the record:
  // column 1, not the later failure at column 2.
  auto record = r.finish(a + std::to_string(b + c));
  ASSERT_FALSE(record);
  EXPECT_THAT(record.error().display(), HasSubstr("column 1 (b)"));
}

}  // namespace
}  // namespace yavorn::state::sqlite
