// The message taken from a refused answer's body, and the withdrawal codes of a 403.

#include "wire/error_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace yavorn::wire {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ErrorBodies, MessageIsTheFirstStringKeyOrTheTrimmedText) {
  const std::string deep = repeat("[", 300) + repeat("]", 300);
  const std::string long_text = repeat("x", 250);
  const std::pair<std::string, std::string> cases[] = {
      // A string is taken exactly: spaces kept, an empty one is still a message.
      {R"({"message":"  spaced  "})", "  spaced  "},
      {R"({"message":""})", ""},
      {R"({"message":"a \"quoted\" \u00e9"})", "a \"quoted\" \xC3\xA9"},
      // Keys in the order message, error_description, error; other kinds are passed over.
      {R"({"error":"e","error_description":"d","message":"m"})", "m"},
      {R"({"message":5,"error":"e"})", "e"},
      {R"({"message":null,"error_description":"d","error":"e"})", "d"},
      {R"({"error":"e","message":["m"],"error_description":{"message":"x"}})", "e"},
      // Only the top level is looked at; the value a repeated key ends with counts.
      {R"({"message":"first","message":7,"error":"e"})", "e"},
      {R"({"message":1,"message":"last"})", "last"},
      // Skipped members may nest to any depth.
      {R"({"x":)" + deep + R"(,"message":"m"})", "m"},
      // No string under the three keys: the whole text, trimmed.
      {"  {\"error\":{\"message\":\"inner\"}} \n", R"({"error":{"message":"inner"}})"},
      {R"("quoted text")", R"("quoted text")"},
      {R"([{"message":"m"}])", R"([{"message":"m"}])"},
      {"\t Bad Gateway\r\n", "Bad Gateway"},
      {R"({"message":"m"} trailing)", R"({"message":"m"} trailing)"},
      {R"({"message":"m",})", R"({"message":"m",})"},
      // The whole body must read as JSON, members not looked at included: a number too large
      // for a double or a lone surrogate escape anywhere makes it text.
      {R"({"message":"m","n":1e400})", R"({"message":"m","n":1e400})"},
      {R"({"x":[{"y":-1e999}],"error":"e"})", R"({"x":[{"y":-1e999}],"error":"e"})"},
      {R"({"message":"m","s":"\udc00"})", R"({"message":"m","s":"\udc00"})"},
      {R"({"\ud800x":1,"message":"m"})", R"({"\ud800x":1,"message":"m"})"},
      {R"({"message":"m","n":1e-400,"s":"\ud83d\ude00"})", "m"},
      {"", "(no body)"},
      {" \n\t\r ", "(no body)"},
      // White space is the Unicode property: no-break and ideographic spaces are trimmed too.
      {"\xC2\xA0\xE3\x80\x80", "(no body)"},
      {"\xE3\x80\x80 gone \xC2\xA0", "gone"},
      // Cut to 200 characters, counted as scalar values, nothing appended.
      {long_text, repeat("x", 200)},
      {repeat("\xC3\xA9", 300), repeat("\xC3\xA9", 200)},
      // A body is made text first: an invalid byte becomes U+FFFD.
      {"oops \xFF", "oops \xEF\xBF\xBD"},
      {"{\"message\":\"a\xFF\"}", "a\xEF\xBF\xBD"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(error_body_message(body), message) << "body: " << body;
  }
}

TEST(ErrorBodies, ForbiddenAnswersTellWithdrawnAccessByItsCode) {
  struct Case {
    std::string body;
    EngineError::Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {R"({"code":"drive_disabled","message":"The drive is off"})",
       EngineError::Kind::AccessWithdrawn, "access withdrawn (drive_disabled): The drive is off"},
      {R"({"message":"gone","code":"not_a_member"})", EngineError::Kind::AccessWithdrawn,
       "access withdrawn (not_a_member): gone"},
      // No message key: the body's own text, trimmed.
      {R"( {"code":"no_drive_permission"} )", EngineError::Kind::AccessWithdrawn,
       R"(access withdrawn (no_drive_permission): {"code":"no_drive_permission"})"},
      // Codes are compared exactly, and only when they are strings.
      {R"({"code":"DRIVE_DISABLED","message":"m"})", EngineError::Kind::Forbidden, "forbidden: m"},
      {R"({"code":5,"error":"e"})", EngineError::Kind::Forbidden, "forbidden: e"},
      {R"({"error":{"code":"drive_disabled"}})", EngineError::Kind::Forbidden,
       R"(forbidden: {"error":{"code":"drive_disabled"}})"},
      {"Forbidden\n", EngineError::Kind::Forbidden, "forbidden: Forbidden"},
      {"", EngineError::Kind::Forbidden, "forbidden: (no body)"},
      // A code is only taken from a body that reads as JSON as a whole.
      {R"({"code":"drive_disabled","n":1e400})", EngineError::Kind::Forbidden,
       R"(forbidden: {"code":"drive_disabled","n":1e400})"},
  };
  for (const Case& c : cases) {
    const EngineError error = forbidden_error(c.body);
    EXPECT_EQ(error.kind(), c.kind) << c.body;
    EXPECT_EQ(error.display(), c.display) << c.body;
  }
  const EngineError withdrawn = forbidden_error(R"({"code":"not_a_member","message":"gone"})");
  EXPECT_EQ(withdrawn.code(), "not_a_member");
  EXPECT_EQ(withdrawn.message(), "gone");
}

}  // namespace
}  // namespace yavorn::wire
