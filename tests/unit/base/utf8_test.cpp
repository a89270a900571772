#include "base/utf8.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace yavorn::utf8 {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("plain"));
  EXPECT_TRUE(is_valid("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid("\xE2\x82"));          // cut short
  EXPECT_FALSE(is_valid("\x80"));
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(to_lossy("a\xE2\x82z"), "a" + r + "z");  // one subpart of two bytes
  EXPECT_EQ(to_lossy("\xC0\xAF"), r + r);            // C0 never starts a sequence
  EXPECT_EQ(to_lossy("\xED\xA0\x80"), r + r + r);    // surrogates: byte by byte
  EXPECT_EQ(to_lossy("\xF0\x9F\x98"), r);            // truncated at the end
  EXPECT_EQ(to_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, CountsScalarsNotBytes) {
  EXPECT_EQ(count_scalars("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(prefix_bytes("\xC3\xA9t\xC3\xA9", 2), 3u);
  EXPECT_EQ(prefix_bytes("ab", 5), 2u);
  std::string s;
  append(s, U'\u00e9');
  append(s, U'\U0001F600');
  EXPECT_EQ(s, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Utf8, EnvironmentValueThatIsNotTextCountsAsUnset) {
  const char* name = "YAVORN_TEST_ENV_TEXT";
  const struct {
    const char* value;  // nullptr: unset
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::string()},
      {"/home/\xC3\xA9", std::string("/home/\xC3\xA9")},
      {"/home/\xFF", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},  // a surrogate, as a broken UTF-16 conversion leaves it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv(name, c.value, 1);
    } else {
      unsetenv(name);
    }
    EXPECT_EQ(env_text(name), c.expected);
  }
  unsetenv(name);
}

}  // namespace
}  // namespace yavorn::utf8
