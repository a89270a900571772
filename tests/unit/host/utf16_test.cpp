/*
 * Pins the strict conversion between UTF-8 and UTF-16: well-formed text survives both ways, and
 * malformed input in either encoding yields no result.
 */
#include "host/common/utf16.h"

#include <gtest/gtest.h>

namespace yavorn::host {
namespace {

TEST(Utf16, RoundTripsEveryEncodedLength) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  const auto units = to_utf16(text);
  ASSERT_TRUE(units);
  // Ten bytes become five units; the last character, U+1F600, less 0x10000 is 0xF600, split into
  // 0xD800 + 0x3D and 0xDC00 + 0x200.
  EXPECT_EQ(*units, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(to_utf8(*units), text);
}

TEST(Utf16, UnpairedSurrogatesHaveNoUtf8Form) {
  // A high half at the end, a low half with none before it, and a high half followed by a letter.
  for (const std::u16string& units :
       {std::u16string{0xD83D}, std::u16string{0xDE00, u'a'}, std::u16string{0xD83D, u'a'}}) {
    EXPECT_FALSE(to_utf8(units));
  }
}

TEST(Utf16, InvalidUtf8IsRefused) {
  // The first three are a stray continuation byte and sequences cut short.
  for (const std::string& text : {std::string("\x80"), std::string("\xC3"), std::string("\xE2\x82"),
                                  std::string("\xC0\xAF"),          // overlong "/"
                                  std::string("\xED\xA0\x80"),      // encoded surrogate
                                  std::string("\xF4\x90\x80\x80"),  // above U+10FFFF
                                  std::string("\xFF")}) {
    EXPECT_FALSE(to_utf16(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace yavorn::host
