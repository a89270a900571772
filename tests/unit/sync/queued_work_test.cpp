// A pass meeting what this computer did and the write-back has not sent yet: a removal of a
// document renamed here, a folder removed while it holds the user's file, a new item in a
// folder moved here, and a folder the pass moves while the intake watches what it holds.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "unit/sync/sync_fixture.h"
#include "writeback/write_op.h"

namespace yavorn::sync {
namespace {

namespace fs = std::filesystem;
using test::FakeKind;
using testing::SyncTest;
using writeback::WriteOp;

class QueuedWork : public SyncTest {
 protected:
  void SetUp() override {
    organisation("o1", "Acme");
    plans = service.add_folder("o1", {.name = "Plans"});
    inner = service.add_document("o1", {.name = "in.txt", .content = "inner", .parent_id = plans});
    doc = service.add_document("o1", {.name = "doc.txt", .content = "first"});
    auto first = pass("o1");
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->created, 3u);
  }

  fs::path on_disk(const std::string& path) { return root_of("Acme") / path; }
  void queue(const WriteOp& op) {
    ASSERT_TRUE(store->enqueue_pending_op("o1", op.kind(), op.serialize()));
  }
  PassSummary pass_ok() {
    auto passed = pass("o1");
    EXPECT_TRUE(passed) << passed.error().display();
    return passed ? *passed : PassSummary{};
  }
  void clear_queue() {
    auto ops = store->pending_ops("o1");
    ASSERT_TRUE(ops);
    for (const state::PendingOp& op : *ops) ASSERT_TRUE(store->delete_pending_op(op.id));
  }
  static std::string read_plain(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string plans, inner, doc;
};

// The document is renamed here and the rename waits in the queue when the service's removal
// comes: the file at the rename's target is the user's. With its bytes here it stays, as an
// ordinary file handed to the write-back; one whose bytes never came holds nothing of the
// user's and goes.
TEST_F(QueuedWork, ARemovalOfADocumentRenamedHereKeepsTheFileWithItsBytesAtTheNewName) {
  for (const bool read_before : {true, false}) {
    SCOPED_TRACE(read_before ? "read before" : "never read");
    const std::string name = read_before ? "read.txt" : "unread.txt";
    const std::string id = service.add_document("o1", {.name = name, .content = "words"});
    ASSERT_EQ(pass_ok().created, 1u);
    if (read_before) {
      ASSERT_EQ(read_as_program(on_disk("Organisation/" + name)), "words");
    }
    fs::rename(on_disk("Organisation/" + name), on_disk("Organisation/renamed-" + name));
    queue(WriteOp::Rename{id, "Organisation/renamed-" + name});
    service.remove("o1", FakeKind::Document, id);

    cfapi::test_support::LogCapture log;
    const PassSummary summary = pass_ok();
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_FALSE(row("o1", id));
    const fs::path kept = on_disk("Organisation/renamed-" + name);
    if (read_before) {
      ASSERT_TRUE(fs::exists(kept));
      EXPECT_EQ(read_plain(kept), "words");
      EXPECT_FALSE(placeholder_state(kept).is_placeholder);
      EXPECT_TRUE(summary.nominated_paths.contains("Organisation/renamed-" + name));
      EXPECT_EQ(log.lines_with("verdict=\"KeepLocalAsNew\"").size(), 1u);
    } else {
      EXPECT_FALSE(fs::exists(kept));
      EXPECT_TRUE(log.lines_with("verdict=\"KeepLocalAsNew\"").empty());
    }
    clear_queue();
  }
}

// A file renamed inside a folder renamed here, both renames waiting, is followed through both.
TEST_F(QueuedWork, ARemovalFollowsARenameQueuedAfterItsFoldersRename) {
  ASSERT_EQ(read_as_program(on_disk("Organisation/Plans/in.txt")), "inner");
  fs::rename(on_disk("Organisation/Plans"), on_disk("Organisation/Drafts"));
  fs::rename(on_disk("Organisation/Drafts/in.txt"), on_disk("Organisation/Drafts/moved.txt"));
  queue(WriteOp::Rename{plans, "Organisation/Drafts"});
  queue(WriteOp::Rename{inner, "Organisation/Drafts/moved.txt"});
  service.remove("o1", FakeKind::Document, inner);

  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_EQ(read_plain(on_disk("Organisation/Drafts/moved.txt")), "inner");
  EXPECT_FALSE(placeholder_state(on_disk("Organisation/Drafts/moved.txt")).is_placeholder);
  EXPECT_TRUE(summary.nominated_paths.contains("Organisation/Drafts/moved.txt"));
}

// The document's file was moved here a moment ago and the intake, which saw it at its new
// place, has not decided the move when the service's removal comes: the file is kept there.
TEST_F(QueuedWork, ARemovalOfADocumentMovedHereBeforeTheIntakeDecidedKeepsTheFile) {
  ASSERT_EQ(read_as_program(on_disk("Organisation/doc.txt")), "first");
  fs::rename(on_disk("Organisation/doc.txt"), on_disk("Organisation/Plans/doc.txt"));
  context->observed_place = [&](std::string_view org,
                                std::string_view entity) -> std::optional<std::string> {
    if (org == "o1" && entity == doc) return "Organisation/Plans/doc.txt";
    return std::nullopt;
  };
  service.remove("o1", FakeKind::Document, doc);

  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_EQ(read_plain(on_disk("Organisation/Plans/doc.txt")), "first");
  EXPECT_FALSE(placeholder_state(on_disk("Organisation/Plans/doc.txt")).is_placeholder);
  EXPECT_TRUE(summary.nominated_paths.contains("Organisation/Plans/doc.txt"));
  EXPECT_FALSE(row("o1", doc));
}

// A folder renamed here, its rename waiting in the queue, is removed by the service: the
// folder stays under its new name, with the files whose bytes are here, as the user's.
TEST_F(QueuedWork, ARemovalOfAFolderRenamedHereKeepsItAndTheFilesWithTheirBytes) {
  service.add_document("o1", {.name = "unread.txt", .content = "u", .parent_id = plans});
  ASSERT_EQ(pass_ok().created, 1u);
  ASSERT_EQ(read_as_program(on_disk("Organisation/Plans/in.txt")), "inner");
  fs::rename(on_disk("Organisation/Plans"), on_disk("Organisation/Drafts"));
  queue(WriteOp::Rename{plans, "Organisation/Drafts"});
  service.remove("o1", FakeKind::Folder, plans);

  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_EQ(read_plain(on_disk("Organisation/Drafts/in.txt")), "inner");
  EXPECT_FALSE(placeholder_state(on_disk("Organisation/Drafts/in.txt")).is_placeholder);
  EXPECT_FALSE(fs::exists(on_disk("Organisation/Drafts/unread.txt")));
  EXPECT_FALSE(fs::exists(on_disk("Organisation/Plans")));
  EXPECT_TRUE(summary.nominated_paths.contains("Organisation/Drafts"));
  EXPECT_TRUE(summary.nominated_paths.contains("Organisation/Drafts/in.txt"));
  EXPECT_FALSE(row("o1", plans));
  EXPECT_FALSE(row("o1", inner));
}

// The service removes a folder that holds a file the user made in it: the service's file goes,
// the user's stays with its folder, and the removal is decided once, not failed at every pass.
TEST_F(QueuedWork, AFolderRemovedWhileItHoldsTheUsersFileKeepsItAndIsDecidedOnce) {
  { std::ofstream(on_disk("Organisation/Plans/mine.txt")) << "mine"; }
  service.remove("o1", FakeKind::Folder, plans);

  cfapi::test_support::LogCapture log;
  for (int round = 0; round < 3; ++round) {
    const PassSummary summary = pass_ok();
    EXPECT_EQ(summary.failed, 0u) << round;
    if (round == 0) {
      EXPECT_TRUE(summary.nominated_paths.contains("Organisation/Plans"));
      EXPECT_TRUE(summary.nominated_paths.contains("Organisation/Plans/mine.txt"));
    }
  }
  EXPECT_EQ(read_plain(on_disk("Organisation/Plans/mine.txt")), "mine");
  EXPECT_FALSE(fs::exists(on_disk("Organisation/Plans/in.txt")));
  EXPECT_FALSE(row("o1", plans));
  EXPECT_FALSE(row("o1", inner));
  EXPECT_EQ(log.lines_with("kept on disk").size(), 1u);
  EXPECT_TRUE(log.lines_with("could not apply an entry").empty());
}

// The colleague adds a file to a folder moved here. What the queue says became of the folder
// decides where the file goes: under the folder's new name while its rename waits; the
// folder's old place while its delete waits to be checked; nowhere yet while nothing is queued,
// and then no folder of the old name is made again.
TEST_F(QueuedWork, ANewFileGoesUnderItsFolderWhereTheQueueSaysTheFolderIs) {
  struct Case {
    const char* what;
    std::optional<WriteOp> queued;
    std::optional<std::string> placed;  // where the file is made; none: nowhere yet
  };
  const std::vector<Case> cases = {
      {"renamed", WriteOp(WriteOp::Rename{plans, "Organisation/Drafts"}),
       "Organisation/Drafts/new.txt"},
      {"removed", WriteOp(WriteOp::Delete{plans}), "Organisation/Plans/new.txt"},
      {"not decided yet", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.queued && std::holds_alternative<WriteOp::Delete>(c.queued->op)) {
      fs::remove_all(on_disk("Organisation/Plans"));
    } else {
      fs::rename(on_disk("Organisation/Plans"), on_disk("Organisation/Drafts"));
    }
    if (c.queued) queue(*c.queued);
    const std::string added =
        service.add_document("o1", {.name = "new.txt", .content = "theirs", .parent_id = plans});

    cfapi::test_support::LogCapture log;
    const PassSummary summary = pass_ok();
    EXPECT_EQ(summary.failed, 0u);
    if (c.placed) {
      EXPECT_TRUE(fs::exists(on_disk(*c.placed)));
      // The row keeps the service's path, which the rename's rebase moves.
      ASSERT_TRUE(row("o1", added));
      EXPECT_EQ(row("o1", added)->path, "Organisation/Plans/new.txt");
    } else {
      EXPECT_FALSE(row("o1", added));
      EXPECT_EQ(log.lines_with("its folder is not where it was recorded").size(), 1u);
    }
    if (!c.placed || *c.placed != "Organisation/Plans/new.txt") {
      EXPECT_FALSE(fs::exists(on_disk("Organisation/Plans")));
    }
    if (!c.placed) {
      // Once the rename is queued, the next pass places it.
      queue(WriteOp::Rename{plans, "Organisation/Drafts"});
      EXPECT_EQ(pass_ok().failed, 0u);
      EXPECT_TRUE(fs::exists(on_disk("Organisation/Drafts/new.txt")));
      EXPECT_FALSE(fs::exists(on_disk("Organisation/Plans")));
    }

    // Back to where the case began: the folder in its place, nothing queued, the file gone.
    clear_queue();
    service.remove("o1", FakeKind::Document, added);
    fs::remove_all(on_disk("Organisation/Drafts"));
    fs::remove_all(on_disk("Organisation/Plans"));
    ASSERT_TRUE(store->delete_entry("o1", inner));
    ASSERT_TRUE(store->delete_entry("o1", plans));
    if (row("o1", added)) {
      ASSERT_TRUE(store->delete_entry("o1", added));
    }
    service.rename("o1", FakeKind::Folder, plans, "Plans");
    ASSERT_EQ(pass_ok().failed, 0u);
    ASSERT_TRUE(fs::is_directory(on_disk("Organisation/Plans")));
  }
}

// A folder the service renamed is moved here, and the intake is told, after the rows moved.
TEST_F(QueuedWork, AFolderThePassMovesIsToldToTheIntake) {
  std::vector<std::tuple<std::string, std::string, std::string>> told;
  context->folder_moved = [&](std::string_view org, std::string_view from, std::string_view to) {
    EXPECT_EQ(row("o1", inner)->path, std::string(to) + "/in.txt");
    told.emplace_back(org, from, to);
  };
  service.rename("o1", FakeKind::Folder, plans, "Sorted");
  EXPECT_EQ(pass_ok().moved, 1u);
  using Told = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(told, (std::vector<Told>{{"o1", "Organisation/Plans", "Organisation/Sorted"}}));
}

}  // namespace
}  // namespace yavorn::sync
