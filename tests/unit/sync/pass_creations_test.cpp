// The entities a pass made, asked after while more are added.
#include "sync/pass_creations.h"

#include <gtest/gtest.h>

#include <string>

namespace yavorn::sync {
namespace {

TEST(PassCreations, HoldsExactlyTheIdsAddedWhateverTheOrderOfAddsAndLookUps) {
  PassCreations made;
  EXPECT_FALSE(made.contains("a"));
  EXPECT_FALSE(made.contains(""));
  for (const char* id : {"m", "b", "zz"}) made.add(id);
  EXPECT_TRUE(made.contains("b"));
  // Added after a look-up: merged in by the next one.
  for (const char* id : {"a", "n", "ab"}) made.add(id);
  struct Case {
    std::string id;
    bool held;
  };
  const Case cases[] = {{"a", true},   {"ab", true},   {"b", true},
                        {"m", true},   {"n", true},    {"zz", true},
                        {"z", false},  {"abc", false}, {"", false},
                        {"mm", false}, {"zzz", false}, {std::string("a\0b", 3), false}};
  for (const Case& c : cases) EXPECT_EQ(made.contains(c.id), c.held) << c.id;
  EXPECT_EQ(made.size(), 6u);
  // A prefix of a held id, and an id that is held with a NUL after it in the block, are not.
  made.add("q");
  EXPECT_FALSE(made.contains(std::string("q\0", 2)));
  EXPECT_TRUE(made.contains("q"));
}

}  // namespace
}  // namespace yavorn::sync
