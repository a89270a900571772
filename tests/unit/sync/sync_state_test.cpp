// The passes' memory: its collections and time rules, with clocks the tests move.
#include "sync/sync_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace yavorn::sync {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class SyncStateTest : public ::testing::Test {
 protected:
  // Shared so that a test moves the clock by changing the pointed-to value. It is declared before
  // the state, whose initialiser copies this pointer.
  std::shared_ptr<Steady::time_point> now =
      std::make_shared<Steady::time_point>(Steady::time_point{} + 1000h);
  // The first clock stays at 1000; the second reads the shared time point on each call, so
  // advancing it takes effect at once and no test has to sleep.
  SyncState state{[] { return std::int64_t{1000}; }, [now = now] { return *now; }};
};

TEST_F(SyncStateTest, GuardsFollowTheMonotonicClock) {
  EXPECT_TRUE(state.guard_due("a", 900s));
  state.mark_guarded("a");
  // The interval's end is inclusive: 899s after the mark the guard is not yet due, at exactly 900s
  // it is. A key never marked, like b, is due straight away.
  EXPECT_FALSE(state.guard_due("a", 900s));
  EXPECT_TRUE(state.guard_due("b", 900s));
  *now += 899s;
  EXPECT_FALSE(state.guard_due("a", 900s));
  *now += 1s;
  EXPECT_TRUE(state.guard_due("a", 900s));
  state.mark_guarded("a");
  EXPECT_FALSE(state.guard_due("a", 900s));
}

TEST_F(SyncStateTest, ProjectRemovalsCountWhatWasKept) {
  // The flag is true for the first note of a project and for a note that kept something, and false
  // for a repeat that kept nothing. The number is a running total per project: 0, 0, 2, then 2 + 3
  // = 5.
  EXPECT_EQ(state.note_project_removal("o", "p", 0), (SyncState::RemovalNote{true, 0}));
  EXPECT_EQ(state.note_project_removal("o", "p", 0), (SyncState::RemovalNote{false, 0}));
  EXPECT_EQ(state.note_project_removal("o", "p", 2), (SyncState::RemovalNote{true, 2}));
  EXPECT_EQ(state.note_project_removal("o", "p", 3), (SyncState::RemovalNote{true, 5}));
  EXPECT_EQ(state.note_project_removal("o", "q", 1), (SyncState::RemovalNote{true, 1}));
  state.forget_project_removal("o", "p");
  EXPECT_EQ(state.note_project_removal("o", "p", 0), (SyncState::RemovalNote{true, 0}));
}

TEST_F(SyncStateTest, DeferredAdoptionsAndRemovalsArePerOrganisation) {
  state.defer_adoption("o", "b");
  state.defer_adoption("o", "a");
  state.defer_adoption("o2", "c");
  // Deferring the same path twice keeps one entry, and the list comes back sorted, not in the
  // order of the calls.
  state.defer_adoption("o", "a");
  EXPECT_EQ(state.deferred_adoptions("o"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(state.clear_deferred_adoption("o", "a"));
  EXPECT_FALSE(state.clear_deferred_adoption("o", "a"));
  EXPECT_EQ(state.deferred_adoptions("o"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(state.deferred_adoptions("o2"), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(state.deferred_adoptions("none").empty());

  state.defer_removal("o", "Organisation/x", "e1");
  state.defer_removal("o", "Organisation/a", "e2");
  state.defer_removal("o2", "Organisation/x", "e3");
  // A second removal at the same path replaces the entity, e1 by e4, within that organisation
  // only; o2 keeps e3.
  state.defer_removal("o", "Organisation/x", "e4");
  using R = SyncState::DeferredRemoval;
  EXPECT_EQ(state.deferred_removals("o"),
            (std::vector<R>{{"Organisation/a", "e2"}, {"Organisation/x", "e4"}}));
  EXPECT_TRUE(state.clear_deferred_removal("o", "Organisation/a"));
  EXPECT_FALSE(state.clear_deferred_removal("o", "Organisation/a"));
  EXPECT_EQ(state.deferred_removals("o"), (std::vector<R>{{"Organisation/x", "e4"}}));
  EXPECT_EQ(state.deferred_removals("o2"), (std::vector<R>{{"Organisation/x", "e3"}}));
}

TEST_F(SyncStateTest, AnEnumerationThatFailsItemsWaitsLongerEachTime) {
  constexpr auto day = std::chrono::seconds(86400);
  EXPECT_TRUE(state.enumeration_wait_over("o"));
  // 5 minutes, then 10, 20, ... up to the full-enumeration interval.
  std::chrono::seconds expected = 300s;
  // The wait reaches 76800s in round 8; doubling would give 153600s, so rounds 9 to 11 check that
  // it holds at 86400s. A wait that has run out does not reset the doubling.
  for (int round = 0; round < 12; ++round) {
    state.wait_before_enumerating_again("o", day);
    *now += expected - 1s;
    EXPECT_FALSE(state.enumeration_wait_over("o")) << round;
    *now += 1s;
    EXPECT_TRUE(state.enumeration_wait_over("o")) << round;
    expected = std::min<std::chrono::seconds>(expected * 2, day);
  }
  EXPECT_EQ(expected, day);
  EXPECT_TRUE(state.enumeration_wait_over("other"));
  // Any other reason ends the wait and starts the doubling afresh.
  state.wait_before_enumerating_again("o", day);
  EXPECT_FALSE(state.enumeration_wait_over("o"));
  state.drop_enumeration_wait("o");
  EXPECT_TRUE(state.enumeration_wait_over("o"));
  // Only 300s are needed here because the drop forgot the earlier rounds; otherwise this wait
  // would last the full day.
  state.wait_before_enumerating_again("o", day);
  *now += 300s;
  EXPECT_TRUE(state.enumeration_wait_over("o"));
}

}  // namespace
}  // namespace yavorn::sync
