// The passes' memory the engine keeps, and the pass context the sync loop builds.
#include <gtest/gtest.h>

#include <atomic>

#include "base/naming.h"
#include "sync/sync_context.h"
#include "sync/sync_state.h"
#include "unit/engine/engine_fixture.h"

namespace yavorn::sync {
namespace {

TEST(SyncStateMemory, FirstSweepIsTrueOncePerOrganisation) {
  SyncState state;
  EXPECT_TRUE(state.first_sweep("a"));
  EXPECT_FALSE(state.first_sweep("a"));
  EXPECT_TRUE(state.first_sweep("b"));
  EXPECT_FALSE(state.first_sweep("a"));
}

TEST(SyncStateMemory, ProjectsChecksFollowTheWallClockAndCanBeForgotten) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(1000);
  SyncState state([now] { return now->load(); });
  EXPECT_TRUE(state.projects_check_due("a", 300));
  state.mark_projects_checked("a");
  EXPECT_FALSE(state.projects_check_due("a", 300));
  *now = 1299;
  EXPECT_FALSE(state.projects_check_due("a", 300));
  *now = 1300;
  EXPECT_TRUE(state.projects_check_due("a", 300));
  // A clock set back before the recorded check makes it due.
  state.mark_projects_checked("a");
  *now = 1299;
  EXPECT_TRUE(state.projects_check_due("a", 300));
  *now = 1300;
  state.mark_projects_checked("a");
  state.mark_projects_checked("b");
  state.forget_projects_check("a");
  EXPECT_TRUE(state.projects_check_due("a", 300));
  EXPECT_FALSE(state.projects_check_due("b", 300));
}

using engine::testing::EngineTest;

TEST_F(EngineTest, APassContextSharesTheEnginesMemory) {
  SyncContext context = SyncContext(*store, nullptr, platform, dir / "roots").with_device_label("");
  EXPECT_NE(context.state, nullptr);
  EXPECT_EQ(context.settings, SyncSettings{});
  EXPECT_EQ(context.device_label, naming::device_label(""));
  context = std::move(context).with_state(engine->sync_state).with_device_label("Desk PC");
  EXPECT_EQ(context.state, engine->sync_state);
  EXPECT_EQ(context.device_label, naming::device_label("Desk PC"));
  EXPECT_EQ(context.roots_dir, dir / "roots");
}

TEST_F(EngineTest, UnsentWorkCannotBeVouchedForYet) {
  const auto work =
      SyncContext::unsent_work_in_project(*store, *platform, {"o", "Acme", dir / "Acme"}, {});
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().kind(), EngineError::Kind::Other);
}

}  // namespace
}  // namespace yavorn::sync
