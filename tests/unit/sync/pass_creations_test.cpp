// The entities a pass made, asked after while more are added.
#include "sync/pass_creations.h"

#include <gtest/gtest.h>

#include <set>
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

TEST(PassCreations, AFirstPassOfManyIdsIsAllFoundAndNothingElse) {
  // Enough ids for many blocks, one longer than a block, and adds both before the first
  // look-up and after it.
  PassCreations made;
  const std::string long_id(3 << 20, 'L');
  const auto id = [](int i) { return "doc-" + std::to_string(i * 7919 % 200'000); };
  for (int i = 0; i < 100'000; ++i) made.add(id(i));
  made.add(long_id);
  EXPECT_TRUE(made.contains(id(99'999)));
  for (int i = 100'000; i < 120'000; ++i) made.add(id(i));
  EXPECT_EQ(made.size(), 120'001u);
  for (int i = 0; i < 120'000; i += 997) ASSERT_TRUE(made.contains(id(i))) << id(i);
  EXPECT_TRUE(made.contains(long_id));
  EXPECT_TRUE(made.contains(id(0)));
  EXPECT_TRUE(made.contains(id(119'999)));
  EXPECT_FALSE(made.contains(long_id.substr(1)));
  EXPECT_FALSE(made.contains("doc-200000"));
  EXPECT_FALSE(made.contains(id(120'000)));
}

TEST(PassCreations, AddsBetweenLookUpsAreFoundAcrossEveryMergeOfThem) {
  // A look-up after each add, as a feed page of new items in folders the pass made asks:
  // enough adds for the ones held apart to be merged into the rest many times over.
  PassCreations made;
  std::set<std::string> added;
  const auto id = [](int i) { return "id-" + std::to_string(i * 7919 % 60'000); };
  for (int i = 0; i < 60'000; ++i) {
    made.add(id(i));
    added.insert(id(i));
    ASSERT_TRUE(made.contains(id(i))) << i;
    ASSERT_TRUE(made.contains(id(i / 3))) << i;
    const std::string other = id(i + 1);
    ASSERT_EQ(made.contains(other), added.contains(other)) << i;
    ASSERT_FALSE(made.contains(id(i) + "x")) << i;
  }
  EXPECT_EQ(made.size(), 60'000u);
  for (int i = 0; i < 60'000; i += 7) ASSERT_TRUE(made.contains(id(i))) << i;
  EXPECT_FALSE(made.contains("id-60000"));
  EXPECT_FALSE(made.contains("id-"));
}

}  // namespace
}  // namespace yavorn::sync
