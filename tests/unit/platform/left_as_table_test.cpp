// The table of how files were left, against a plain map doing the same steps: probe chains that
// cross erased slots, reuse of those slots, and growth while entries come and go.
#include "platform/left_as_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

namespace yavorn::platform {
namespace {

LeftAs standing(std::uint64_t n) {
  LeftAs value;
  value.ino = static_cast<ino_t>(n);
  value.size = static_cast<off_t>(n * 3);
  value.mtime_ns = static_cast<std::int64_t>(n) * 7;
  return value;
}

void expect_same(const LeftAsTable& table, const std::unordered_map<std::uint64_t, LeftAs>& model,
                 std::uint64_t key) {
  const LeftAs* found = table.find(key);
  const auto expected = model.find(key);
  ASSERT_EQ(found != nullptr, expected != model.end()) << key;
  if (found != nullptr) {
    EXPECT_EQ(*found, expected->second) << key;
  }
  EXPECT_EQ(table.contains(key), expected != model.end()) << key;
}

TEST(LeftAsTable, KeysThatShareTheirLowBitsAreFoundAcrossErasedSlots) {
  LeftAsTable table;
  // All in one probe chain: the low bits are the same.
  const std::uint64_t step = std::uint64_t{1} << 40;
  for (std::uint64_t i = 0; i < 8; ++i) table.insert_or_assign(5 + i * step, standing(i));
  table.erase(5 + 2 * step);
  table.erase(5 + 5 * step);
  EXPECT_EQ(table.size(), 6u);
  for (std::uint64_t i = 0; i < 8; ++i) {
    const bool held = i != 2 && i != 5;
    ASSERT_EQ(table.find(5 + i * step) != nullptr, held) << i;
    if (held) {
      EXPECT_EQ(*table.find(5 + i * step), standing(i)) << i;
    }
  }
  // Put again: one entry, not a second one further down the chain.
  table.insert_or_assign(5 + 7 * step, standing(70));
  table.insert_or_assign(5 + 2 * step, standing(20));
  EXPECT_EQ(table.size(), 7u);
  table.erase(5 + 2 * step);
  EXPECT_EQ(table.find(5 + 2 * step), nullptr);
  EXPECT_EQ(*table.find(5 + 7 * step), standing(70));
  EXPECT_EQ(table.size(), 6u);
}

TEST(LeftAsTable, StepsOfAPassAndItsWatcherMatchAPlainMap) {
  struct Case {
    const char* name;
    std::uint64_t keys;  // distinct keys drawn from
    int inserts_in_ten;  // the rest erase
  };
  for (const Case& c :
       {Case{"grows", 50'000, 9}, Case{"churns", 300, 5}, Case{"empties", 2'000, 2}}) {
    SCOPED_TRACE(c.name);
    LeftAsTable table;
    std::unordered_map<std::uint64_t, LeftAs> model;
    std::mt19937_64 draw(7);
    for (int step = 0; step < 100'000; ++step) {
      // Keys apart in the high bits only as often as not, so chains form.
      const std::uint64_t n = draw() % c.keys;
      const std::uint64_t key = (n % 2 == 0) ? n : (n << 33) | 9;
      if (static_cast<int>(draw() % 10) < c.inserts_in_ten) {
        const LeftAs value = standing(draw() % 1'000'003);
        table.insert_or_assign(key, value);
        model.insert_or_assign(key, value);
      } else {
        table.erase(key);
        model.erase(key);
      }
      ASSERT_EQ(table.size(), model.size()) << step;
      if (step % 97 == 0) expect_same(table, model, (draw() % 2 == 0) ? key : draw() % c.keys);
    }
    for (std::uint64_t n = 0; n < c.keys; ++n) {
      expect_same(table, model, (n % 2 == 0) ? n : (n << 33) | 9);
    }
  }
}

}  // namespace
}  // namespace yavorn::platform
