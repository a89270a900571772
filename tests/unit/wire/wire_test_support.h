#pragma once
// Helpers shared by the wire tests: read a whole text as a record and look at the refusal.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace yavorn::wire::test
