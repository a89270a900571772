// The JSON text layer: syntax refusals with their positions, strings, numbers and their
// classes, found-value names, whitespace, skipping, answer bodies made text.

#include "wire/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/json_value.h"
#include "wire/multipart.h"
#include "wire/organisation.h"
#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::accepted;
using test::refusal;

// One row of the syntax table. `read` is a plain function pointer, so a named wrapper or a lambda
// that captures nothing fits there, and each row can pick the record type whose reader reaches the
// fault. `expected` is the whole refusal text, position included, so a change of wording or of
// column both fail the row.
struct SyntaxCase {
  const char* text;
  std::string (*read)(std::string_view);
  const char* expected;
};

// Fixes the template argument of `refusal`, so the table can hold it as a function pointer. This
// record suits faults inside strings and literals, since `id` and `name` are read as text and
// `desktopDriveEnabled` as a boolean.
std::string as_organisation(std::string_view t) {
  return refusal<Organisation>(t);
}
// The counterpart for texts that begin with an array, and for number faults, which are placed in
// `partNumber`.
std::string as_part_list(std::string_view t) {
  return refusal<std::vector<PartUrl>>(t);
}

TEST(JsonSyntax, EveryFaultHasItsMessageAndPosition) {
  const SyntaxCase cases[] = {
      {R"({"organisations":[)",
       [](std::string_view t) { return refusal<OrganisationsResponse>(t); },
       "EOF while parsing a list at line 1 column 18"},
      {R"({"id":"a")", as_organisation, "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a)", as_organisation, "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"\u00)", as_organisation, "EOF while parsing a string at line 1 column 11"},
      {"", as_organisation, "EOF while parsing a value at line 1 column 0"},
      {" \n\t", as_organisation, "EOF while parsing a value at line 2 column 1"},
      {R"({"id":)", as_organisation, "EOF while parsing a value at line 1 column 6"},
      {R"({"id" "a"})", as_organisation, "expected `:` at line 1 column 7"},
      {R"([[1,"a"] [2,"b"]])", as_part_list, "expected `,` or `]` at line 1 column 10"},
      {R"({"id":"a" "name":"b"})", as_organisation, "expected `,` or `}` at line 1 column 11"},
      {R"({"desktopDriveEnabled":tru})", as_organisation, "expected ident at line 1 column 27"},
      {"\xEF\xBB\xBF{}", as_organisation, "expected value at line 1 column 1"},
      {R"({"id":"\x"})", as_organisation, "invalid escape at line 1 column 9"},
      {R"({"id":"\u12g4"})", as_organisation, "invalid escape at line 1 column 12"},
      {R"([{"partNumber":01}])", as_part_list, "invalid number at line 1 column 17"},
      {R"([{"partNumber":-x}])", as_part_list, "invalid number at line 1 column 17"},
      {R"([{"partNumber":1.}])", as_part_list, "invalid number at line 1 column 18"},
      {R"([{"partNumber":1e400}])", as_part_list, "number out of range at line 1 column 20"},
      {"{\"id\":\"a\tb\"}", as_organisation,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({1:2})", as_organisation, "key must be a string at line 1 column 2"},
      {R"({"id":"\udc00"})", as_organisation,
       "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\ud800\u0041"})", as_organisation,
       "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"id":"a",})", as_organisation, "trailing comma at line 1 column 11"},
      {R"([[1,"a"],])", as_part_list, "trailing comma at line 1 column 10"},
      {R"({"id":"a","name":"b"} x)", as_organisation, "trailing characters at line 1 column 23"},
      {R"({"id":"a","name":"b"} {})", as_organisation, "trailing characters at line 1 column 23"},
      {R"({"id":"\ud800x"})", as_organisation, "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\ud800\n"})", as_organisation, "unexpected end of hex escape at line 1 column 15"},
  };
  // The text is streamed into the failure message because the rows share one assertion, and the
  // line number alone would not tell them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.expected) << "text: " << c.text;
  }
}

// A value skipped under a key outside the record is checked by its own walker.
TEST(JsonSyntax, FaultsInsideSkippedValues) {
  // `x` is not a field of the record, so these values are walked but not stored. What follows a
  // comma decides the message: `]` after `[1,` is a trailing comma, `}` in the same place is only
  // an unexpected value, and the end of input after `{"a":1,` is a missing value instead of an
  // unclosed object. A literal cut off by the end, `tr`, counts as end of input, whereas `nul}`
  // has a wrong byte at column 9.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":[[)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":{"a":1,)", "EOF while parsing a value at line 1 column 12"},
      {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":tr)", "EOF while parsing a value at line 1 column 7"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":[1,}]})", "expected value at line 1 column 9"},
      {R"({"x":@})", "expected value at line 1 column 6"},
      {"{\"x\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 7"},
  };
  // None of these texts holds the required `name`, so the syntax fault has to be reported before
  // required keys are checked.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(refusal<Organisation>(text), expected) << "text: " << text;
  }
}

// A key outside a record is skipped by its grammar alone; reading a value whole (as an error
// body is read) also decodes its strings and checks its numbers' range.
TEST(JsonSyntax, SkippedValuesAreCheckedForGrammarOnly) {
  // Each row pairs a value with the outcome of reading it whole; the skipping read must accept all
  // five. `1e400` overflows and is refused when read whole, but `1e-400` merely underflows and is
  // accepted.
  const std::pair<const char*, const char*> cases[] = {
      {R"([1e400])", "number out of range at line 1 column 6"},
      {R"({"k":-1e999})", "number out of range at line 1 column 11"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"\ud800":0})", "unexpected end of hex escape at line 1 column 9"},
      {R"([{"a":[1e-400,"\ud83d\ude00"]}])", "accepted"},
  };
  for (const auto& [value, whole] : cases) {
    // The value stands between the two fields, so getting `b` back for `name` shows that the skip
    // stopped at exactly the right byte.
    const std::string text = std::string(R"({"id":"a","x":)") + value + R"(,"name":"b"})";
    EXPECT_EQ(accepted<Organisation>(text).name, "b") << text;
    // A second reader starts on the bare value, so the columns count from the value and not from
    // the record around it. `finish()` runs only if the check succeeded, which leaves the first
    // failure as the one reported.
    JsonReader r(value);
    EXPECT_EQ(r.check_value() && r.finish() ? "accepted" : r.error().text(), whole) << value;
  }
}

// On the third line the key takes columns 1 to 4, because its letter fills 2 and 3, and the value
// `1` then falls on column 15. Counting letters instead of bytes would give 14.
TEST(JsonSyntax, LineAndColumnCountBytesOfTheFaultsLine) {
  // Third line; the two-byte letter counts as two columns.
  EXPECT_EQ(refusal<Organisation>("{\n\"id\":\"a\",\n\"\xC3\xA9\":0,\"name\":1}"),
            "invalid type: integer `1`, expected a string at line 3 column 15");
  // A fault right after a line feed stands at column 0 of the next line.
  EXPECT_EQ(refusal<Organisation>("{\"id\":\"a\",\n"),
            "EOF while parsing a value at line 2 column 0");
}

// The text puts space, tab, carriage return and line feed around the value and between its tokens.
// The whitespace at the end matters too: it must be passed over before anything left is called
// trailing characters.
TEST(JsonText, WhitespaceAroundTheValueIsAccepted) {
  const auto org = accepted<Organisation>(" \t\r\n{ \"id\" :\t\"a\" ,\r\n\"name\": \"b\" }\n\t ");
  EXPECT_EQ(org.id, "a");
  EXPECT_EQ(org.name, "b");
}

TEST(JsonText, EscapesAreDecoded) {
  const auto org = accepted<Organisation>(
      R"({"id":"\"\\\/\b\f\n\r\t","name":"\u00e9\u20AC\ud83d\ude00\u0041"})");
  EXPECT_EQ(org.id, "\"\\/\b\f\n\r\t");
  // The literal is split before `A` because a `\x` escape in C++ takes every hex digit that
  // follows it, and `A` is one.
  EXPECT_EQ(org.name,
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
            "A");
}

TEST(JsonText, EmbeddedNulIsKeptWithTheFullText) {
  const auto org = accepted<Organisation>(R"({"id":"a\u0000b","name":"c\u0000"})");
  // The length is passed explicitly, since building the expected string from a bare literal would
  // stop at the NUL and compare against `a` alone.
  EXPECT_EQ(org.id, std::string("a\0b", 3));
  EXPECT_EQ(org.name, std::string("c\0", 2));
}

TEST(JsonText, KeysAreComparedAfterUnescaping) {
  const auto org = accepted<Organisation>(R"({"\u0069d":"a","n\u0061me":"b"})");
  EXPECT_EQ(org.id, "a");
  EXPECT_EQ(refusal<Organisation>(R"({"id":"a","\u0069d":"b"})"),
            "duplicate field `id` at line 1 column 19");
}

TEST(JsonText, SkippedValuesNestWithoutLimit) {
  // Both depths are even, which the checks below rely on: the last container opened has an odd
  // index and is therefore an object. The larger depth is there to show that the skip does not
  // need a stack frame for each level.
  for (const std::size_t depth : {300u, 200000u}) {
    std::string nested;
    // Even levels open an array and odd ones an object with a key, so the walker must remember the
    // kind of each open level to accept the right closer.
    for (std::size_t i = 0; i < depth; ++i) nested += i % 2 ? R"({"k":)" : "[";
    nested += "null";
    // Taken before the closers are appended; this copy is the text cut short at its deepest point.
    const std::string open = R"({"id":"a","deep":)" + nested;
    // Closers go on from the innermost level out. The test compares before it decrements, so the
    // body sees `depth - 1` down to 0 and the unsigned index ends the loop properly.
    for (std::size_t i = depth; i-- > 0;) nested += i % 2 ? "}" : "]";
    const std::string text = R"({"id":"a","deep":)" + nested + R"(,"name":"b"})";
    EXPECT_EQ(accepted<Organisation>(text).name, "b") << depth;
    // Cut short, the innermost open container is the one reported.
    EXPECT_EQ(refusal<Organisation>(open),
              fmt::format("EOF while parsing an object at line 1 column {}", open.size()));
    // One brace closes the innermost object, so the array around it becomes the innermost open
    // container, and the end lies one byte further on.
    EXPECT_EQ(refusal<Organisation>(open + "}"),
              fmt::format("EOF while parsing a list at line 1 column {}", open.size() + 1));
  }
}

TEST(JsonText, AnswerBodiesAreMadeTextFirst) {
  // One invalid byte becomes U+FFFD (three bytes), and positions count the repaired text.
  const auto org = read_answer<Organisation>(
      "{\"id\":\"a\xFF"
      "b\",\"name\":\"\xC3\"}");
  // An assertion that ends the test, because `org` is dereferenced right after it.
  ASSERT_TRUE(org) << org.error().message();
  EXPECT_EQ(org->id,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(org->name, "\xEF\xBF\xBD");
  // The bad byte sits at column 8 and grows to three bytes, 8 to 10, which moves the `1` from
  // column 18 of the raw body to column 20.
  const auto bad = read_answer<Organisation>("{\"id\":\"\xFF\",\"name\":1}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid type: integer `1`, expected a string at line 1 column 20");
  // `message()` holds the bare refusal, and `display()` puts the kind of error in front of it.
  EXPECT_EQ(bad.error().display(),
            "decode: invalid type: integer `1`, expected a string at line 1 column 20");
}

// --- Numbers.

template <class T>
std::string scalar(std::string_view text) {
  // Reads one value that must fill the whole text and returns either the value printed or the
  // refusal, so a table can state both outcomes as strings. `finish()` is reached only after a
  // successful read, and the error text is that of whichever step failed.
  JsonReader r(text);
  T value{};
  if (read_value(r, value) && r.finish()) return fmt::format("{}", value);
  return r.error().text();
}

TEST(JsonNumbers, IntegerReadersTakeTheirRangeAndRefuseTheRest) {
  using Fn = std::string (*)(std::string_view);
  const Fn u64 = scalar<std::uint64_t>;
  const Fn i64 = scalar<std::int64_t>;
  const Fn u32 = scalar<std::uint32_t>;
  // The number is classed before its range is checked, which decides the wording.
  // 18446744073709551616 is 2^64, fits no 64-bit integer and is reported as a floating point of
  // the wrong type; `-1` is an integer, so for u64 it is a wrong value. Scalars are placed at
  // their last byte, while arrays and objects are placed just before their bracket: `[1]` at
  // column 0, `  {}` at column 2.
  const std::tuple<Fn, const char*, const char*> cases[] = {
      {u64, "0", "0"},
      {u64, "18446744073709551615", "18446744073709551615"},
      {u64, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {u64, "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {u64, "3600.5", "invalid type: floating point `3600.5`, expected u64 at line 1 column 6"},
      {u64, "1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {u64, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {u64, R"("5")", R"(invalid type: string "5", expected u64 at line 1 column 3)"},
      {u64, "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {u64, "null", "invalid type: null, expected u64 at line 1 column 4"},
      {u64, "[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {u64, "  {}", "invalid type: map, expected u64 at line 1 column 2"},
      {i64, "-1", "-1"},
      {i64, "9223372036854775807", "9223372036854775807"},
      {i64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {i64, "-9223372036854775808", "-9223372036854775808"},
      {i64, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {i64, "-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {i64, "1E2", "invalid type: floating point `100.0`, expected i64 at line 1 column 3"},
      {u32, "4294967295", "4294967295"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {u32, "-7", "invalid value: integer `-7`, expected u32 at line 1 column 2"},
      {u32, "0.5e1", "invalid type: floating point `5.0`, expected u32 at line 1 column 5"},
  };
  for (const auto& [read, text, expected] : cases) {
    EXPECT_EQ(read(text), expected) << "text: " << text;
  }
}

// There is no conversion between kinds: `1` is not taken for true, the text "true" is not a
// boolean, and a number does not become a string.
TEST(JsonNumbers, BooleansAndTextsTakeOnlyTheirOwnJson) {
  EXPECT_EQ(scalar<bool>("true"), "true");
  EXPECT_EQ(scalar<bool>("false"), "false");
  EXPECT_EQ(scalar<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(scalar<bool>(R"("true")"),
            R"(invalid type: string "true", expected a boolean at line 1 column 6)");
  EXPECT_EQ(scalar<std::string>("1.5"),
            "invalid type: floating point `1.5`, expected a string at line 1 column 3");
  EXPECT_EQ(scalar<std::string>(R"("")"), "");
}

TEST(JsonNumbers, FloatingPointValuesShowTheirShortestForm) {
  // Whole values keep `.0`, so a refusal cannot show them as integers, and negative zero keeps its
  // sign. 1e15 is still written out and 1e16 uses an exponent; on the small side 0.0001 is written
  // out and 1e-7 is not. Exponents carry neither a plus sign nor padding zeros.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.0001, "0.0001"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_float(value), expected);
}

TEST(JsonNumbers, NumbersAreClassedExactly) {
  struct Case {
    const char* text;
    JsonNumber::Class cls;
  };
  // A fraction or an exponent makes a number a float even when its value is whole, as in `1e0`.
  // Integers past the 64-bit ranges fall back to float, and so does `-0`, whose sign an integer
  // would lose. `0e99999999999999` must not be refused for its huge exponent, since its value is
  // zero.
  const Case cases[] = {
      {"0", JsonNumber::Class::Unsigned},
      {"18446744073709551615", JsonNumber::Class::Unsigned},
      {"18446744073709551616", JsonNumber::Class::Float},
      {"-1", JsonNumber::Class::Signed},
      {"-9223372036854775808", JsonNumber::Class::Signed},
      {"-9223372036854775809", JsonNumber::Class::Float},
      {"-0", JsonNumber::Class::Float},
      {"1.0", JsonNumber::Class::Float},
      {"1e0", JsonNumber::Class::Float},
      {"0e99999999999999", JsonNumber::Class::Float},
      {"1e-400", JsonNumber::Class::Float},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    JsonNumber n;
    // `peek()` goes before the direct `read_number` call, the same order as in the direct
    // `read_string` call further down; its result is not needed here.
    r.peek();
    ASSERT_TRUE(r.read_number(n)) << c.text << ": " << r.error().text();
    EXPECT_EQ(n.cls, c.cls) << c.text;
  }
}

TEST(JsonFoundValues, StringsAreQuotedWithEscapes) {
  EXPECT_EQ(describe_string("a\"b\\c\nd\te\x01"), R"(string "a\"b\\c\nd\te\u{1}")");
  EXPECT_EQ(scalar<std::uint64_t>(R"("say \"hi\"")"),
            R"(invalid type: string "say \"hi\"", expected u64 at line 1 column 12)");
}

// --- Strings whose bytes must be UTF-8 (texts the agent stored; control-channel lines).

TEST(JsonText, StringsThatMustBeUtf8RefuseOtherBytesPastTheirQuote) {
  // The check covers keys as well as values, and the refusal stands at the closing quote: in
  // `["ok","a\xC3"]` the stray byte is the ninth and the quote the tenth.
  const std::pair<std::string, std::string> cases[] = {
      {"[\"ok\",\"a\xC3\"]", "invalid unicode code point at line 1 column 10"},
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      // An escape decodes to valid UTF-8 whatever it names.
      {"[\"\\u00ff\"]", "accepted"},
  };
  for (const auto& [text, expected] : cases) {
    JsonReader r(text);
    // Set before anything is read, so that the strict rule holds for the first string too.
    r.require_valid_utf8();
    nlohmann::json value;
    const bool ok = read_any(r, value, kDefaultDepthLimit) && r.finish();
    EXPECT_EQ(ok ? "accepted" : r.error().text(), expected) << text;
  }
  // Without the requirement the bytes are carried as they are.
  JsonReader lax("\"a\xC3\"");
  std::string_view s;
  lax.peek();
  ASSERT_TRUE(lax.read_string(s));
  // The lone lead byte comes back unchanged, neither refused nor replaced, unlike in an answer
  // body, where repair happens before reading.
  EXPECT_EQ(s, "a\xC3");
}

// --- Whole values kept as they came, with a depth limit.

TEST(JsonValues, KeepIntegerClassesAndTheLastOfARepeatedKey) {
  // `b` appears twice, and the later value must win, where a record reader refuses a repeated
  // field. That value is 2^64 - 1, which only an unsigned integer holds exactly.
  JsonReader r(R"({"b":1,"a":[-2,1.5,-0,"s",true,null,{}],"b":18446744073709551615})");
  nlohmann::json value;
  ASSERT_TRUE(read_any(r, value, kDefaultDepthLimit) && r.finish()) << r.error().text();
  EXPECT_TRUE(value["b"].is_number_unsigned());
  EXPECT_EQ(value["b"].get<std::uint64_t>(), 18446744073709551615u);
  const auto& a = value["a"];
  // In nlohmann's library `is_number_integer()` is true for unsigned numbers too, so the second
  // condition is what proves that the value is signed.
  EXPECT_TRUE(a[0].is_number_integer() && !a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::int64_t>(), -2);
  EXPECT_TRUE(a[1].is_number_float());
  // Negative zero compares equal to zero, so the sign bit has to be looked at directly.
  EXPECT_TRUE(a[2].is_number_float() && std::signbit(a[2].get<double>()));
  EXPECT_EQ(a[3], "s");
  EXPECT_EQ(a[4], true);
  EXPECT_TRUE(a[5].is_null());
  EXPECT_TRUE(a[6].is_object() && a[6].empty());
}

TEST(JsonValues, NestingPastTheLimitIsRefusedPastItsBracket) {
  // Builds a value with `depth` brackets open at its deepest point, arrays and objects in turn
  // with an array outermost, around a single `0`.
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? R"({"k":)" : "[";
    text += "0";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
  };
  {
    // The limit is inclusive: 127 levels pass under a limit of 127.
    const std::string text = nested(127);
    JsonReader r(text);
    nlohmann::json value;
    EXPECT_TRUE(read_any(r, value, 127) && r.finish()) << r.error().text();
  }
  {
    const std::string text = nested(128);
    JsonReader r(text);
    nlohmann::json value;
    ASSERT_FALSE(read_any(r, value, 127));
    // The 128th level is an object: refused just past its brace, the last one opened.
    const std::size_t offset = text.rfind('{') + 1;
    // The text is a single line, so the byte offset is the column. Each `[{"k":` pair takes 6
    // bytes and the last brace is the second byte of the 64th pair: 63 * 6 + 2 = 380.
    EXPECT_EQ(r.error().text(),
              fmt::format("recursion limit exceeded at line 1 column {}", offset));
  }
  // Syntax faults inside are the reader's own.
  JsonReader bad(R"({"a":[1,]})");
  nlohmann::json value;
  ASSERT_FALSE(read_any(bad, value, 127));
  EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 9");
}

TEST(JsonFoundValues, EveryKindOfValueIsNamed) {
  // The integers are built from explicitly typed values so that the library stores them as
  // unsigned or signed. Scalars other than null are named with their value, while containers are
  // named by kind alone, whatever they hold.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {std::uint64_t{18446744073709551615u}, "integer `18446744073709551615`"},
      {std::int64_t{-9}, "integer `-9`"},
      {1.0, "floating point `1.0`"},
      {-2.5, "floating point `-2.5`"},
      {"a\"b\\", R"(string "a\"b\\")"},
      {nlohmann::json::array(), "sequence"},
      {nlohmann::json::object(), "map"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(describe_found(value), name);
}

// The refusal texts other readers over this layer (the control channel's) build theirs from.
TEST(JsonRefusalTexts, NameKeysValuesAndVariants) {
  // These builders give the message without a position; that part is added when a `ReadError` is
  // made from an offset.
  EXPECT_EQ(missing_field_message("cmd"), "missing field `cmd`");
  EXPECT_EQ(duplicate_field_message("id"), "duplicate field `id`");
  EXPECT_EQ(invalid_type_message(describe_found(nlohmann::json::array()), "struct Request"),
            "invalid type: sequence, expected struct Request");
  EXPECT_EQ(invalid_value_message("integer `8`", "variant index 0 <= i < 8"),
            "invalid value: integer `8`, expected variant index 0 <= i < 8");
  const std::string_view texts[] = {"status", "sync.now", "shutdown"};
  // The list of variants changes its wording with its size: one stands alone, two are joined by
  // `or`, and three come after `one of` with commas.
  const std::pair<std::size_t, const char*> lists[] = {
      {1, "unknown variant `x`, expected `status`"},
      {2, "unknown variant `x`, expected `status` or `sync.now`"},
      {3, "unknown variant `x`, expected one of `status`, `sync.now`, `shutdown`"},
  };
  for (const auto& [count, expected] : lists) {
    // The span covers the first `count` names, so one array serves the three lists, and their
    // order is kept in the message.
    EXPECT_EQ(unknown_variant_message("x", std::span(texts, count)), expected);
  }
}

TEST(JsonText, ReadErrorsArePlacedByByteOffset) {
  const std::string text = "ab\ncd\n\nef";
  const std::tuple<std::size_t, std::size_t, std::size_t> cases[] = {
      {0, 1, 0}, {2, 1, 2}, {3, 2, 0}, {5, 2, 2}, {6, 3, 0}, {7, 4, 0}, {9, 4, 2},
  };
  for (const auto& [offset, line, column] : cases) {
    const ReadError e = make_read_error(text, offset, "m");
    EXPECT_EQ(e.text(), fmt::format("m at line {} column {}", line, column)) << offset;
  }
}

}  // namespace
}  // namespace yavorn::wire
