/*
 * Fixes the exact bytes of a log line: UTC timestamp, padded level, target, message and then the
 * name=value fields. Most tests format with one constant time and compare whole strings, and
 * fields_of() cuts away the constant head so that field tests state only their own part. The
 * escape table runs append_quoted() and append_display() directly and then sends the same input
 * through format_line(), so both routes have to agree. The UTF-8 table at the end covers the
 * validity check by itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "log/line.h"
#include "log/text.h"
#include "log_fixture.h"

namespace {

// Stands for a caller's own type, which display() can write only through the fmt formatter below.
struct Port {
  int number;
};

}  // namespace

// Inheriting from formatter<int> supplies parse(), so only format() is written here. The
// specialization has to come before the first use that instantiates it, which is why it sits above
// the tests.
template <>
struct fmt::formatter<Port> : fmt::formatter<int> {
  auto format(const Port& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "port {}", p.number);
  }
};

namespace yavorn::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::utc;

// The 789ns lie below the microseconds the line shows. The expected text ends in .123456Z, so
// rounding up to .123457 would fail every comparison made with this time.
const auto kTime = utc(2025y / January / 31, 9h + 15min + 2s + 123456us) + 789ns;

// The part of a line after the message, without the line feed.
std::string fields_of(std::initializer_list<Field> fields) {
  const std::string line = format_line(kTime, Level::Info, "t", "m", fields);
  const std::string head = "2025-01-31T09:15:02.123456Z  INFO t: m";
  // EXPECT and not ASSERT: the ASSERT macros return without a value and compile only in void
  // functions.
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.back(), '\n');
  // The last 1 taken off is the line feed. The blank before the first field stays, so expected
  // values start with one: display("n", 42) gives " n=42".
  return line.substr(head.size(), line.size() - head.size() - 1);
}

TEST(LineFormat, WholeLineWithTextAndDisplayFields) {
  const std::filesystem::path data_dir = "/var/lib/yavorn data";
  // The blank in the path shows the difference between the two kinds of field: display() leaves it
  // bare, while text() puts its value in quotes.
  EXPECT_EQ(format_line(kTime, Level::Info, "yavorn_sync", "starting",
                        {text("version", "0.1.0"), display("data_dir", data_dir)}),
            "2025-01-31T09:15:02.123456Z  INFO yavorn_sync: starting version=\"0.1.0\" "
            "data_dir=/var/lib/yavorn data\n");
  // Without fields the line feed follows the message directly, with no trailing blank.
  EXPECT_EQ(format_line(kTime, Level::Error, "yavorn_sync::ipc", "no fields", {}),
            "2025-01-31T09:15:02.123456Z ERROR yavorn_sync::ipc: no fields\n");
}

TEST(LineFormat, LevelsAreRightAlignedInFiveCharacters) {
  // The padding comes on top of the separating blank, so INFO and WARN lines have two blanks after
  // the timestamp and the others one.
  const struct {
    Level level;
    const char* label;
  } cases[] = {{Level::Trace, "TRACE"},
               {Level::Debug, "DEBUG"},
               {Level::Info, " INFO"},
               {Level::Warn, " WARN"},
               {Level::Error, "ERROR"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(kTime, c.level, "a::b", "msg", {}),
              fmt::format("2025-01-31T09:15:02.123456Z {} a::b: msg\n", c.label));
  }
}

TEST(LineFormat, TimestampIsUtcWithMicrosecondsCutOff) {
  // The rows sit where an error would carry over. 23:59:59.999999999 must not round up into 1
  // March. One microsecond before the epoch has to round down to the day before, as cutting toward
  // zero would give day 0 with a negative time. 03:14:08 on 2038-01-19 is 2^31 seconds, one more
  // than a signed 32-bit count holds.
  const struct {
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {utc(2024y / February / 29, 23h + 59min + 59s + 999999us) + 999ns,
       "2024-02-29T23:59:59.999999Z"},
      {utc(2025y / December / 31, 0h) + 1us, "2025-12-31T00:00:00.000001Z"},
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
      {utc(2038y / January / 19, 3h + 14min + 8s), "2038-01-19T03:14:08.000000Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_timestamp(out, c.time);
    EXPECT_EQ(out, c.text);
  }
}

TEST(LineFormat, DisplayFieldsWriteTheValueUnquoted) {
  EXPECT_EQ(fields_of({display("n", 42), display("neg", -7)}), " n=42 neg=-7");
  // This value does not fit a signed 64-bit integer, so a field that stored all integers as signed
  // would print it wrongly.
  EXPECT_EQ(fields_of({display("max", std::numeric_limits<std::uint64_t>::max())}),
            " max=18446744073709551615");
  // The smallest value has no positive counterpart in its type, so negating it before printing
  // would overflow.
  EXPECT_EQ(fields_of({display("min", std::numeric_limits<std::int64_t>::min())}),
            " min=-9223372036854775808");
  EXPECT_EQ(fields_of({display("ratio", 1.5), display("ok", true), display("no", false)}),
            " ratio=1.5 ok=true no=false");
  EXPECT_EQ(fields_of({display("c", 'x')}), " c=x");
  const std::string owned = "has space";
  const std::string_view view = "view";
  EXPECT_EQ(fields_of({display("s", owned), display("v", view), display("lit", "literal")}),
            " s=has space v=view lit=literal");
  EXPECT_EQ(fields_of({display("path", std::filesystem::path("/a b/c.txt"))}), " path=/a b/c.txt");
  EXPECT_EQ(fields_of({display("error", Port{443})}), " error=port 443");
  // A temporary lives as long as the call that formats it.
  EXPECT_EQ(fields_of({display("tmp", std::string(40, 'z'))}), " tmp=" + std::string(40, 'z'));
  // An empty displayed value leaves nothing after the "=", whereas text() still writes a pair of
  // quotes.
  EXPECT_EQ(fields_of({display("empty", std::string())}), " empty=");
}

TEST(LineFormat, TextFieldsAreQuoted) {
  EXPECT_EQ(fields_of({text("version", "0.1.0"), text("empty", "")}),
            " version=\"0.1.0\" empty=\"\"");
  EXPECT_EQ(fields_of({text("tmp", std::string("built"))}), " tmp=\"built\"");
}

TEST(LineFormat, EscapesInQuotedAndDisplayedText) {
  const struct {
    // A std::string and not a C string, so that a row can hold a NUL; that row passes its length
    // of 2 for the same reason.
    std::string input;
    std::string quoted;
    std::string displayed;
  } cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"say \"hi\"", R"("say \"hi\"")", "say \"hi\""},
      {R"(C:\dir\f)", R"("C:\\dir\\f")", R"(C:\dir\f)"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"(a\nb\rc\td)"},
      {"\x1b[31mred", R"("\u{1b}[31mred")", R"(\u{1b}[31mred)"},
      {std::string("\0x", 2), R"("\u{0}x")", R"(\u{0}x)"},
      {"\x7f\x1f", R"("\u{7f}\u{1f}")", R"(\u{7f}\u{1f})"},
      {"\xc2\x85|\xc2\x9f", R"("\u{85}|\u{9f}")", R"(\u{85}|\u{9f})"},
      // Printable non-ASCII text is kept, including the first character after the C1 range.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8: lone, truncated, overlong, surrogate, above U+10FFFF.
      {"a\xff", R"("a\x{ff}")", R"(a\x{ff})"},
      {"\xe2\x82", R"("\x{e2}\x{82}")", R"(\x{e2}\x{82})"},
      {"\xc0\xaf", R"("\x{c0}\x{af}")", R"(\x{c0}\x{af})"},
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")", R"(\x{ed}\x{a0}\x{80})"},
      {"\xf4\x90\x80\x80", R"("\x{f4}\x{90}\x{80}\x{80}")", R"(\x{f4}\x{90}\x{80}\x{80})"},
  };
  for (const auto& c : cases) {
    std::string quoted;
    append_quoted(quoted, c.input);
    EXPECT_EQ(quoted, c.quoted) << c.displayed;
    std::string displayed;
    append_display(displayed, c.input);
    EXPECT_EQ(displayed, c.displayed);
    // The same rules apply to field values in a line.
    EXPECT_EQ(fields_of({text("q", c.input), display("d", c.input)}),
              " q=" + c.quoted + " d=" + c.displayed);
  }
}

TEST(LineFormat, NoValueCanBreakTheLine) {
  const std::string forged = "x\n2025-01-31T09:15:02.123456Z ERROR yavorn_sync: forged";
  // The forged text goes in as message, field name and field value, and the target carries its own
  // line break, so each part of the line that a caller supplies is covered.
  const std::string line =
      format_line(kTime, Level::Info, "t\r\n", forged, {display(forged, forged)});
  // The first line feed found is also the last byte, so there is exactly one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(Utf8, Validity) {
  // Valid rows reach up to the limits that invalid rows cross: f4 8f bf bf is U+10FFFF and f4 90
  // 80 80 would be 0x110000. Overlong forms spell a small value with too many bytes: e0 80 af
  // would decode to 0x2f, which fits in one byte.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii only", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xed\xa0\x80", false},      // surrogate
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xc1\xbf", false},          // overlong
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"\xf5\x80\x80\x80", false},  // no such lead byte
      {"ok\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace yavorn::log
