// Reading request lines: the commands and their fields, and the exact fault texts with the
// column at which each fault is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (its header is not installed with the compiler).
extern "C" {
// Declared by hand, so the signature must match the runtime's own. A result of 0 means that the
// hooks were not installed.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
// The free hook is given only a pointer, so the size to subtract has to be asked for here.
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

#include "ipc/request.h"

namespace yavorn::ipc {
namespace {

// The names stand in the order of their numeric forms: "cmd":0 is credential.set, 3 is status and
// 6 is pin.set. A new command changes this list and also the "0 <= i < 8" text below. The position
// is left out because each case adds its own.
const std::string kUnknownTail =
    ", expected one of `credential.set`, `credential.clear`, `drive.remove`, `status`, "
    "`sync.now`, `selective.set`, `pin.set`, `shutdown`";

// A line that must be refused, with the complete error text expected for it, position included.
struct FaultCase {
  std::string line;
  std::string fault;
};

// The fault reported just past the closing brace, the line's last byte.
FaultCase at_brace(std::string line, const std::string& message) {
  // The length is taken before the line is moved from, because the move may leave it empty. For
  // {"cmd":true}, 12 bytes long, the fault is expected at column 12.
  const std::size_t column = line.size();
  return {std::move(line), message + " at line 1 column " + std::to_string(column)};
}

// Shared by two sets of cases: faults in the command and its fields, and faults in the shape of
// the line.
class RequestFaults : public ::testing::TestWithParam<FaultCase> {};

// The assertion has to end the test when a line is accepted, because error() may only be read when
// no request is held.
TEST_P(RequestFaults, AreReportedWithTheirTextAndColumn) {
  const auto read = Request::deserialize(GetParam().line);
  ASSERT_FALSE(read) << GetParam().line;
  EXPECT_EQ(read.error(), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    CommandAndFields, RequestFaults,
    ::testing::Values(
        FaultCase{R"({"cmd":"nope"})",
                  "unknown variant `nope`" + kUnknownTail + " at line 1 column 14"},
        FaultCase{"{}", "missing field `cmd` at line 1 column 2"},
        FaultCase{R"({"cmd":8})",
                  "invalid value: integer `8`, expected variant index 0 <= i < 8 at line 1 "
                  "column 9"},
        at_brace(R"({"cmd":"Status"})", "unknown variant `Status`" + kUnknownTail),
        at_brace(R"({"cmd":true})", "invalid type: boolean `true`, expected variant identifier"),
        at_brace(R"({"cmd":-1})", "invalid type: integer `-1`, expected variant identifier"),
        at_brace(R"({"cmd":1.5})",
                 "invalid type: floating point `1.5`, expected variant identifier"),
        at_brace(R"({"cmd":null})", "invalid type: null, expected variant identifier"),
        at_brace(R"({"cmd":["status"]})", "invalid type: sequence, expected variant identifier"),
        // The first "cmd" decides; a second one is refused even when it says the same.
        at_brace(R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd`"),
        at_brace(R"({"cmd":"nope","cmd":"status"})", "unknown variant `nope`" + kUnknownTail),
        at_brace(R"({"cmd":"credential.set","clientId":"a","refreshToken":"b","apiBase":5})",
                 "invalid type: integer `5`, expected a string"),
        at_brace(R"({"cmd":"credential.set","clientId":"a","clientId":"a","refreshToken":"b"})",
                 "duplicate field `clientId`"),
        at_brace(R"({"cmd":"credential.set","refreshToken":"b"})", "missing field `clientId`"),
        at_brace(R"({"cmd":"pin.set","organisationId":"o","path":"p","pinned":"true"})",
                 "invalid type: string \"true\", expected a boolean"),
        at_brace(R"({"cmd":"pin.set","organisationId":"o","pinned":true})", "missing field `path`"),
        at_brace(R"({"cmd":"pin.set","organisationId":"o"})", "missing field `path`"),
        // A field of the wrong type is found by the scan, before the missing ones are checked.
        at_brace(R"({"cmd":"selective.set","excluded":"a\"b"})",
                 "invalid type: string \"a\\\"b\", expected a boolean"),
        at_brace(
            R"({"cmd":"selective.set","organisationId":"o","projectId":"p","excluded":true,"excluded":false})",
            "duplicate field `excluded`"),
        at_brace(R"({"cmd":"selective.set","organisationId":{},"projectId":"p","excluded":true})",
                 "invalid type: map, expected a string"),
        at_brace(R"({"cmd":"selective.set","organisationId":"o","projectId":"p"})",
                 "missing field `excluded`")));

// Fields of another command are only unknown keys.
TEST(RequestFields, OfOtherCommandsAreIgnored) {
  // Both values have the wrong type for the commands that own these fields: pinned should be a
  // boolean and clientId a string. Status reads neither, so neither is a fault.
  const auto read = Request::deserialize(R"({"cmd":"status","pinned":"x","clientId":7})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->command, Command(Status{}));
}

// Here the column is where reading stopped, so it has to be counted for each line. In
// {"cmd":"status"} x the object takes 16 bytes and the x is byte 18. Text is checked as UTF-8 only
// when its string ends: the 0xff in the cmd value is byte 11, but the fault is at the closing
// quote, byte 16. That literal is split after \xff because the following a would otherwise be read
// as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Shape, RequestFaults,
    ::testing::Values(
        // An array or object in place of the request is refused before anything is read.
        FaultCase{"[1]", "invalid type: sequence, expected struct Request at line 1 column 0"},
        FaultCase{"null", "invalid type: null, expected struct Request at line 1 column 4"},
        FaultCase{R"("status")",
                  "invalid type: string \"status\", expected struct Request at line 1 column 8"},
        FaultCase{"7", "invalid type: integer `7`, expected struct Request at line 1 column 1"},
        FaultCase{"", "EOF while parsing a value at line 1 column 0"},
        FaultCase{R"({"cmd":"status"} x)", "trailing characters at line 1 column 18"},
        // The object's faults come before what follows it.
        FaultCase{"{} x", "missing field `cmd` at line 1 column 2"},
        // A second "id" is found as soon as its key is read.
        FaultCase{R"({"id":1,"id":1,"cmd":"status"})", "duplicate field `id` at line 1 column 12"},
        FaultCase{R"({"cmd":"status",)", "EOF while parsing a value at line 1 column 16"},
        FaultCase{R"({"cmd":"status")", "EOF while parsing an object at line 1 column 15"},
        FaultCase{R"({"cmd" "status"})", "expected `:` at line 1 column 8"},
        FaultCase{R"({cmd:"status"})", "key must be a string at line 1 column 2"},
        FaultCase{R"({"cmd":"status",})", "trailing comma at line 1 column 17"},
        FaultCase{"{\"cmd\":\"st\xff"
                  "atus\"}",
                  "invalid unicode code point at line 1 column 16"},
        FaultCase{"{\"id\":\"\xc3\x28\",\"cmd\":\"status\"}",
                  "invalid unicode code point at line 1 column 10"},
        FaultCase{"{\"x\xed\xa0\x80\":1,\"cmd\":\"status\"}",
                  "invalid unicode code point at line 1 column 7"}));

// JSON syntax faults: the reader's texts, each followed by a line and column suffix (where the
// reader stops on such a fault is its own affair).
TEST(RequestSyntaxFaults, CarryTheReadersTexts) {
  // Each case has a single fault, so the expected text does not depend on which check runs first.
  // The last four are cut off inside a string, a list, an object and before a value, and each has
  // its own end-of-input text.
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {R"({"cmd":"a\q"})", "invalid escape"},
      {"{\"cmd\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      // A leading surrogate must be followed by a second escape, and that by a trailing one.
      {R"({"cmd":"\uD800x"})", "unexpected end of hex escape"},
      {R"({"cmd":"\uD800\u0041"})", "lone leading surrogate in hex escape"},
      {R"({"cmd":"\uDC00"})", "lone leading surrogate in hex escape"},
      {R"({"cmd":1e999})", "number out of range"},
      {R"({"cmd":01})", "invalid number"},
      {R"({"cmd":tru})", "expected ident"},
      {R"({"cmd":})", "expected value"},
      {R"({"cmd":"status" "x":1})", "expected `,` or `}`"},
      {R"({"cmd":"status","x":[1 2]})", "expected `,` or `]`"},
      {R"({"cmd":"status","x":[1,]})", "trailing comma"},
      {R"({"cmd":"sta)", "EOF while parsing a string"},
      {R"({"cmd":"status","x":[1)", "EOF while parsing a list"},
      {R"({"cmd":"status","x":{"a":1)", "EOF while parsing an object"},
      {R"({"cmd":)", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    const auto read = Request::deserialize(c.line);
    ASSERT_FALSE(read) << c.line;
    const std::string prefix = c.message + " at line 1 column ";
    EXPECT_TRUE(read.error().starts_with(prefix)) << c.line << " -> " << read.error();
    // The check above does not end the test, so an error shorter than the prefix can reach this
    // line. Without the min, substr would throw for a start beyond the end.
    const std::string column = read.error().substr(std::min(prefix.size(), read.error().size()));
    // An empty suffix would pass the digit check below, since nothing in it is a non-digit, so it
    // needs a check of its own.
    EXPECT_FALSE(column.empty()) << read.error();
    EXPECT_EQ(column.find_first_not_of("0123456789"), std::string::npos) << read.error();
  }
}

// Gives arrays nested to the wanted depth, the innermost empty: nested(3) is [[[]]]. The opening
// brackets come first, so the n-th level opens at byte n.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The request's own object is level 1, which leaves 126 levels for a value directly inside it.
TEST(RequestDepth, TheRequestAndItsValuesNestAtMost127Levels) {
  const auto deepest = Request::deserialize(R"({"id":)" + nested(126) + R"(,"cmd":"status"})");
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(*deepest->id, nlohmann::json::parse(nested(126)));

  // The 128th level is refused just past its bracket: 6 bytes, then 127 brackets.
  const auto deeper = Request::deserialize(R"({"id":)" + nested(127) + R"(,"cmd":"status"})");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "recursion limit exceeded at line 1 column 133");

  // The inner object is level 2, so the last of the 126 arrays is level 128. The text before them
  // is 25 bytes long, which puts that bracket at column 25 + 126 = 151.
  const auto in_field = Request::deserialize(R"({"cmd":"status","x":{"a":)" + nested(126) + "}}");
  ASSERT_FALSE(in_field);
  EXPECT_EQ(in_field.error(), "recursion limit exceeded at line 1 column 151");
}

TEST(RequestDepth, HoldsForMembersThatAreOnlyPassedOver) {
  // Unknown keys, and known ones that the command does not read or that hold an array or
  // object, are not kept: the limit and its position are the same for them.
  for (const std::string key : {"x", "clientId", "cmd2", "path"}) {
    SCOPED_TRACE(key);
    // The head ends just before the value, so its size is the offset of the first bracket. For the
    // key x it is 20 bytes, and the 127th bracket is expected at column 147.
    const std::string head = R"({"cmd":"status",")" + key + R"(":)";
    EXPECT_TRUE(Request::deserialize(head + nested(126) + "}"));
    const auto deeper = Request::deserialize(head + nested(127) + "}");
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(),
              "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
    // Objects and arrays count alike. The request and the three containers opened here make 4
    // levels, so the 124th array is level 128. The 11 is the length of the text from the first
    // inner brace to the colon after "b".
    const auto in_object = Request::deserialize(head + R"({"a":[{"b":)" + nested(124) + "}]}}");
    ASSERT_FALSE(in_object);
    EXPECT_EQ(in_object.error(), "recursion limit exceeded at line 1 column " +
                                     std::to_string(head.size() + 11 + 124));
  }
}

TEST(RequestSkipping, PassedOverValuesAreCheckedAsKeptOnesAre) {
  struct Case {
    std::string value;
    std::string fault;  // without the position, which must equal the kept value's
  };
  // The values are put into the line unchanged, each with one fault. Several hide it inside an
  // array or a key, so a skipper that only matched brackets would miss it.
  const std::vector<Case> cases = {
      {R"([1,2,])", "trailing comma"},
      {R"({"a":1,})", "trailing comma"},
      {R"({"a" 1})", "expected `:`"},
      {R"({1:2})", "key must be a string"},
      {R"([1 2])", "expected `,` or `]`"},
      {R"({"a":1 "b":2})", "expected `,` or `}`"},
      {R"("\q")", "invalid escape"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape"},
      {R"(["\ud800"])", "unexpected end of hex escape"},
      {R"([1e999])", "number out of range"},
      {R"([01])", "invalid number"},
      {R"([tru])", "expected ident"},
      {"[\"\x01\"]", R"(control character (\u0000-\u001F) found while parsing a string)"},
      {"{\"\xc3\x28\":1}", "invalid unicode code point"},
      {"[\"a\xff\"]", "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // As the id, the value is read whole; under another key it is only passed over.
    const auto kept = Request::deserialize(R"({"id":)" + c.value + R"(,"cmd":"status"})");
    // The key has two letters, as "id" has, so the value starts at the same column in both lines
    // and the complete errors can be compared, position included.
    const auto skipped = Request::deserialize(R"({"xy":)" + c.value + R"(,"cmd":"status"})");
    ASSERT_FALSE(kept);
    ASSERT_FALSE(skipped);
    EXPECT_TRUE(kept.error().starts_with(c.fault + " at line 1 column ")) << kept.error();
    EXPECT_EQ(skipped.error(), kept.error());
  }
  // A value of the wrong form under a field name is named by its form, whatever it holds.
  const auto array_field = Request::deserialize(
      R"({"cmd":"credential.set","clientId":[1,{"a":[]}],"refreshToken":"r"})");
  ASSERT_FALSE(array_field);
  // The array is passed over to its end and the fault waits for the closing brace, byte 67, as it
  // does for a scalar of the wrong type.
  EXPECT_EQ(array_field.error(), "invalid type: sequence, expected a string at line 1 column 67");
  const auto map_cmd = Request::deserialize(R"({"cmd":{"status":1}})");
  ASSERT_FALSE(map_cmd);
  EXPECT_EQ(map_cmd.error(), "invalid type: map, expected variant identifier at line 1 column 20");
  // A third member of a key is never read as a field, but still checked.
  const auto third = Request::deserialize(R"({"cmd":"status","path":1,"path":2,"path":[})");
  ASSERT_FALSE(third);
  // Status does not use path, so repeating it is no fault. The unfinished array is: at byte 43 a
  // brace stands where a value or the closing bracket should be.
  EXPECT_EQ(third.error(), "expected value at line 1 column 43");
  const auto repeated =
      Request::deserialize(R"({"cmd":"pin.set","organisationId":"o","path":"p","path":"q",)"
                           R"("path":"r","pinned":true})");
  ASSERT_FALSE(repeated);
  // Pin.set does read path, so the repeat counts, but it is reported at the closing brace, byte
  // 85. A repeated id is reported at its key instead.
  EXPECT_EQ(repeated.error(), "duplicate field `path` at line 1 column 85");
}

#if defined(__SANITIZE_ADDRESS__)
// The most memory held at once while `body` runs, through the allocator's hooks.
std::atomic<std::int64_t> g_current{0};
// Atomic because the hooks are called for the whole process, whichever thread allocates.
std::atomic<std::int64_t> g_peak{0};
// The hooks stay installed after a measurement, so this flag is what limits counting to the
// measured body.
std::atomic<bool> g_counting{false};

// Runs inside the allocator, so it must not allocate itself. With 100 bytes held and a peak of
// 120, a block of 50 gives 150 and raises the peak. A failed exchange reloads the peak, and the
// loop ends once another thread has stored a value at least as high.
void on_malloc(const volatile void*, std::size_t size) {
  if (!g_counting) return;
  const auto now = g_current += static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak;
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
// A block allocated before counting began can be freed during it, which may take the count below
// zero; hence the signed type.
void on_free(const volatile void* ptr) {
  if (!g_counting || ptr == nullptr) return;
  g_current -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(ptr));
}

template <class Body>
std::int64_t peak_bytes(Body body) {
  // Static, so that further calls with the same Body type do not install the hooks again.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(installed);
  // Both counters are cleared before counting is switched on, so the result is the growth during
  // the body and not what was already held.
  g_current = 0;
  g_peak = 0;
  g_counting = true;
  body();
  g_counting = false;
  return g_peak;
}

// Three kinds of bulk are tried: a long array, an object with many different keys, and a known
// field repeated far more than twice. Keeping elements, remembering keys or noting each repeat
// would all break the bound.
TEST(RequestSkipping, UnknownMembersCostNoMemoryOfTheirSize) {
  std::string line = R"({"id":1,"cmd":"status","list":[)";
  for (int i = 0; i < 200'000; ++i) line += i == 0 ? "0" : ",[0]";
  line += R"(],"map":{)";
  for (int i = 0; i < 100'000; ++i) line += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":{}";
  line += R"(},"path":1,"path":2)";
  for (int i = 0; i < 100'000; ++i) line += R"(,"path":3)";
  line += "}";
  ASSERT_GT(line.size(), 2'000'000u);
  // Declared outside the measured body, so that the result is still there to check after counting
  // stops. The line is also built beforehand, so its own buffer is not counted.
  std::optional<tl::expected<Request, std::string>> read;
  const auto peak = peak_bytes([&] { read = Request::deserialize(line); });
  ASSERT_TRUE(read && *read) << (read ? read->error() : "");
  EXPECT_EQ((*read)->command, Command(Status{}));
  // The line is about 2.8 million bytes long, so the bound of 65,536 is less than a fortieth of it
  // and even one copy of the line would fail.
  EXPECT_LT(peak, 64 * 1024) << "for a line of " << line.size() << " bytes";
}
#endif

// A line that must be accepted, with the command and field values it must give.
struct CommandCase {
  std::string line;
  Command command;
};

class RequestCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RequestCommands, AreReadWithTheirFields) {
  const auto read = Request::deserialize(GetParam().line);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->command, GetParam().command) << GetParam().line;
}

// A null apiBase counts as absent. In the third case the fields come before cmd, so they have to
// be held until the command is known. Shutdown with a numeric organisationId is accepted because
// that command has no such field.
INSTANTIATE_TEST_SUITE_P(
    All, RequestCommands,
    ::testing::Values(
        CommandCase{R"({"cmd":"credential.set","clientId":"a","refreshToken":"b"})",
                    CredentialSet{"a", "b", std::nullopt}},
        CommandCase{R"({"cmd":"credential.set","clientId":"a","refreshToken":"b","apiBase":null})",
                    CredentialSet{"a", "b", std::nullopt}},
        CommandCase{R"({"refreshToken":"b","apiBase":"https://x/","clientId":"a","cmd":0})",
                    CredentialSet{"a", "b", "https://x/"}},
        CommandCase{R"({"cmd":"credential.clear"})", CredentialClear{}},
        CommandCase{R"({"cmd":2})", DriveRemove{}}, CommandCase{R"({"cmd":3})", Status{}},
        CommandCase{R"({"cmd":"status","extra":[1,2]})", Status{}},
        CommandCase{R"(  {"cmd":"sync.now"}	 )", SyncNow{}},
        // Keys are compared once their escapes are decoded.
        CommandCase{R"({"\u0063md":"sync.now"})", SyncNow{}},
        CommandCase{
            R"({"cmd":"selective.set","organisationId":"o","projectId":"p","excluded":true})",
            SelectiveSet{"o", "p", true}},
        CommandCase{R"({"cmd":6,"organisationId":"o","path":"Projects/P/a b.pdf","pinned":false})",
                    PinSet{"o", "Projects/P/a b.pdf", false}},
        CommandCase{R"({"cmd":"shutdown","organisationId":5})", Shutdown{}}));

TEST(RequestIds, AreKeptAsTheyWereRead) {
  const auto none = Request::deserialize(R"({"cmd":"status"})");
  ASSERT_TRUE(none);
  // An absent id and an explicit null both leave the optional empty, so they cannot be told apart
  // afterwards.
  EXPECT_FALSE(none->id);

  const auto null = Request::deserialize(R"({"id":null,"cmd":"status"})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->id);

  const auto text = Request::deserialize(R"({"cmd":"status","id":"abc"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text->id, nlohmann::json("abc"));

  const auto largest = Request::deserialize(R"({"id":18446744073709551615,"cmd":"status"})");
  ASSERT_TRUE(largest);
  // This is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so the id
  // must be held as unsigned to come back digit for digit.
  EXPECT_EQ(largest->id->dump(), "18446744073709551615");

  const auto smallest = Request::deserialize(R"({"id":-9223372036854775808,"cmd":"status"})");
  ASSERT_TRUE(smallest);
  // The lowest signed 64-bit value, -2^63, must likewise stay an integer.
  EXPECT_EQ(smallest->id->dump(), "-9223372036854775808");

  // An object id comes back with its keys sorted, a repeated key keeping its last value.
  const auto object = Request::deserialize(R"({"id":{"b":1,"a":2,"a":3},"cmd":"status"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->id->dump(), R"({"a":3,"b":1})");
}

// The name depends only on the kind of command, so default-constructed ones with empty fields are
// enough. The spelling must match what the reader accepts as cmd.
TEST(CommandNames, AreTheWireNames) {
  EXPECT_EQ(command_name(CredentialSet{}), "credential.set");
  EXPECT_EQ(command_name(PinSet{}), "pin.set");
  EXPECT_EQ(command_name(Shutdown{}), "shutdown");
}

}  // namespace
}  // namespace yavorn::ipc
