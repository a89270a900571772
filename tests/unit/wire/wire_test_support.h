#pragma once
// Helpers shared by the wire tests: read a whole text as a record and look at the refusal, or
// run a table of texts with what each must read as.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "wire/record_reader.h"

namespace yavorn::wire::test {

// The reader's text of the refusal, or "accepted" when the text reads.
template <class T>
std::string refusal(std::string_view text) {
  const Result<T> result = read_document<T>(text);
  if (result) return "accepted";
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Decode);
  return result.error().message();
}

// The record a text reads as; fails the test when it is refused.
template <class T>
T accepted(std::string_view text) {
  Result<T> result = read_document<T>(text);
  if (!result) {
    ADD_FAILURE() << "refused: " << result.error().message() << "\n  text: " << text;
    return T{};
  }
  return std::move(*result);
}

// One row of a record family's table: an answer body and what it reads as, the whole record
// or the refusal's text with its position.
template <class T>
struct ReadCase {
  std::string text;
  std::variant<T, std::string> outcome;
};

// Reads every body as a service answer and compares the outcome.
template <class T, std::size_t N>
void check_reads(const ReadCase<T> (&cases)[N]) {
  for (const ReadCase<T>& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    const Result<T> result = read_answer<T>(c.text);
    if (const auto* expected = std::get_if<T>(&c.outcome)) {
      if (!result) {
        ADD_FAILURE() << "refused: " << result.error().message();
        continue;
      }
      EXPECT_TRUE(*result == *expected) << "the record read differs from the expected one";
    } else {
      if (result) {
        ADD_FAILURE() << "accepted, expected: " << std::get<std::string>(c.outcome);
        continue;
      }
      EXPECT_EQ(result.error().kind(), EngineError::Kind::Decode);
      EXPECT_EQ(result.error().message(), std::get<std::string>(c.outcome));
    }
  }
}

}  // namespace yavorn::wire::test
