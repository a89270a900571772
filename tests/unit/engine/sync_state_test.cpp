// The passes' memory the engine keeps, and the pass context the sync loop builds.
#include <gtest/gtest.h>

#include <atomic>

#include "base/naming.h"
#include "cfapi/placeholder.h"
#include "host/user/sync_roots.h"
#include "support/temp_dir.h"
#include "sync/sync_context.h"
#include "sync/sync_state.h"
#include "unit/engine/engine_fixture.h"

namespace yavorn::sync {
namespace {

// Asking is itself what uses up the first answer, so the second call for "a" is already false. The
// last call, made after "b" had its own first sweep, shows that one organisation's answer does not
// reset another's.
TEST(SyncStateMemory, FirstSweepIsTrueOncePerOrganisation) {
  SyncState state;
  EXPECT_TRUE(state.first_sweep("a"));
  EXPECT_FALSE(state.first_sweep("a"));
  EXPECT_TRUE(state.first_sweep("b"));
  EXPECT_FALSE(state.first_sweep("a"));
}

TEST(SyncStateMemory, ProjectsChecksFollowTheWallClockAndCanBeForgotten) {
  // The lambda copies the shared pointer, so the test and the state read the same number, and
  // assigning to it moves the clock without any waiting.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1000);
  SyncState state([now] { return now->load(); });
  // With no check recorded for "a" the answer is due, whatever the clock says.
  EXPECT_TRUE(state.projects_check_due("a", 300));
  state.mark_projects_checked("a");
  EXPECT_FALSE(state.projects_check_due("a", 300));
  *now = 1299;
  // The check was recorded at 1000. At 1299 only 299 of the 300 seconds have passed, so it is not
  // due; at 1300 exactly 300 have, and the limit itself counts as due.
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
  // Both checks were marked at 1300 and the clock has not moved since, so only the forgetting can
  // make "a" due, and "b" shows that its record was left alone.
  state.forget_projects_check("a");
  EXPECT_TRUE(state.projects_check_due("a", 300));
  EXPECT_FALSE(state.projects_check_due("b", 300));
}

using engine::testing::EngineTest;

TEST_F(EngineTest, APassContextSharesTheEnginesMemory) {
  // No state is given here, yet the context must hold one of its own, so a pass can use it without
  // a null check.
  SyncContext context = SyncContext(*store, nullptr, platform, dir / "roots").with_device_label("");
  EXPECT_NE(context.state, nullptr);
  EXPECT_EQ(context.settings, SyncSettings{});
  EXPECT_EQ(context.device_label, naming::device_label(""));
  // The chain consumes the old context and assigns the result back. The state and label are
  // replaced, while the roots folder given at construction has to come through unchanged.
  context = std::move(context).with_state(engine->sync_state).with_device_label("Desk PC");
  EXPECT_EQ(context.state, engine->sync_state);
  EXPECT_EQ(context.device_label, naming::device_label("Desk PC"));
  EXPECT_EQ(context.roots_dir, dir / "roots");
}

TEST_F(EngineTest, UnsentWorkIsWhatHoldsBytesOfItsOwn) {
  const auto root = dir / "Yavorn Drive" / "Acme";
  const auto project = root / "Projects" / "P";
  state::EntryRow project_root;
  project_root.path = "Projects/P";
  const platform::DriveRoot drive{"o1", "Acme", root};

  // No folder yet: nothing to lose.
  auto work = SyncContext::unsent_work_in_project(*store, *platform, drive, project_root);
  ASSERT_TRUE(work) << work.error().display();
  EXPECT_TRUE(work->files.empty());
  EXPECT_EQ(work->queued, 0u);

  // Placeholders live in a registered sync root.
  std::filesystem::create_directories(root);
  host::sync_roots::SyncRootRecord record;
  record.id = "Yavorn!S-1-5-21-7!o1";
  record.path = root.string();
  record.display_name = "Acme";
  ASSERT_EQ(host::sync_roots::register_root(record), 0);
  // These two files are never converted to placeholders. One lies in a subfolder, so the search
  // has to descend to find it.
  test::write_file(project / "b" / "made here.txt", "new");
  test::write_file(project / "a.txt", "edited");
  test::write_file(project / "synced.txt", "as the service has it");
  test::write_file(project / "changed.txt", "changed since");
  test::write_file(root / "Organisation" / "outside.txt", "not the project's");
  std::filesystem::create_directories(project / "empty");
  // A link is never followed, and never sent, so it is no unsent work.
  std::filesystem::create_directory_symlink(root / "Organisation", project / "link");
  // Both files become placeholders in the same way, so that only the in-sync flag set below tells
  // them apart.
  for (const char* name : {"synced.txt", "changed.txt"}) {
    ASSERT_TRUE(cfapi::placeholder::convert((project / name).string(), {1, 2, 3}));
  }
  ASSERT_TRUE(cfapi::placeholder::set_in_sync((project / "synced.txt").string(), true));
  ASSERT_TRUE(cfapi::placeholder::set_in_sync((project / "changed.txt").string(), false));
  // This item is made as a placeholder from the start and nothing is written into it, so it must
  // be missing from the expected list.
  ASSERT_TRUE(cfapi::placeholder::create(project.string(), "online.txt", {{4, 5}, 10, 0, 0}));
  ASSERT_TRUE(store->upsert_organisation("o1", "Acme", true));
  ASSERT_TRUE(store->enqueue_pending_op(
      "o1", "upload",
      R"({"kind":"upload","entity_id":"e","path":"Projects/P/a.txt","size":1,"mtime_ms":1})"));
  // No folder "n" is made on disk: the queued count comes from the stored operations, not from
  // what the project folder holds.
  ASSERT_TRUE(
      store->enqueue_pending_op("o1", "mkdir", R"({"kind":"mkdir","path":"Projects/P/n"})"));
  // This operation belongs to the same organisation but lies outside the project, so the count has
  // to go by path: three are queued and two are counted.
  ASSERT_TRUE(store->enqueue_pending_op(
      "o1", "create",
      R"({"kind":"create","path":"Organisation/outside.txt","size":1,"mtime_ms":1})"));

  work = SyncContext::unsent_work_in_project(*store, *platform, drive, project_root);
  ASSERT_TRUE(work) << work.error().display();
  // As item paths, relative to the organisation's root folder. No row records synced.txt, so
  // it was made here as far as the drive knows.
  EXPECT_EQ(work->files,
            (std::vector<std::string>{"Projects/P/a.txt", "Projects/P/b/made here.txt",
                                      "Projects/P/changed.txt", "Projects/P/synced.txt"}));
  EXPECT_EQ(work->queued, 2u) << "the queued work of this project only";
  host::sync_roots::unregister_root(record.id);
}

TEST_F(EngineTest, UnsentWorkStopsAtAMountPoint) {
  const auto root = dir / "Acme";
  const auto project = root / "Projects" / "P";
  // This is the only file that could be found through the project folder, and only by crossing the
  // mount, so an empty list proves that the search stopped there.
  test::write_file(dir / "elsewhere" / "not the project's.txt", "x");
  std::filesystem::create_directories(project / "mounted");
  test::BindMount mount(dir / "elsewhere", project / "mounted");
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  state::EntryRow project_root;
  project_root.path = "Projects/P";
  const auto work =
      SyncContext::unsent_work_in_project(*store, *platform, {"o1", "Acme", root}, project_root);
  ASSERT_TRUE(work) << work.error().display();
  EXPECT_TRUE(work->files.empty()) << "a mount point is neither followed nor sent";
}

}  // namespace
}  // namespace yavorn::sync
