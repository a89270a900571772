// The intake fed by the real watcher of an attached root: what the shell and programs do
// reaches the queue as the right operations, and the agent's own writes come back as nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "unit/writeback/intake_fixture.h"

namespace yavorn::writeback {
namespace {

using state::EntityType;
using testing::IntakeTest;
using yavorn::test::write_file;
using Strings = std::vector<std::string>;

class WatcherTest : public IntakeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store->upsert_organisation(root.organisation_id, root.organisation_name, true));
    ASSERT_TRUE(store->set_drive_access(root.organisation_id, true, std::nullopt));
    const auto attached = platform->attach_root(root);
    ASSERT_TRUE(attached) << attached.error().display();
    ASSERT_TRUE(store->set_cursor(root.organisation_id, "cursor-1"));
  }

  // The watcher reports on its own thread: waits (bounded) until every path was handed over,
  // then hands back everything seen so the intake takes it, and runs the intake until the
  // observed paths have had time to settle.
  void settle(const std::set<std::string>& expected, int runs_after = 8) {
    std::set<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::includes(seen.begin(), seen.end(), expected.begin(), expected.end()) &&
           std::chrono::steady_clock::now() < deadline) {
      for (auto& path : platform->take_handed_paths(root.organisation_id)) seen.insert(path);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& path : expected) EXPECT_TRUE(seen.contains(path)) << path << " never handed";
    for (const auto& path : seen) hand(path);
    runs(runs_after);
  }
};

TEST_F(WatcherTest, ShellAndProgramChangesBecomeOperations) {
  const auto doc = hydrated(row("d1", EntityType::Document, "Organisation/report.txt"), "v1");
  place(row("d2", EntityType::Document, "Organisation/moved.txt", 3));
  const auto copied = hydrated(row("d3", EntityType::Document, "Organisation/copied.txt"), "cp");
  place(folder("f1", "Organisation/F"));
  // The agent's own writes come back through the watcher and decide as nothing.
  settle({"Organisation/report.txt", "Organisation/copied.txt"});
  EXPECT_TRUE(queued("o1").empty());

  // An editor saves by writing a temporary file and renaming it over the document.
  write_file(root.root / "Organisation/report.txt.new", "version two");
  std::filesystem::rename(root.root / "Organisation/report.txt.new",
                          root.root / "Organisation/report.txt");
  // mv, cp then rm, mkdir, ln -s.
  std::filesystem::rename(root.root / "Organisation/moved.txt", root.root / "Organisation/F/m.txt");
  std::filesystem::copy_file(root.root / "Organisation/copied.txt",
                             root.root / "Organisation/F/copied.txt");
  std::filesystem::remove(root.root / "Organisation/copied.txt");
  std::filesystem::create_directory(root.root / "Organisation/F/New");
  std::filesystem::create_symlink("/etc/hostname", root.root / "Organisation/link");
  settle({"Organisation/report.txt", "Organisation/F/m.txt", "Organisation/F/copied.txt",
          "Organisation/copied.txt", "Organisation/F/New", "Organisation/link"});

  const auto report = inspect("Organisation/report.txt");
  EXPECT_EQ(
      queued("o1"),
      (Strings{R"(mkdir {"kind":"mkdir","path":"Organisation/F/New","parent_folder_id":"f1"})",
               R"(rename {"kind":"rename","entity_id":"d3","to":"Organisation/F/copied.txt"})",
               R"(rename {"kind":"rename","entity_id":"d2","to":"Organisation/F/m.txt"})",
               R"(upload {"kind":"upload","entity_id":"d1","path":"Organisation/report.txt",)"
               R"("size":11,"mtime_ms":)" +
                   std::to_string(report.mtime_ms) + "}"}));
  EXPECT_TRUE(std::filesystem::is_symlink(root.root / "Organisation/link"));
}

TEST_F(WatcherTest, RemovingATreeDeletesItsRecordedItemsAfterTheirHolds) {
  place(folder("f1", "Organisation/Old"));
  const auto a = hydrated(row("a", EntityType::Document, "Organisation/Old/a.txt"), "aaa");
  settle({"Organisation/Old/a.txt"});
  ASSERT_TRUE(queued("o1").empty());
  std::filesystem::remove_all(root.root / "Organisation/Old");
  settle({"Organisation/Old", "Organisation/Old/a.txt"}, 12);
  // Paths are decided in byte order: the folder first.
  EXPECT_EQ(queued("o1"), (Strings{R"(delete {"kind":"delete","entity_id":"f1"})",
                                   R"(delete {"kind":"delete","entity_id":"a","base":{"version":null,"checksum":"mDSHbc+wXLFnpcJJU+uljErImxrfV/KPL50JrxB+6PA="}})"}));
}

}  // namespace
}  // namespace yavorn::writeback
