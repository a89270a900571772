// Which of many entity ids hold a row, asked in one statement per batch of ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::UnorderedElementsAreArray;

class RecordedIdsTest : public StoreTest {};

// Only the asking organisation's rows answer; an id asked twice is answered once; ids beyond
// one statement's batch are asked in the next, and the slots a short batch leaves empty match
// nothing.
TEST_F(RecordedIdsTest, TellsWhichIdsHoldARowOfTheOrganisation) {
  const std::size_t many = 2 * kRecordedIdsAtOnce + 7;
  for (std::size_t i = 0; i < many; i += 3) {
    ASSERT_TRUE(store().upsert_entry(make_entry("o1", "e" + std::to_string(i),
                                                "Organisation/f" + std::to_string(i) + ".txt",
                                                EntityType::Document)));
  }
  ASSERT_TRUE(
      store().upsert_entry(make_entry("o2", "e1", "Organisation/other.txt", EntityType::Document)));

  struct Case {
    const char* what;
    std::vector<std::string> asked;
  };
  std::vector<std::string> all;
  for (std::size_t i = 0; i < many; ++i) all.push_back("e" + std::to_string(i));
  const Case cases[] = {
      {"none", {}},
      {"one with a row", {"e0"}},
      {"one without, of another organisation's", {"e1"}},
      {"an id twice", {"e3", "e3", "e4"}},
      {"more than one batch", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> ids(c.asked.begin(), c.asked.end());
    auto found = store().recorded_ids("o1", ids);
    ASSERT_TRUE(found) << found.error().display();
    std::vector<std::string> expected;
    for (const std::string& id : c.asked) {
      const bool held = std::stoul(id.substr(1)) % 3 == 0;
      if (held && std::ranges::find(expected, id) == expected.end()) expected.push_back(id);
    }
    EXPECT_THAT(*found, UnorderedElementsAreArray(expected));
  }
}

}  // namespace
}  // namespace yavorn::state::testing
